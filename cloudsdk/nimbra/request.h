// The SDK request and response records.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "cloudsdk/http/client.h"
#include "cloudsdk/http/request.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/errors.h"

namespace cloudsdk::nimbra {

class NimbraRequest : public http::Request {
 public:
  using http::Request::SetBody;

  const std::string& RequestId() const { return requestId_; }
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  // A request that carries a client error is never sent.
  const std::optional<base::Error>& ClientError() const { return clientError_; }
  void SetClientError(base::Error err) { clientError_ = std::move(err); }

  // Attaches a body: a replayable body's TeeReadNopCloser becomes the stream
  // itself; sets Content-Md5 when known and Content-Length when above 0.
  void SetBody(std::shared_ptr<nimbra::Body> body);

  // Gives the request its id (fresh when empty) and the request-id header.
  void BuildHttpRequest();

  // "requestId=<id>" then the client error or the request dump, which leaves
  // out the Authorization and security-token values.
  std::string String() const;

 private:
  std::string requestId_;
  std::optional<base::Error> clientError_;
};

class NimbraResponse {
 public:
  bool IsFail() const { return response_.StatusCode() >= 400; }
  int StatusCode() const { return statusCode_; }
  const std::string& StatusText() const { return statusText_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& DebugId() const { return debugId_; }
  const std::optional<NimbraServiceError>& ServiceError() const {
    return serviceError_;
  }
  std::string Header(std::string_view name) const {
    return response_.GetHeader(name);
  }
  std::map<std::string, std::string> Headers() const {
    return response_.GetHeaders();
  }
  // Whoever reads the body closes it (ParseJsonBody does).
  std::shared_ptr<util::Reader> Body() const { return response_.Body(); }
  void SetHttpResponse(http::Response r) { response_ = std::move(r); }
  const http::Response& HttpResponse() const { return response_; }
  http::Duration ElapsedTime() const { return response_.ElapsedTime(); }

  // Fills the status fields; for a failed status also reads and closes the
  // body and parses the service error out of it.
  void ParseResponse();

  // Decodes the first JSON value of the body and closes the body.
  base::Status ParseJsonBody(nlohmann::json* result);
  template <typename T>
  base::Status ParseJsonBody(T* result) {
    nlohmann::json j;
    TRY_STATUS(ParseJsonBody(&j));
    try {
      j.get_to(*result);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(e.what());
    }
    return {};
  }

 private:
  int statusCode_ = 0;
  std::string statusText_;
  std::string requestId_;
  std::string debugId_;
  http::Response response_;
  std::optional<NimbraServiceError> serviceError_;
};

}  // namespace cloudsdk::nimbra
