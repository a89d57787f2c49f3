// Test double of an OpenAI-style LLM provider (and of the desk gateway in
// front of one) on loopback.
//
// POST .../chat/completions answers a whole chat completion, or with
// "stream": true a chunked server-sent-event stream of one event per text
// piece, a finish event and "data: [DONE]". Every request is recorded with
// its headers and body. Answers can be scripted (errors, quota answers), the
// stream can pause between events or hold after its first one until
// released, and a stream whose reader went away is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudsdk/testutil/loopback_server.h"

namespace testing_support::llm {

using cloudsdk::testutil::Conn;
using cloudsdk::testutil::HeaderList;
using cloudsdk::testutil::ReceivedRequest;

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  HeaderList headers;  // Content-Length is added unless given
};

class FakeLLM {
 public:
  FakeLLM();
  ~FakeLLM();

  std::string Url() const { return server_.Url(); }
  uint16_t Port() const { return server_.Port(); }
  std::vector<ReceivedRequest> Requests() const { return server_.Requests(); }
  size_t RequestCount() const { return server_.RequestCount(); }
  int Connections() const { return server_.Connections(); }

  // The answer's text, one streamed event per piece.
  void SetPieces(std::vector<std::string> pieces);
  // Sleep between streamed events.
  void SetEventPause(std::chrono::milliseconds pause);
  // Time a whole (not streamed) completion takes before it is answered: a
  // slow model. Each connection has a thread of its own, so many wait at
  // once.
  void SetAnswerDelay(std::chrono::milliseconds delay);
  // Streams stop after their first event until Release (or the double stops).
  void HoldAfterFirstEvent();
  void Release();

  // The next answers, in order, whatever the request; then the default again.
  void Script(ScriptedAnswer answer);
  // A 402 in the OpenAI form with the code "points_exceeded".
  void ScriptPointsExceeded();

  // Streams ended early because their reader had gone.
  int AbortedStreams() const;
  bool WaitAborted(int n, std::chrono::milliseconds limit) const;

  // The default non-chat answer: {"method", "target", "body"} as JSON.
  static constexpr char kModel[] = "double-model";

 private:
  void Serve(const ReceivedRequest& req, Conn& conn);
  void Stream(const std::string& model, Conn& conn);
  // The stream's chunks on the wire for `model`.
  std::shared_ptr<const std::vector<std::string>> Rendered(
      const std::string& model);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> pieces_ = {"Hel", "lo"};
  std::shared_ptr<const std::vector<std::string>> rendered_;
  std::string rendered_model_;
  std::chrono::milliseconds pause_{0};
  std::chrono::milliseconds answer_delay_{0};
  bool hold_ = false;
  bool stopping_ = false;
  int aborted_ = 0;
  std::deque<ScriptedAnswer> scripted_;
  cloudsdk::testutil::LoopbackServer server_;  // last: stops first
};

}  // namespace testing_support::llm
