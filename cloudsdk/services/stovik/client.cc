/*
 * Builds the storage client from its configuration and carries the put and post families from the
 * caller's arguments to the api functions. A call first goes through CallContext, which starts
 * from the client's Settings and applies the options; a replayable body is built only after that,
 * because an option can switch its Content-MD5 on. The api function receives this client as its
 * sender, and the send overrides pass the request on to core_. The put variants differ mainly in
 * how they make the body and in whether they return the ETag or the whole output.
 */
#include "cloudsdk/services/stovik/client.h"

#include <mutex>

#include "base/endpoint.h"
#include "cloudsdk/nimbra/errors.h"

namespace cloudsdk::services::stovik {

// A failure to work out the origin is returned to the caller, which makes NewClientWithConfig fail
// when no endpoint was given.
base::Result<std::string> DefaultEndpoint() {
  TRY(base::Origin o,
      base::OutsideEndpoint("STOVIK", CLOUDSDK_STOVIK_DEFAULT_ENDPOINT));
  return o.origin;
}

// Fills a local configuration and leaves the checks to NewClientWithConfig, so a single missing
// key is refused here too.
base::Result<std::shared_ptr<Client>> Client::NewClient(
    const std::string& ak, const std::string& sk, const std::string& endpoint) {
  StovikClientConfiguration c;
  c.Ak = ak;
  c.Sk = sk;
  c.Endpoint = endpoint;
  c.RedirectDisabled = true;
  c.ExclusiveHTTPClient = true;
  c.retryPolicy = api::DEFAULT_STOVIK_RETRY_POLICY();
  c.ApiVersion = "v1";
  return NewClientWithConfig(c);
}

// Takes the configuration by non-const reference because the defaults for the policy and the
// version are written back into it. The order matters: the keys are checked first, so a refused
// pair leaves the configuration unchanged.
base::Result<std::shared_ptr<Client>> Client::NewClientWithConfig(
    StovikClientConfiguration& c) {
  std::optional<auth::NimbraCredentials> creds;
  // One key without the other is an error. With both empty, creds stays absent and the client is
  // anonymous.
  if (!c.Ak.empty() || !c.Sk.empty()) {
    if (c.Ak.empty()) return base::Fail("accessKeyId should not be empty");
    if (c.Sk.empty()) return base::Fail("secretKey should not be empty");
    creds = auth::NimbraCredentials{c.Ak, c.Sk, ""};
  }
  if (!c.retryPolicy) c.retryPolicy = api::DEFAULT_STOVIK_RETRY_POLICY();
  if (c.ApiVersion.empty()) c.ApiVersion = "v1";

  auto cfg = std::make_shared<nimbra::NimbraClientConfiguration>();
  if (c.Endpoint.empty()) {
    TRY(cfg->Endpoint, DefaultEndpoint());
  } else {
    cfg->Endpoint = c.Endpoint;
  }
  // The region is the default one even when the caller names another endpoint.
  cfg->Region = DEFAULT_REGION;
  cfg->UserAgent = nimbra::DEFAULT_USER_AGENT();
  cfg->Credentials = std::move(creds);
  cfg->SignOption = auth::SignOptions{auth::DEFAULT_HEADERS_TO_SIGN(), 0,
                                      auth::DEFAULT_EXPIRE_SECONDS};
  cfg->Retry = c.retryPolicy;
  cfg->ConnectionTimeoutInMillis = nimbra::DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS;
  // HTTPClientTimeout has two uses: converted here to whole milliseconds it replaces the default
  // connection limit, so 2 seconds become 2000, and it is also copied unconverted further down.
  if (c.HTTPClientTimeout) {
    cfg->ConnectionTimeoutInMillis =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(
                *c.HTTPClientTimeout)
                .count());
  }
  cfg->RedirectDisabled = c.RedirectDisabled;
  cfg->DisableKeepAlives = c.DisableKeepAlives;
  cfg->NoVerifySSL = c.NoVerifySSL;
  cfg->DialTimeout = c.DialTimeout;
  cfg->KeepAlive = c.KeepAlive;
  cfg->ReadTimeout = c.ReadTimeout;
  cfg->WriteTimeOut = c.WriteTimeOut;
  cfg->TLSHandshakeTimeout = c.TLSHandshakeTimeout;
  cfg->IdleConnectionTimeout = c.IdleConnectionTimeout;
  cfg->ResponseHeaderTimeout = c.ResponseHeaderTimeout;
  cfg->HTTPClientTimeout = c.HTTPClientTimeout;
  cfg->HTTPClient = c.HTTPClient;
  cfg->UploadRatelimit = c.UploadRatelimit;
  cfg->DownloadRatelimit = c.DownloadRatelimit;

  auto signer = std::make_shared<auth::NimbraV1Signer>();
  std::shared_ptr<nimbra::NimbraClient> core;
  // A caller's own HTTP client or either rate limit leads to the exclusive client even when
  // ExclusiveHTTPClient is false. The limits are tested for presence and not for value, so a limit
  // of 0 counts as well.
  if (c.ExclusiveHTTPClient || c.HTTPClient || c.UploadRatelimit ||
      c.DownloadRatelimit) {
    auto made =
        nimbra::NewNimbraClientWithExclusiveHTTPClient(cfg, std::move(signer));
    // The message is wrapped as a client error, so callers can find a NimbraClientError here as
    // they do for other local failures.
    if (!made)
      return base::Fail(nimbra::NewNimbraClientError(made.error().message()));
    core = std::move(*made);
  } else {
    core = nimbra::NewNimbraClientWithTimeout(cfg, std::move(signer));
  }
  // The constructor is private, which std::make_shared can't reach, hence the plain new.
  std::shared_ptr<Client> client(new Client(std::move(core)));
  client->Settings.PathStyleEnable = c.PathStyleEnable;
  client->Settings.ApiVersion = c.ApiVersion;
  // StovikContext starts with MD5 on, so it must be switched off here for the client's settings to
  // match the contexts it hands out.
  client->Settings.EnableCalcMd5 = false;
  return client;
}

// Copies the path style and version from Settings at the time of the call, so a change to them
// affects later calls and not contexts already made. MD5 starts off whatever Settings says; an
// option has to turn it on.
StovikContext Client::NewStovikContext(std::optional<base::Context> ctx) const {
  StovikContext c;
  c.PathStyleEnable = Settings.PathStyleEnable;
  c.ApiVersion = Settings.ApiVersion;
  c.Ctx = ctx ? *ctx : base::Context::Background();
  c.EnableCalcMd5 = false;
  return c;
}

const nimbra::NimbraClientConfiguration& Client::GetNimbraClientConfig() const {
  return core_->GetNimbraClientConfig();
}
// This and the two sends below let the api functions treat the storage client as a plain
// nimbra::Client; the work is done by core_.
base::Status Client::SendRequest(nimbra::NimbraRequest* request,
                                 nimbra::NimbraResponse* response) {
  return core_->SendRequest(request, response);
}
base::Status Client::SendRequestFromBytes(nimbra::NimbraRequest* request,
                                          nimbra::NimbraResponse* response,
                                          std::string_view bytes) {
  return core_->SendRequestFromBytes(request, response, bytes);
}
base::Status Client::SendRequestV2(nimbra::NimbraRequest* request,
                                   nimbra::NimbraResponse* response) {
  return core_->SendRequestV2(request, response);
}

// Applies the options to a fresh context, so they last for one call and leave Settings alone. A
// refused option ends the call before a body is built or a request sent.
base::Result<StovikContext> Client::CallContext(
    std::optional<base::Context> ctx, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext(std::move(ctx));
  if (auto st = api::HandleStovikClientOptions(*core_, call, options); !st) {
    return base::Fail(nimbra::NewNimbraClientError(fmt::format(
        "Handle stovik client options failed: {}", st.error().message())));
  }
  return call;
}

// --- Put ---

base::Result<std::string> Client::PutObject(
    const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  TRY(auto out,
      PutObjectWithCallback(bucket, object, std::move(body), args, options));
  return std::move(out.ETag);
}

// Hands the options on twice, to the context and to the operation, because the operation receives
// them as its own argument too.
base::Result<api::PutObjectOutput> Client::PutObjectWithCallback(
    const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  TRY(StovikContext ctx, CallContext(std::nullopt, options));
  return api::PutObject(*this, bucket, object, std::move(body), args, &ctx,
                        options);
}

// Unlike the form without a context, this one applies the options to the call context alone and
// gives the operation an empty list.
base::Result<std::string> Client::PutObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, std::shared_ptr<nimbra::Body> body,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  TRY(auto out,
      api::PutObject(*this, bucket, object, std::move(body), args, &call, {}));
  return std::move(out.ETag);
}

base::Result<std::string> Client::BasicPutObject(
    const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> body, const std::vector<Option>& options) {
  return PutObject(bucket, object, std::move(body), nullptr, options);
}

// Common path of the puts that build their own body. It runs make once, after the options, so a
// refused option leaves the caller's bytes, file or reader untouched. With with_context set, the
// operation gets no options.
base::Result<api::PutObjectOutput> Client::PutBuilt(
    std::optional<base::Context> ctx, bool with_context,
    const std::string& bucket, const std::string& object, const BodyMaker& make,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  // The option step decides whether the body carries a Content-MD5.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  TRY(auto body, make(call.EnableCalcMd5));
  // A static empty list lets the conditional below yield a reference of the same type as options,
  // so the vector is not copied.
  static const std::vector<Option> kNone;
  return api::PutObject(*this, bucket, object, std::move(body), args, &call,
                        with_context ? kNone : options);
}

base::Result<std::string> Client::PutObjectFromBytes(
    const std::string& bucket, const std::string& object, std::string bytes,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  // The bytes move into the body: no second copy of the content.
  auto make = [&bytes](bool md5) {
    // The move empties the captured string, so this maker can serve one call only.
    return nimbra::NewBodyFromBytesV2(std::move(bytes), md5);
  };
  TRY(auto out,
      PutBuilt(std::nullopt, false, bucket, object, make, args, options));
  return std::move(out.ETag);
}

base::Result<std::string> Client::PutObjectFromBytesWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, std::string bytes, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  auto make = [&bytes](bool md5) {
    return nimbra::NewBodyFromBytesV2(std::move(bytes), md5);
  };
  // An absent context becomes the background one here; NewStovikContext would choose the same.
  TRY(auto out, PutBuilt(ctx ? std::move(ctx) : base::Context::Background(),
                         true, bucket, object, make, args, options));
  return std::move(out.ETag);
}

base::Result<std::string> Client::PutObjectFromString(
    const std::string& bucket, const std::string& object, std::string text,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  auto make = [&text](bool md5) {
    return nimbra::NewBodyFromStringV2(std::move(text), md5);
  };
  TRY(auto out,
      PutBuilt(std::nullopt, false, bucket, object, make, args, options));
  return std::move(out.ETag);
}

base::Result<std::string> Client::PutObjectFromStringWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, std::string text, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  auto make = [&text](bool md5) {
    return nimbra::NewBodyFromStringV2(std::move(text), md5);
  };
  TRY(auto out, PutBuilt(ctx ? std::move(ctx) : base::Context::Background(),
                         true, bucket, object, make, args, options));
  return std::move(out.ETag);
}

base::Result<std::string> Client::PutObjectFromFile(
    const std::string& bucket, const std::string& object,
    const std::string& file_name, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  TRY(auto out,
      PutObjectFromFileWithCallback(bucket, object, file_name, args, options));
  return std::move(out.ETag);
}

base::Result<api::PutObjectOutput> Client::PutObjectFromFileWithCallback(
    const std::string& bucket, const std::string& object,
    const std::string& file_name, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  // The name is captured by reference, which holds because make runs before PutBuilt returns.
  auto make = [&file_name](bool md5) {
    return nimbra::NewBodyFromFileV2(file_name, md5);
  };
  return PutBuilt(std::nullopt, false, bucket, object, make, args, options);
}

base::Result<std::string> Client::PutObjectFromFileWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& file_name,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  auto make = [&file_name](bool md5) {
    return nimbra::NewBodyFromFileV2(file_name, md5);
  };
  TRY(auto out, PutBuilt(ctx ? std::move(ctx) : base::Context::Background(),
                         true, bucket, object, make, args, options));
  return std::move(out.ETag);
}

// The reader stays the caller's and must live until the call returns. Its length is not known
// here, so -1 goes in the size place.
base::Result<std::string> Client::PutObjectFromStream(
    const std::string& bucket, const std::string& object, util::Reader& reader,
    const PutObjectArgs* args, const std::vector<Option>& options) {
  auto make = [&reader](bool md5) {
    return nimbra::NewBodyFromSizedReaderV2(reader, -1, md5);
  };
  TRY(auto out,
      PutBuilt(std::nullopt, false, bucket, object, make, args, options));
  return std::move(out.ETag);
}

base::Result<std::string> Client::PutObjectFromStreamWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, util::Reader& reader, const PutObjectArgs* args,
    const std::vector<Option>& options) {
  auto make = [&reader](bool md5) {
    return nimbra::NewBodyFromSizedReaderV2(reader, -1, md5);
  };
  TRY(auto out, PutBuilt(ctx ? std::move(ctx) : base::Context::Background(),
                         true, bucket, object, make, args, options));
  return std::move(out.ETag);
}

// --- Post ---

base::Result<PostObjectResult> Client::PostBuffer(
    const std::string& bucket, const std::string& object, std::string content,
    const PostObjectArgs* args, const std::vector<Option>& options) {
  // The reader takes the content over and lives on this stack frame, so it outlasts the PostObject
  // call that reads from it.
  util::BytesReader buffer(std::move(content));
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::PostObject(*this, bucket, object, buffer, args, &call, options);
}

base::Result<PostObjectResult> Client::PostObjectFromBytes(
    const std::string& bucket, const std::string& object, std::string bytes,
    const PostObjectArgs* args, const std::vector<Option>& options) {
  return PostBuffer(bucket, object, std::move(bytes), args, options);
}

base::Result<PostObjectResult> Client::PostObjectFromString(
    const std::string& bucket, const std::string& object, std::string text,
    const PostObjectArgs* args, const std::vector<Option>& options) {
  return PostBuffer(bucket, object, std::move(text), args, options);
}

// Loads the whole file into memory before posting, so the file size bounds the memory needed. A
// failure to open, measure or read it returns before a request is made.
base::Result<PostObjectResult> Client::PostObjectFromFile(
    const std::string& bucket, const std::string& object,
    const std::string& file_name, const PostObjectArgs* args,
    const std::vector<Option>& options) {
  TRY(auto file, util::File::Open(file_name));
  TRY(int64_t size, file->Size());
  std::string content(size_t(size), '\0');
  // The buffer has the measured size, so a file that shrinks after Size ends in a read error and
  // not in a short post.
  TRY_STATUS(util::ReadFull(*file, content.data(), content.size()));
  (void)file->Close();
  return PostBuffer(bucket, object, std::move(content), args, options);
}

// Reads the stream to its end first, so a stream that does not end never gets as far as the
// request, and memory grows with the content.
base::Result<PostObjectResult> Client::PostObjectFromStream(
    const std::string& bucket, const std::string& object, util::Reader& reader,
    const PostObjectArgs* args, const std::vector<Option>& options) {
  TRY(std::string content, util::ReadAll(reader));
  return PostBuffer(bucket, object, std::move(content), args, options);
}

}  // namespace cloudsdk::services::stovik
