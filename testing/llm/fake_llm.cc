/*
 * Answers chat completion requests with canned text, either whole or as a chunked event stream,
 * and lets a test steer the timing. Serve handles a received request: a scripted answer wins, a
 * target that is no chat completion is echoed, and the rest goes to Stream or gets a single JSON
 * reply. The setters and the request threads share the state behind mu_, which is released before
 * sending or sleeping, while cv_ wakes held streams and callers of WaitAborted.
 */
#include "testing/llm/fake_llm.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace testing_support::llm {

using json = nlohmann::json;

namespace {

// The size goes out in hexadecimal, as chunked encoding demands: the 14 bytes of "data:
// [DONE]\n\n" become "e", CRLF, the bytes, CRLF.
std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

std::string Event(const std::string& model, const json& choice) {
  json ev = {{"id", "chatcmpl-double"},
             {"object", "chat.completion.chunk"},
             {"model", model},
             {"choices", json::array({choice})}};
  return "data: " + ev.dump() + "\n\n";
}

}  // namespace

FakeLLM::FakeLLM()
    : server_([this](ReceivedRequest& req, Conn& conn) { Serve(req, conn); }) {}

// Held streams must be let go here, because server_ is destroyed right after this body, while mu_
// and cv_ still exist; a stream left waiting on hold_ would have nobody to release it.
FakeLLM::~FakeLLM() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void FakeLLM::SetPieces(std::vector<std::string> pieces) {
  std::lock_guard lock(mu_);
  pieces_ = std::move(pieces);
  // The cached chunks belong to the old pieces; a stream already running keeps its own shared
  // pointer and finishes with the old text.
  rendered_.reset();
}

void FakeLLM::SetEventPause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  pause_ = pause;
}

void FakeLLM::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answer_delay_ = delay;
}

void FakeLLM::HoldAfterFirstEvent() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeLLM::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

void FakeLLM::Script(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(answer));
}

void FakeLLM::ScriptPointsExceeded() {
  Script(
      {402,
       R"({"error":{"code":"points_exceeded","message":"points used up","type":"quota"}})",
       {{"Content-Type", "application/json"}}});
}

int FakeLLM::AbortedStreams() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool FakeLLM::WaitAborted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return aborted_ >= n; });
}

void FakeLLM::Serve(const ReceivedRequest& req, Conn& conn) {
  std::unique_lock lock(mu_);
  // A scripted answer is used up before method, path or body are looked at, and the lock is
  // released first so that a slow reader cannot block the setters.
  if (!scripted_.empty()) {
    ScriptedAnswer a = std::move(scripted_.front());
    scripted_.pop_front();
    lock.unlock();
    conn.Reply(a.status, a.body, a.headers);
    return;
  }
  lock.unlock();
  std::string path = req.target.substr(0, req.target.find('?'));
  if (!path.ends_with("chat/completions")) {
    json echo = {
        {"method", req.method}, {"target", req.target}, {"body", req.body}};
    conn.Reply(200, echo.dump(), {{"Content-Type", "application/json"}});
    return;
  }
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // ends in the 400 below.
  json body = json::parse(req.body, nullptr, false);
  if (req.method != "POST" || !body.is_object()) {
    conn.Reply(
        400,
        R"({"error":{"code":"invalid_request","message":"a JSON object body is required","type":"invalid_request_error"}})",
        {{"Content-Type", "application/json"}});
    return;
  }
  std::string model = body.value("model", std::string(kModel));
  if (body.value("stream", false)) {
    Stream(model, conn);
    return;
  }
  lock.lock();
  std::string text;
  for (const auto& p : pieces_) text += p;
  const auto delay = answer_delay_;
  lock.unlock();
  if (delay.count() > 0 && conn.WaitStop(delay)) return;
  json answer = {
      {"id", "chatcmpl-double"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices",
       json::array({{{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", text}}},
                     {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  conn.Reply(200, answer.dump(), {{"Content-Type", "application/json"}});
}

// Takes mu_ itself, so the caller must not hold it. One set is cached at a time, so alternating
// between models renders anew each time. The default pieces "Hel" and "lo" give four chunks: two
// texts, the finish event and the end marker.
std::shared_ptr<const std::vector<std::string>> FakeLLM::Rendered(
    const std::string& model) {
  std::lock_guard lock(mu_);
  if (rendered_ && rendered_model_ == model) return rendered_;
  auto chunks = std::make_shared<std::vector<std::string>>();
  chunks->reserve(pieces_.size() + 2);
  for (const auto& p : pieces_) {
    chunks->push_back(Chunk(Event(model, {{"index", 0},
                                          {"delta", {{"content", p}}},
                                          {"finish_reason", nullptr}})));
  }
  chunks->push_back(Chunk(Event(
      model,
      {{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}})));
  chunks->push_back(Chunk("data: [DONE]\n\n"));
  rendered_ = std::move(chunks);
  rendered_model_ = model;
  return rendered_;
}

void FakeLLM::Stream(const std::string& model, Conn& conn) {
  // Rendered once per piece set and model: a benchmark's long streams then
  // cost the double its sends, not the serialising of every event again.
  const auto events = Rendered(model);
  std::unique_lock lock(mu_);
  const auto pause = pause_;
  lock.unlock();

  bool ok = conn.Raw(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t i = 0; ok && i < events->size(); ++i) {
    // The hold is tested once, between the first and second chunk, so calling HoldAfterFirstEvent
    // later does not stop a stream that is past this point.
    if (i == 1) {
      lock.lock();
      cv_.wait(lock, [&] { return !hold_ || stopping_; });
      lock.unlock();
    }
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    ok = conn.Raw((*events)[i]);
  }
  if (ok) ok = conn.Raw("0\r\n\r\n");
  if (!ok) {
    conn.Close();
    {
      std::lock_guard g(mu_);
      ++aborted_;
    }
    cv_.notify_all();
  }
}

}  // namespace testing_support::llm
