/*
 * Uploads a file, a byte string or a stream to object storage in the same steps: check the size,
 * get a client, wrap the data in a body, put the object, log the outcome and return it. File
 * uploads share one client without keys, guarded by a mutex, while uploads with a credential build
 * a new client on each call. A failure before the put returns early without the upload log line; a
 * failed put is both logged and returned.
 */
#include "halvorn/clients/stovik/stovik.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/endpoint.h"
#include "cloudsdk/auth/auth.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/services/stovik/client.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::stovik {

namespace sdk = cloudsdk::services::stovik;
using cloudsdk::nimbra::Body;

namespace {

// Held through the check, the construction and the copy out, so callers racing on first use wait
// and then share one client.
std::mutex anonymous_mu;
std::shared_ptr<sdk::Client> anonymous_client;  // made on first use

// Made once; a failed construction is not kept, so a later call tries again.
base::Result<std::shared_ptr<sdk::Client>> AnonymousClient() {
  std::lock_guard lock(anonymous_mu);
  if (!anonymous_client) {
    TRY(std::string endpoint, sdk::DefaultEndpoint());
    // The empty access key and secret are what make this client anonymous.
    TRY(anonymous_client, sdk::Client::NewClient("", "", endpoint));
  }
  // The caller gets its own shared_ptr, so a reset does not destroy a client that an upload is
  // still using.
  return anonymous_client;
}

base::Status SizeCheck(int64_t size) {
  // The cap is inclusive: 104857600 bytes pass, 104857601 fail.
  if (size > kMaxUploadSize)
    return base::Failf("file size {} bytes exceeds the 100MB limit", size);
  return {};
}

// Text for the log lines; a successful status has no error to read, so it prints as "<nil>".
std::string ErrText(const base::Status& st) {
  return st ? "<nil>" : st.error().message();
}

base::Result<std::shared_ptr<sdk::Client>> newClientWithCredential(
    const Credential& cred) {
  // The endpoint is not checked here, because an empty one falls back to the default. The messages
  // say that something is missing but quote no credential value.
  if (cred.AccessKeyID.empty() || cred.SecretAccessKey.empty() ||
      cred.SessionToken.empty())
    return base::Fail("missing stovik sts credential");
  if (cred.Bucket.empty()) return base::Fail("missing stovik bucket");
  auto endpoint = CredentialEndpoint(cred.Endpoint);
  if (!endpoint)
    return base::Fail(
        base::Wrap(endpoint.error(), "create stovik client failed"));
  auto client =
      sdk::Client::NewClient(cred.AccessKeyID, cred.SecretAccessKey, *endpoint);
  if (!client)
    return base::Fail(
        base::Wrap(client.error(), "create stovik client failed"));
  // NewClient takes only the key pair, so the session token gets in by replacing the client's
  // credentials with a set that holds all three parts.
  auto creds = cloudsdk::auth::NewSessionNimbraCredentials(
      cred.AccessKeyID, cred.SecretAccessKey, cred.SessionToken);
  if (!creds)
    return base::Fail(
        base::Wrap(creds.error(), "create stovik sts credential failed"));
  // The client is new and not shared yet: its configuration may change.
  (*client)->Core()->Config->Credentials = std::move(*creds);
  return client;
}

// Gives the errors of the different body constructors one prefix and passes a good body through,
// so callers can wrap it in TRY.
base::Result<std::shared_ptr<Body>> BodyOrFail(
    base::Result<std::shared_ptr<Body>> body) {
  if (!body)
    return base::Fail(base::Wrap(body.error(), "failed to create stovik body"));
  return body;
}

}  // namespace

base::Result<std::string> CredentialEndpoint(const std::string& endpoint) {
  std::string e = endpoint;
  if (e.empty()) {
    TRY(e, sdk::DefaultEndpoint());
  }
  if (e.find("://") == std::string::npos) e = "https://" + e;
  if (e.starts_with("http://") || e.starts_with("HTTP://")) {
    // Only success or failure matters here; the endpoint is returned as written, not in a parsed
    // form.
    TRY_STATUS(base::ParseOrigin(e));
  }
  return e;
}

base::Status UploadFileToStovik(const base::Context& ctx,
                                const std::string& filePath,
                                const std::string& stovikBucket,
                                const std::string& stovikPath) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by the type and size of its target.
  if (::stat(filePath.c_str(), &st) != 0) {
    return base::Failf("failed to stat file: stat {}: {}", filePath,
                       std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode))
    return base::Failf("filePath must be a file, not a directory: {}",
                       filePath);
  // Uses the size from stat, so a file that is too large is turned away before a client is made or
  // the file is opened.
  TRY_STATUS(SizeCheck(st.st_size));
  TRY(auto client, AnonymousClient());
  TRY(auto body, BodyOrFail(cloudsdk::nimbra::NewBodyFromFile(filePath)));
  const int64_t size = body->Size();
  auto etag = client->PutObject(stovikBucket, stovikPath, body, nullptr);
  // The caller learns only success or failure; the etag goes no further than the log line.
  base::Status result =
      etag ? base::Status() : base::Status(base::Fail(etag.error()));
  infra::dlog::APP(ctx).Infof(
      "upload {} to STOVIK {}:/{}, size = {}, etag = {}, err = {}", filePath,
      stovikBucket, stovikPath, size, etag ? *etag : "", ErrText(result));
  return result;
}

base::Status UploadBytesWithCredential(const base::Context& ctx,
                                       std::string data, const Credential& cred,
                                       const std::string& stovikPath) {
  // Has to run before `data` is moved into the body below; from then on the size is taken from the
  // body.
  TRY_STATUS(SizeCheck(int64_t(data.size())));
  TRY(auto client, newClientWithCredential(cred));
  TRY(auto body,
      BodyOrFail(cloudsdk::nimbra::NewBodyFromBytes(std::move(data))));
  const int64_t size = body->Size();
  sdk::PutObjectArgs args;
  // Set explicitly, whatever extension the key has; the other two uploads pass no arguments.
  args.ContentType = "application/json";
  auto etag = client->PutObject(cred.Bucket, stovikPath, body, &args);
  base::Status result =
      etag ? base::Status() : base::Status(base::Fail(etag.error()));
  infra::dlog::APP(ctx).Infof(
      "upload bytes to STOVIK {}:/{}, size = {}, etag = {}, err = {}",
      cred.Bucket, stovikPath, size, etag ? *etag : "", ErrText(result));
  return result;
}

base::Status UploadReaderWithCredential(const base::Context& ctx,
                                        cloudsdk::util::Reader& reader,
                                        int64_t size, const Credential& cred,
                                        const std::string& stovikPath) {
  // Checks the size the caller declared, before anything is read from the reader.
  TRY_STATUS(SizeCheck(size));
  TRY(auto client, newClientWithCredential(cred));
  TRY(auto body,
      BodyOrFail(cloudsdk::nimbra::NewBodyFromSizedReader(reader, size)));
  // `size` may be negative, meaning the whole reader, so the log uses the body's own count.
  const int64_t body_size = body->Size();
  auto etag = client->PutObject(cred.Bucket, stovikPath, body, nullptr);
  base::Status result =
      etag ? base::Status() : base::Status(base::Fail(etag.error()));
  infra::dlog::APP(ctx).Infof(
      "upload reader to STOVIK {}:/{}, size = {}, etag = {}, err = {}",
      cred.Bucket, stovikPath, body_size, etag ? *etag : "", ErrText(result));
  return result;
}

void ResetAnonymousClientForTest() {
  // Takes the same lock as the first-use path; the next file upload then builds a client from the
  // current default endpoint.
  std::lock_guard lock(anonymous_mu);
  anonymous_client.reset();
}

}  // namespace halvorn::clients::stovik
