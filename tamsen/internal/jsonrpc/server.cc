/*
 * Turns JSON-RPC request lines into reply lines and serves them over accepted sockets. Serve
 * accepts on the caller's thread and starts one task per connection; the task loops in HandleConn,
 * which passes non-empty lines to HandleMessage and writes back what it returns. mu_ guards the
 * handler table, while conns_mu_ guards closing_ and the set of live connections; neither is held
 * while a handler runs.
 */
#include "tamsen/internal/jsonrpc/server.h"

#include <exception>

#include "base/jsonrpc/jsonrpc.h"
#include "tamsen/internal/logger/logger.h"

namespace tamsen::jsonrpc {
namespace {

namespace rpc = base::jsonrpc;

// raw_id is JSON text, not a plain string: a string id arrives with its quotes still on.
std::string ErrorLine(int code, std::string_view message,
                      std::string_view raw_id) {
  return rpc::EncodeError(rpc::ErrorObject(code, message), raw_id);
}

// A member that must be a string when present; null reads as empty.
bool ReadText(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  // Absent and null both succeed without touching *out, so the caller must pass in an empty
  // string.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  {
    std::lock_guard lock(conns_mu_);
    closing_ = true;
    for (base::net::LineConn* c : conns_) c->Close();
  }
  // conns_mu_ is free again by now: each ending task locks it to erase its connection, so waiting
  // with it held would deadlock.
  tasks_.Stop();
  tasks_.Wait();
}

void Server::Register(std::string method, Handler handler) {
  std::unique_lock lock(mu_);
  handlers_[std::move(method)] = std::move(handler);
}

base::Error Server::Serve(base::net::Listener& listener) {
  listener.SetShortageLog([](std::string_view err) {
    logger::Warn(
        "jsonrpc: accept failed; accepting again once resources are "
        "released",
        "err", err);
  });
  while (true) {
    auto fd = listener.Accept();
    // Connections already started keep running after this return; the destructor is what ends
    // them.
    if (!fd) return fd.error();
    auto conn = std::make_shared<base::net::LineConn>(
        std::move(*fd), base::net::LineOptions{.max_line = kMaxLine});
    // Registered and started under one lock, so that the destructor closes
    // every connection that has a thread.
    std::lock_guard lock(conns_mu_);
    if (closing_) return base::Error("server closed", &base::kClosed);
    // The set holds bare pointers. The task's captured conn keeps the object alive until its entry
    // is erased.
    conns_.insert(conn.get());
    const bool started = tasks_
                             .Go([this, conn](const base::Context&) {
                               HandleConn(*conn);
                               std::lock_guard lock(conns_mu_);
                               conns_.erase(conn.get());
                             })
                             .has_value();
    if (!started) {
      // The system has no thread to spare: this client goes, the others
      // are served on.
      conns_.erase(conn.get());
      logger::Warn("jsonrpc: connection dropped: no thread to serve it");
    }
  }
}

void Server::HandleConn(base::net::LineConn& conn) {
  while (true) {
    auto line = conn.ReadLine();
    if (!line) {
      const base::Error& err = line.error();
      // The peer finishing and a local Close are normal ends, so neither is logged.
      if (!err.Is(base::kEof) && !err.Is(base::kClosed))
        logger::Error("jsonrpc: read error", "err", err);
      break;
    }
    if (line->empty()) continue;
    std::optional<std::string> reply = HandleMessage(*line);
    if (!reply) continue;
    if (auto w = conn.WriteLine(*reply); !w) {
      if (!w.error().Is(base::kClosed))
        logger::Error("jsonrpc: write error", "err", w.error());
      break;
    }
  }
  conn.Close();
}

std::optional<std::string> Server::HandleMessage(std::string_view line) const {
  auto parsed = base::ParseJson(line);
  auto parse_error = [] {
    return ErrorLine(rpc::kParseError, "parse error", rpc::kNullId);
  };
  // A JSON null decodes into an empty request, which is then invalid.
  if (!parsed || !(parsed->is_object() || parsed->is_null()))
    return parse_error();
  const base::Json& j = *parsed;
  std::string version, method;
  const base::Json* params = nullptr;
  std::optional<std::string> raw_id;
  if (j.is_object()) {
    // The id is not read yet, so a method of 5 with id 1 is answered with a null id.
    if (!ReadText(j, "jsonrpc", &version) || !ReadText(j, "method", &method))
      return parse_error();
    // This points into parsed, so it is valid only during the call. An explicit null gives a
    // pointer to a JSON null, not nullptr.
    if (auto it = j.find("params"); it != j.end()) params = &*it;
    // Taken from the line's text because a decoded number would lose its spelling: 1.50 must come
    // back as 1.50.
    raw_id = rpc::RawMember(line, "id");
  }
  std::string id = raw_id.value_or(std::string(rpc::kNullId));
  if (version != "2.0" || method.empty())
    return ErrorLine(rpc::kInvalidRequest, "invalid request", id);
  bool notification = !raw_id || *raw_id == rpc::kNullId;

  // Copied out so that the handler runs without mu_; it may be slow, or call Register, without
  // blocking on this lock.
  Handler handler;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(method); it != handlers_.end())
      handler = it->second;
  }
  if (!handler) {
    if (notification) return std::nullopt;
    return ErrorLine(rpc::kMethodNotFound, "method not found: " + method, id);
  }
  Result result;
  try {
    result = handler(params);
  } catch (const std::exception& e) {
    // Handlers report failures as values; this is the last line of defence.
    logger::Error("jsonrpc: handler failed", "method", method, "err",
                  std::string(e.what()));
    result = std::unexpected(
        Error{rpc::kInternalError, std::string("internal error: ") + e.what()});
  }
  // The handler has run for its effects; its result or error is dropped.
  if (notification) return std::nullopt;
  if (!result)
    return ErrorLine(result.error().code, result.error().message, id);
  return rpc::EncodeResult(base::DumpJson(*result), id);
}

}  // namespace tamsen::jsonrpc
