// Result delivery of scheduled runs: a job's delivery record sends each
// run's outcome to a webhook (a JSON POST) or, through the channel router,
// as a chat message to a peer ("announce").
//
// Records are normalised (mode inferred, texts trimmed, both outcome flags
// on when neither was given), validated when a job is built or changed,
// and completed from the router's bindings before they are stored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/scheduler/exec_log.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::clients::rererora::client {
class HttpClient;
}

namespace halvorn::scheduler {

// The router's address when nothing else names one.
inline constexpr std::string_view kDefaultRouterBaseURL =
    "http://127.0.0.1:3005";
inline constexpr std::string_view kRouterURLEnv = "RERERORA_ROUTER_URL";

// The trimmed mode when given (letter case kept), else "webhook" with a
// webhook URL, else "announce" with any router field, else "none".
std::string InferDeliveryMode(const Delivery& d);

// A trimmed copy with its mode inferred; a mode of "none" gives no delivery.
std::optional<Delivery> NormalizeDelivery(const std::optional<Delivery>& d);

// The first broken rule, with the text shown to the user; no delivery
// passes.
base::Status ValidateDelivery(const std::optional<Delivery>& d);

// The router's base URL from a configured value: absolute, its path without
// a trailing "/", "/send" or "/bindings", no query or fragment, no trailing
// "/".
base::Result<std::string> NormalizeRouterBaseURL(std::string_view raw);

// One binding of a chat peer to an agent directory, as the router lists it.
struct RouterBinding {
  std::string channel;
  std::string identity_id;
  std::string peer_id;
  std::string directory;
  std::optional<int64_t> updated_at;
};

// The lines of the chat message of a run (no line feed at the end).
std::string FormatDeliveryMessage(const Job& job, const ExecutionLog& record,
                                  bool include_output);

class DeliveryService {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr std::chrono::seconds kBoundTargetTimeout{2};

  struct Options {
    // The router URL of Halvorn's configuration; may be empty.
    std::string router_url;
    // The default workspace, the directory an announce targets when its
    // delivery names none; the configured workspace when unset.
    std::function<std::string()> default_directory;
    // A client with kRequestTimeout when unset.
    std::shared_ptr<clients::rererora::client::HttpClient> http;
  };

  DeliveryService();
  explicit DeliveryService(Options options);

  // The base URL announces and binding lookups use: the first non-blank of
  // the delivery's routerUrl, the configured URL, $RERERORA_ROUTER_URL and
  // the built-in address, normalised (its failure is the result).
  base::Result<std::string> ResolveRouterBaseURL(const Delivery& d) const;
  // The send URL; the built-in one when the base cannot be resolved.
  std::string ResolveRouterURL(const Delivery& d) const;

  base::Result<std::vector<RouterBinding>> ListBindings(
      const base::Context& ctx, const Delivery& d) const;

  // An announce with a channel but without peer or identity gets them (and
  // the directory, where empty) from the one binding of that channel in its
  // target directory. Fields already set are kept; with no binding or with
  // several nothing is filled. Other deliveries come back unchanged.
  base::Result<Delivery> ResolveBoundTarget(const base::Context& ctx,
                                            const Delivery& d) const;

  // The delivery to store for a new or changed job: normalised, and an
  // announce completed from the bindings within kBoundTargetTimeout (a
  // failed lookup stores the normalised record).
  std::optional<Delivery> PrepareDelivery(
      const std::optional<Delivery>& d) const;

  // Sends a finished run where the job's delivery says, when its outcome
  // flag asks for it; no job, record or delivery, or mode "none", sends
  // nothing.
  base::Status Deliver(const base::Context& ctx, const Job* job,
                       const ExecutionLog* record) const;

 private:
  std::string TargetDirectory(const Delivery& d) const;
  base::Status DeliverWebhook(const base::Context& ctx, const Job& job,
                              const ExecutionLog& record,
                              const Delivery& d) const;
  base::Status DeliverAnnounce(const base::Context& ctx, const Job& job,
                               const ExecutionLog& record,
                               const Delivery& d) const;

  Options options_;
};

}  // namespace halvorn::scheduler
