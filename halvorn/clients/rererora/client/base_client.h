// BaseClient: Halvorn's one client of the JSON services beside it (the agent
// server and, with another base URL, the channel router). It builds requests
// with the identifying headers, maps reply statuses to typed errors and
// decodes JSON results. Immutable after construction; safe to share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "halvorn/clients/rererora/client/codec.h"
#include "halvorn/clients/rererora/client/errors.h"
#include "halvorn/clients/rererora/client/header.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/clients/rererora/client/sse.h"

namespace halvorn::clients::rererora::client {

// Query values by key; keys are encoded in ascending byte order.
using Query = base::QueryValues;
// Extra request headers, one value per name.
using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:4096";
inline constexpr std::string_view kDirectoryHeader = "x-rererora-directory";
inline constexpr std::string_view kDeviceIDHeader = "X-Kestov-Device-Id";
inline constexpr std::string_view kAccountIDHeader = "X-Kestov-Account-Id";

struct Config {
  std::string BaseURL;                     // scheme, host, port (+ path prefix)
  std::shared_ptr<HttpClient> HTTPClient;  // absent: a default client
  std::string Directory;                   // default working directory
  // Source of the device-id header; absent: no such header.
  std::function<base::Result<std::string>()> DeviceID;
  std::string AccountID;  // the account-id header; empty: none
};

struct RawResponse {
  int StatusCode = 0;
  std::string ContentType;
  std::string Body;
};

class BaseClient {
 public:
  explicit BaseClient(Config config = {});
  static BaseClient New(Config config = {}) {
    return BaseClient(std::move(config));
  }

  const std::string& BaseURL() const { return base_url_; }
  const std::shared_ptr<HttpClient>& HTTPClient() const { return http_; }
  const std::string& Directory() const { return directory_; }

  // The same client (base URL, HTTP client, identity headers) with another
  // default directory; "" gives one that names no directory by default.
  BaseClient WithDirectory(std::string directory) const {
    BaseClient c = *this;
    c.directory_ = std::move(directory);
    return c;
  }

  std::string BuildURL(std::string_view path, const Query& query = {}) const;
  // The query's first "directory" value, trimmed, else the default directory.
  std::string ResolveDirectory(const Query& query) const;

  // Builds a request: URL, JSON body, directory/device/account headers, then
  // the extra headers (canonical names, replacing). Header values lose their
  // control characters.
  template <typename B = NoBody>
  base::Result<Request> NewRequest(const base::Context& ctx,
                                   std::string_view method,
                                   std::string_view path, const Query& query,
                                   const B& body = {}) const {
    return NewRequestWithHeaders(ctx, method, path, query, nullptr, body);
  }
  template <typename B = NoBody>
  base::Result<Request> NewRequestWithHeaders(
      const base::Context& ctx, std::string_view method, std::string_view path,
      const Query& query, const HeaderMap* extra, const B& body = {}) const {
    auto encoded = EncodeBody(body);
    if (!encoded)
      return base::Fail(base::Wrap(encoded.error(), "marshal request body"));
    return BuildRequest(ctx, method, path, query, extra, std::move(*encoded));
  }

  // Sends, reads the whole reply, maps the status and decodes a 2xx body
  // (other than 204) into `out` unless `out` is NoResult.
  template <typename Out = NoResult>
  base::Status Do(const Request& request, Out&& out = NoResult{}) const {
    using T = std::remove_cvref_t<Out>;
    TRY(Response resp, Send(request));
    if constexpr (std::is_same_v<T, NoResult>) {
      return MapStatus(resp);
    } else {
      TRY_STATUS(MapStatus(resp));
      if (resp.status_code == 204) return {};
      return DecodeResult(resp.body, out);
    }
  }

  // Sends and reads without interpreting the status.
  base::Result<RawResponse> DoRaw(const Request& request) const;

  template <typename Out = NoResult>
  base::Status Get(const base::Context& ctx, std::string_view path,
                   const Query& query, Out&& out = NoResult{}) const {
    return Verb(ctx, "GET", path, query, nullptr, NoBody{},
                std::forward<Out>(out));
  }
  template <typename B, typename Out = NoResult>
  base::Status Post(const base::Context& ctx, std::string_view path,
                    const Query& query, const B& body,
                    Out&& out = NoResult{}) const {
    return Verb(ctx, "POST", path, query, nullptr, body,
                std::forward<Out>(out));
  }
  template <typename B, typename Out = NoResult>
  base::Status PostWithHeaders(const base::Context& ctx, std::string_view path,
                               const Query& query, const B& body,
                               const HeaderMap& extra,
                               Out&& out = NoResult{}) const {
    return Verb(ctx, "POST", path, query, &extra, body, std::forward<Out>(out));
  }
  template <typename B>
  base::Result<RawResponse> PostRaw(const base::Context& ctx,
                                    std::string_view path, const Query& query,
                                    const B& body) const {
    TRY(Request req, NewRequest(ctx, "POST", path, query, body));
    return DoRaw(req);
  }
  template <typename B, typename Out = NoResult>
  base::Status Put(const base::Context& ctx, std::string_view path,
                   const Query& query, const B& body,
                   Out&& out = NoResult{}) const {
    return Verb(ctx, "PUT", path, query, nullptr, body, std::forward<Out>(out));
  }
  template <typename B, typename Out = NoResult>
  base::Status Patch(const base::Context& ctx, std::string_view path,
                     const Query& query, const B& body,
                     Out&& out = NoResult{}) const {
    return Verb(ctx, "PATCH", path, query, nullptr, body,
                std::forward<Out>(out));
  }
  template <typename Out = NoResult>
  base::Status Delete(const base::Context& ctx, std::string_view path,
                      const Query& query, Out&& out = NoResult{}) const {
    return Verb(ctx, "DELETE", path, query, nullptr, NoBody{},
                std::forward<Out>(out));
  }
  template <typename B, typename Out = NoResult>
  base::Status DeleteWithBody(const base::Context& ctx, std::string_view path,
                              const Query& query, const B& body,
                              Out&& out = NoResult{}) const {
    return Verb(ctx, "DELETE", path, query, nullptr, body,
                std::forward<Out>(out));
  }

  // Fills "{name}" placeholders with path-escaped values; unknown
  // placeholders stay.
  static std::string PathReplace(
      std::string_view tmpl, const std::map<std::string, std::string>& params);

  // Opens a server-sent-events stream on its own reader task.
  SSEStream StreamSSE(const base::Context& ctx, std::string_view path,
                      const Query& query = {}) const;
  // Reads a server-sent-events stream without a thread of its own
  // (StartSSE).
  base::Status StartSSE(const base::Context& ctx, std::string_view path,
                        const Query& query, std::shared_ptr<StreamCall> call,
                        SSEBatchFunc on_events,
                        std::function<void(base::Status)> done) const;

 private:
  Request sseRequest(const base::Context& ctx, std::string_view path,
                     const Query& query) const;
  base::Result<Request> BuildRequest(const base::Context& ctx,
                                     std::string_view method,
                                     std::string_view path, const Query& query,
                                     const HeaderMap* extra,
                                     std::optional<std::string> body) const;
  base::Result<Response> Send(const Request& request) const;
  static base::Status MapStatus(const Response& resp);

  template <typename B, typename Out>
  base::Status Verb(const base::Context& ctx, std::string_view method,
                    std::string_view path, const Query& query,
                    const HeaderMap* extra, const B& body, Out&& out) const {
    TRY(Request req,
        NewRequestWithHeaders(ctx, method, path, query, extra, body));
    return Do(req, std::forward<Out>(out));
  }

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  std::string directory_;
  std::function<base::Result<std::string>()> device_id_;
  std::string account_id_;
};

}  // namespace halvorn::clients::rererora::client
