// The client's bucket and account methods.
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/client.h"

namespace cloudsdk::services::stovik {

namespace {

int ServiceStatus(const base::Error& err) {
  auto* s = err.As<nimbra::NimbraServiceError>();
  return s ? s->StatusCode : 0;
}

}  // namespace

base::Result<api::ListBucketsResult> Client::ListBuckets(
    const std::vector<Option>& options) {
  return ListBucketsWithContext(std::nullopt, options);
}

base::Result<api::ListBucketsResult> Client::ListBucketsWithContext(
    std::optional<base::Context> ctx, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::ListBuckets(*this, &call, options);
}

base::Result<api::ListObjectsResult> Client::ListObjects(
    const std::string& bucket, const api::ListObjectsArgs* args,
    const std::vector<Option>& options) {
  return ListObjectsWithContext(std::nullopt, bucket, args, options);
}

base::Result<api::ListObjectsResult> Client::ListObjectsWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const api::ListObjectsArgs* args, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::ListObjects(*this, bucket, args, &call, options);
}

base::Result<api::ListObjectsResult> Client::ListObjectVersions(
    const std::string& bucket, const api::ListObjectsArgs* args,
    const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::ListObjectsVersions(*this, bucket, args, &call, options);
}

base::Result<api::ListObjectsResult> Client::SimpleListObjects(
    const std::string& bucket, const std::string& prefix, int64_t maxKeys,
    const std::string& marker, const std::string& delimiter,
    const std::vector<Option>& options) {
  api::ListObjectsArgs args;
  args.Delimiter = delimiter;
  args.Marker = marker;
  args.MaxKeys = maxKeys;
  args.Prefix = prefix;
  return ListObjects(bucket, &args, options);
}

base::Status Client::HeadBucket(const std::string& bucket,
                                const std::vector<Option>& options) {
  return HeadBucketWithContext(std::nullopt, bucket, options);
}

base::Status Client::HeadBucketWithContext(std::optional<base::Context> ctx,
                                           const std::string& bucket,
                                           const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  auto out = api::HeadBucket(*this, bucket, &call, options);
  if (out.Error) return base::Fail(*out.Error);
  return {};
}

base::Result<bool> Client::DoesBucketExist(const std::string& bucket,
                                           const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  auto out = api::HeadBucket(*this, bucket, &call, options);
  if (!out.Error) return true;
  switch (ServiceStatus(*out.Error)) {
    case 403:
      return true;
    case 404:
      return false;
    default:
      return base::Fail(*out.Error);
  }
}

bool Client::IsNsBucket(const std::string& bucket,
                        const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // A failed option step is ignored; what it set before failing stays.
  (void)api::HandleStovikClientOptions(*core_, call, options);
  auto out = api::HeadBucket(*this, bucket, &call, options);
  if (out.Error && ServiceStatus(*out.Error) != 403) return false;
  return out.Response &&
         out.Response->Header("x-nimbra-bucket-type") == "namespace";
}

base::Result<std::string> Client::PutBucket(
    const std::string& bucket, const std::vector<Option>& options) {
  return PutBucketWithArgs(bucket, nullptr, options);
}

base::Result<std::string> Client::PutBucketWithArgs(
    const std::string& bucket, const api::PutBucketArgs* args,
    const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::PutBucket(*this, bucket, args, &call, options);
}

base::Result<std::string> Client::GetBucketLocation(
    const std::string& bucket, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::GetBucketLocation(*this, bucket, &call, options);
}

base::Status Client::DeleteBucket(const std::string& bucket,
                                  const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::DeleteBucket(*this, bucket, &call, options);
}

base::Result<std::string> Client::StovikShareLinkGet(
    const std::string& bucket, const std::string& prefix,
    const std::string& shareCode, int64_t duration,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetStovikShareLink(*this, bucket, prefix, shareCode, duration,
                                 &call, options);
}

base::Status Client::PutUserQuota(const api::UserQuotaArgs* args,
                                  const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutUserQuota(*this, args, &call, options);
}

base::Result<api::UserQuotaArgs> Client::GetUserQuota(
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetUserQuota(*this, &call, options);
}

base::Status Client::DeleteUserQuota(const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteUserQuota(*this, &call, options);
}

}  // namespace cloudsdk::services::stovik
