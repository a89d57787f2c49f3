#include "corbith/internal/jsonrpc/server.h"

#include <unistd.h>

#include <exception>

#include "base/strings.h"
#include "base/thread.h"
#include "corbith/internal/format/format.h"
#include "corbith/internal/types/errors.h"

namespace corbith::internal::jsonrpc {

Option WithProtocolVersion(int64_t version) {
  return [version](Server& s) {
    if (version > 0) s.protocol_version_ = version;
  };
}
Option WithBootstrapContractVersion(int64_t version) {
  return [version](Server& s) {
    if (version > 0) s.bootstrap_contract_version_ = version;
  };
}
Option WithLogFile(std::string path) {
  return [path = std::move(path)](Server& s) { s.log_file_ = path; };
}
Option WithVMManager(std::shared_ptr<vm::VirtualMachineManager> manager) {
  return [manager = std::move(manager)](Server& s) { s.vm_manager_ = manager; };
}
Option WithListenerFactory(ListenerFactory factory) {
  return [factory = std::move(factory)](Server& s) {
    s.listener_factory_ = factory;
  };
}
Option WithAcceptPause(std::chrono::milliseconds pause) {
  return [pause](Server& s) { s.accept_pause_ = pause; };
}

namespace {

base::Result<std::unique_ptr<PipeListener>> createPipeListener(
    const std::string& path) {
  // Full access for the system, administrators and the user running the
  // manager, and nobody else: here, root and our own uid.
  TRY(std::string sid, currentUserSID());
  (void)sid;
  std::vector<uid_t> allowed = {0};
  if (::geteuid() != 0) allowed.push_back(::geteuid());
  // A line may hold up to kMaxRequestLine bytes before its line feed; it is
  // handed on as it came, CR included, and an unterminated tail is dropped.
  base::net::LineOptions lines{.max_line = kMaxRequestLine + 1,
                               .drop_cr = false,
                               .keep_unterminated = false};
  TRY(auto l, UnixSocketPipeListener::Listen(path, std::move(allowed), lines));
  return std::unique_ptr<PipeListener>(std::move(l));
}

}  // namespace

Server::Server(std::string pipe_path, const std::vector<Option>& options)
    : pipe_path_(pipe_path.empty() ? R"(\\.\pipe\vm-manager)"
                                   : std::move(pipe_path)),
      listener_factory_(createPipeListener) {
  for (const auto& opt : options) opt(*this);
  if (!vm_manager_) vm_manager_ = std::make_shared<vm::VirtualMachineManager>();
}

std::unique_ptr<Server> NewServer(std::string pipe_path,
                                  const std::vector<Option>& options) {
  return std::make_unique<Server>(std::move(pipe_path), options);
}

Server::~Server() {
  Stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<Connection>> all;
  std::shared_ptr<Connection> ended;
  {
    std::lock_guard lock(conn_mu_);
    for (auto& [ptr, c] : connections_) all.push_back(c);
    ended = std::move(last_ended_);
    connections_.clear();
  }
  for (auto& c : all) {
    c->pipe->Close();
    if (c->thread.joinable()) c->thread.join();
  }
  // Its thread has left the pipe behind; it may be joining the one before.
  if (ended && ended->thread.joinable()) ended->thread.join();
}

base::Status Server::Start() {
  std::lock_guard lock(mu_);
  if (running_) {
    logger_.Info("Server already running");
    return base::Ok();
  }
  auto listener = listener_factory_(pipe_path_);
  if (!listener) {
    return base::Fail(types::NewInternalError(
        fmt::format("failed to create Named Pipe listener: {}",
                    listener.error().message())));
  }
  listener_ = std::shared_ptr<PipeListener>(std::move(*listener));
  running_ = true;
  stopped_ = false;
  logger_.Info("JSON-RPC Server started at {}", pipe_path_);
  auto accept =
      base::StartThread([this, l = listener_] { acceptConnections(l); });
  if (!accept) {
    running_ = false;
    listener_->Close();
    listener_.reset();
    return base::Fail(types::NewInternalError(fmt::format(
        "failed to start accepting: {}", accept.error().message())));
  }
  accept_thread_ = std::move(*accept);
  return base::Ok();
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  bool was_running = running_;
  running_ = false;
  {
    std::lock_guard conn_lock(conn_mu_);
    // The connection threads end on their own and leave the set as any
    // connection that ends does.
    for (auto& [ptr, c] : connections_) c->pipe->Close();
  }
  if (listener_) {
    listener_->Close();
    listener_.reset();
  }
  {
    std::lock_guard pause_lock(pause_mu_);
    stopped_ = true;
    pause_cv_.notify_all();
  }
  if (was_running) logger_.Info("JSON-RPC Server stopped");
}

void Server::acceptConnections(std::shared_ptr<PipeListener> listener) {
  int failures = 0;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        if (!running_) return;
      }
      logger_.Info("Failed to accept connection: {}", conn.error().message());
      if (++failures >= 5) {
        logger_.Info("Too many consecutive accept errors, waiting 1 second");
        std::unique_lock lock(pause_mu_);
        pause_cv_.wait_for(lock, accept_pause_,
                           [&] { return stopped_.load(); });
        failures = 0;
      }
      continue;
    }
    failures = 0;
    logger_.Info("New client connected");
    auto c = std::make_shared<Connection>();
    c->pipe = std::move(*conn);
    std::string refused;
    {
      std::lock_guard run_lock(mu_);  // the order Stop takes them in
      std::lock_guard lock(conn_mu_);
      if (!running_) {
        // Stopped while this client was being accepted.
        c->pipe->Close();
        return;
      }
      // Stored before the thread starts: it leaves the set when it ends.
      connections_[c.get()] = c;
      auto thread = base::StartThread([this, c] { handleConnection(c); });
      if (thread) {
        c->thread = std::move(*thread);
        continue;
      }
      connections_.erase(c.get());
      refused = thread.error().message();
    }
    // No thread for this client: it is refused, the others are served on.
    if (size_t unlogged = 0; refusals_.Allow(&unlogged))
      logger_.Warn("Client refused: {}{}", refused,
                   base::UnloggedNote(unlogged, "refused"));
    c->pipe->Close();
  }
}

void Server::handleConnection(std::shared_ptr<Connection> conn) {
  try {
    serveLines(*conn->pipe);
  } catch (const std::exception& e) {
    logger_.Info("[PANIC] handleConnection recovered: {}", e.what());
  } catch (...) {
    logger_.Info("[PANIC] handleConnection recovered: unknown exception");
  }
  // Leaves the set and takes the place of the last ended connection in one
  // step: the destructor finds it in one or the other.
  std::shared_ptr<Connection> previous;
  bool taken;
  {
    std::lock_guard lock(conn_mu_);
    taken = connections_.erase(conn.get()) == 0;
    if (!taken) previous = std::exchange(last_ended_, conn);
  }
  logger_.Info("Client disconnected");
  // Taken from the set by the destructor, which closes it and joins this
  // thread.
  if (taken) return;
  // Only this thread touches the pipe now: its descriptor goes at once, not
  // at an accept that may never come. The thread before it is joined here,
  // so at most one ended thread waits to be joined.
  conn->pipe.reset();
  if (previous && previous->thread.joinable()) previous->thread.join();
}

void Server::serveLines(PipeConnection& pipe) {
  // One client's lines run strictly in turn: the next line is read only
  // after the previous answer was written.
  for (;;) {
    auto line = pipe.ReadLine();
    if (!line) {
      const base::Error& err = line.error();
      if (err.Is(base::net::kLineTooLong)) {
        logger_.Warn("Request line exceeds {} bytes, closing connection",
                     kMaxRequestLine);
      } else if (!err.Is(base::kEof) && !err.Is(base::kClosed)) {
        logger_.Info("Read error: {}", err.message());
      }
      return;
    }
    if (!line->empty()) writeJSON(pipe, processMessage(*line));
  }
}

void Server::writeJSON(PipeConnection& pipe, std::string line) {
  if (auto st = pipe.WriteLine(line); !st) {
    logger_.Info("Failed to write response: {}", st.error().message());
  }
}

namespace {

// The envelope of one request. Member names match without regard to case;
// a later member overwrites an earlier one; unknown members are ignored.
base::Result<types::JSONRPCRequest> DecodeRequest(std::string_view line) {
  auto parsed = base::ParseOrderedJson(line);
  if (!parsed) return base::Fail(parsed.error());
  base::OrderedJson& j = *parsed;
  if (!j.is_object()) {
    return base::Failf("cannot unmarshal {} into a request object",
                       base::JsonKindName(j.type()));
  }
  types::JSONRPCRequest req;
  auto text = [](base::OrderedJson& v, const char* field,
                 std::string* out) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) {
      return base::Failf(
          "cannot unmarshal {} into request field {} of type string",
          base::JsonKindName(v.type()), field);
    }
    *out = std::move(v.get_ref<std::string&>());
    return base::Ok();
  };
  for (auto& [key, value] : j.items()) {
    if (base::EqualFold(key, "jsonrpc")) {
      TRY_STATUS(text(value, "jsonrpc", &req.JSONRPC));
    } else if (base::EqualFold(key, "method")) {
      TRY_STATUS(text(value, "method", &req.Method));
    } else if (base::EqualFold(key, "id")) {
      TRY_STATUS(text(value, "id", &req.ID));
    } else if (base::EqualFold(key, "params")) {
      if (value.is_null()) {
        req.Params = nullptr;
      } else if (value.is_object()) {
        req.Params = std::move(value);
      } else {
        return base::Failf(
            "cannot unmarshal {} into request field params of type object",
            base::JsonKindName(value.type()));
      }
    }
  }
  return req;
}

}  // namespace

std::string Server::processMessage(std::string_view line) {
  auto req = DecodeRequest(line);
  if (!req) {
    return types::JSONRPCErrorResponse{
        "2.0", {-32700, "Parse error: " + req.error().message(), nullptr}, ""}
        .Marshal();
  }
  logger_.Info("Received request: {}", req->Method);

  base::Result<base::Json> result = base::Fail("no result");
  auto panic = [&](std::string_view what) {
    logger_.Info("[PANIC] dispatchMethod({}) recovered: {}", req->Method, what);
    result = base::Fail(fmt::format("internal panic: {}", what));
  };
  try {
    result = dispatchMethod(*req);
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }

  if (!result) {
    const base::Error& err = result.error();
    int code = -32000;
    base::Json data;
    if (const auto* e = types::AsVMManagerError(err)) {
      code = e->JSONRPCCode();
      data = e->Data;
    }
    if (logger::Default() && logger::Default()->Enabled(logger::INFO)) {
      logger_.Info("dispatch {} failed: code={} data={} err={}", req->Method,
                   code,
                   format::Value(data.is_null() ? base::Json::object() : data),
                   err.message());
    }
    return types::JSONRPCErrorResponse{
        "2.0", {code, err.message(), std::move(data)}, std::move(req->ID)}
        .Marshal();
  }
  return types::JSONRPCResponse{"2.0", std::move(*result), std::move(req->ID)}
      .Marshal();
}

}  // namespace corbith::internal::jsonrpc
