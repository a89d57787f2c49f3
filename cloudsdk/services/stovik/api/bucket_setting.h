// The object-storage service's bucket settings: access control, logging,
// lifecycle, default storage class, replication, encryption, static website,
// CORS, copyright protection, trash, notification, mirroring, tags,
// versioning, inventory, quota, request payment and object lock. Each
// setting is a sub-resource of the bucket; every operation here is one row
// of a table (method, sub-resource, rule id) run by one routine.
//
// The records are also the JSON of the settings: their Visit functions list
// the keys in field order. A list or map without the omit mark is optional
// and written as null when absent; with the mark it is left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/api/object_read.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"
#include "cloudsdk/util/field_codec.h"

namespace cloudsdk::services::stovik::api {

// Two states matter here: no vector at all is written as null, while a vector that is present but
// empty is written as []. Assigning an empty vector therefore sends something different from
// leaving the field unset, and a reader must test for presence before using the elements.
template <typename T>
using Nullable = std::optional<std::vector<T>>;
using TextMap = std::map<std::string, std::string>;
// Short name for the mark used in the Visit functions below. Adding it to a field or dropping it
// changes the JSON that goes out, because an empty field then vanishes or appears.
constexpr util::Empty kOmit = util::Empty::kOmit;

// --- Access control (grants as for objects) ---

struct AclOwnerType {
  std::string Id;
};
// Holds grants only. The owner is part of the read result but not of this record, so an owner that
// was read can't be sent back through it.
struct PutBucketAclArgs {
  Nullable<GrantType> AccessControlList;
};
// The grant list can be absent, whereas Owner is a plain member that always exists. An owner
// missing from a response leaves Id empty rather than marking the owner absent.
struct GetBucketAclResult {
  Nullable<GrantType> AccessControlList;
  AclOwnerType Owner;
};
// The visitor receives each field by non-const reference, so the same field list can serve to fill
// a record as well as to write it. The order of the calls is the order of the keys in the output,
// here and in the other Visit functions.
template <class V>
void Visit(V& v, AclOwnerType& r) {
  v("id", r.Id);
}
template <class V>
void Visit(V& v, PutBucketAclArgs& r) {
  v("accessControlList", r.AccessControlList);
}
template <class V>
void Visit(V& v, GetBucketAclResult& r) {
  v("accessControlList", r.AccessControlList);
  v("owner", r.Owner);
}

// --- Logging and lifecycle ---

struct PutBucketLoggingArgs {
  // Both target fields are written even when empty: a default record gives
  // {"targetBucket":"","targetPrefix":""}. The read result below treats the same two keys
  // differently.
  std::string TargetBucket;
  std::string TargetPrefix;
};
struct GetBucketLoggingResult {
  std::string Status;
  std::string TargetBucket;
  std::string TargetPrefix;
};
template <class V>
void Visit(V& v, PutBucketLoggingArgs& r) {
  v("targetBucket", r.TargetBucket);
  v("targetPrefix", r.TargetPrefix);
}
// Status has no omit mark, so it appears in the JSON whatever its value. The two target keys drop
// out when empty, which leaves {"status":""} for a default record.
template <class V>
void Visit(V& v, GetBucketLoggingResult& r) {
  v("status", r.Status);
  v("targetBucket", r.TargetBucket, kOmit);
  v("targetPrefix", r.TargetPrefix, kOmit);
}

struct LifecycleConditionTimeType {
  std::string DateGreaterThan;
};
// Zero stands for unset on both bounds, since the two keys carry the omit mark. With MinSize 0 and
// MaxSize 1024 the JSON is {"maxSize":1024}, and with both at 0 it is {}. An explicit lower bound
// of 0 can't be expressed.
struct LifecycleObjectSizeType {
  int64_t MinSize = 0;
  int64_t MaxSize = 0;
};
// Time and ObjectSize are plain members and are written without the mark, so their keys are
// present even when nothing was set. A default condition becomes
// {"time":{"dateGreaterThan":""},"objectSize":{}}, with only the tag key left out.
struct LifecycleConditionType {
  LifecycleConditionTimeType Time;
  LifecycleObjectSizeType ObjectSize;
  // A map keeps one value per tag key and iterates in key order, so the tags come out sorted by
  // key and not in the order they were added.
  TextMap Tag;
};
struct LifecycleActionType {
  std::string Name;
  std::string StorageClass;
};
// Resource is one string here, whereas the rule that contains this record has a list of them. Both
// keys are left out when empty, so an unused exclusion is written as {} under "not" in the rule.
struct lifecycleNotRule {
  std::string Resource;
  TextMap Tag;
};
// Ties together what a rule matches (Resource, Condition, Not) and what it does (Action). The
// nested records are held by value, so none of them can be absent; an unused one shows up as an
// object with empty or missing keys.
struct LifecycleRuleType {
  std::string Id;
  std::string Status;
  // Without the omit mark an unset list is sent as "resource":null, so fill it in before encoding
  // a rule that is meant to name resources.
  Nullable<std::string> Resource;
  LifecycleConditionType Condition;
  LifecycleActionType Action;
  std::string ExpiredObjectDeleteMarker;
  lifecycleNotRule Not;
};
// No matching argument record exists for the write: PutBucketLifecycle takes a ready body, and a
// caller that builds it from rules can encode this record, whose key is the singular "rule" though
// it holds a list.
struct GetBucketLifecycleResult {
  Nullable<LifecycleRuleType> Rule;
};
template <class V>
void Visit(V& v, LifecycleConditionTimeType& r) {
  v("dateGreaterThan", r.DateGreaterThan);
}
// Both calls need the mark. Without it an unused size condition would be sent as explicit zero
// bounds instead of an empty object.
template <class V>
void Visit(V& v, LifecycleObjectSizeType& r) {
  v("minSize", r.MinSize, kOmit);
  v("maxSize", r.MaxSize, kOmit);
}
template <class V>
void Visit(V& v, LifecycleConditionType& r) {
  v("time", r.Time);
  v("objectSize", r.ObjectSize);
  v("tag", r.Tag, kOmit);
}
template <class V>
void Visit(V& v, LifecycleActionType& r) {
  v("name", r.Name);
  v("storageClass", r.StorageClass, kOmit);
}
template <class V>
void Visit(V& v, lifecycleNotRule& r) {
  v("resource", r.Resource, kOmit);
  v("tag", r.Tag, kOmit);
}
template <class V>
void Visit(V& v, LifecycleRuleType& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  v("condition", r.Condition);
  v("action", r.Action);
  // This key starts with a capital letter, unlike the others in the rule. The strings in the Visit
  // functions are the wire names, so changing the case for uniformity would change what is sent
  // and what is recognised on a read.
  v("ExpiredObjectDeleteMarker", r.ExpiredObjectDeleteMarker, kOmit);
  v("not", r.Not);
}
template <class V>
void Visit(V& v, GetBucketLifecycleResult& r) {
  v("rule", r.Rule);
}

// --- Single-value settings ---

struct StorageClassType {
  std::string StorageClass;
};
// Wraps the algorithm name for the JSON form; PutBucketEncryption and GetBucketEncryption expose
// just the string.
struct BucketEncryptionType {
  std::string EncryptionAlgorithm;
};
// The list can be null in the JSON, but the operations exchange a plain vector. A null list and an
// empty one can't be told apart in a successful read's return value.
struct CopyrightProtectionType {
  Nullable<std::string> Resource;
};
// The read result is an alias of this type, so a field added here shows up in both directions and
// one Visit serves both. A second Visit for the alias would be a redefinition, as the two names
// mean the same type.
struct PutBucketTrashReq {
  std::string TrashDir;
};
using GetBucketTrashResult = PutBucketTrashReq;
// Sent, and returned by the read.
struct BucketVersioningArgs {
  std::string Status;
};
struct RequestPaymentArgs {
  std::string RequestPayment;
};
// Zero is a value that gets sent, not a way to leave a limit out, since neither key has the omit
// mark. Setting only MaxObjectCount to 1000 gives
// {"maxObjectCount":1000,"maxCapacityMegaBytes":0}.
struct BucketQuotaArgs {
  int64_t MaxObjectCount = 0;
  // Counted in megabytes, as the JSON key says, so a byte count must be divided before it is
  // stored here.
  int64_t MaxCapacityMegaBytes = 0;
};
template <class V>
void Visit(V& v, StorageClassType& r) {
  v("storageClass", r.StorageClass);
}
template <class V>
void Visit(V& v, BucketEncryptionType& r) {
  v("encryptionAlgorithm", r.EncryptionAlgorithm);
}
template <class V>
void Visit(V& v, CopyrightProtectionType& r) {
  v("resource", r.Resource);
}
template <class V>
void Visit(V& v, PutBucketTrashReq& r) {
  v("trashDir", r.TrashDir);
}
template <class V>
void Visit(V& v, BucketVersioningArgs& r) {
  v("status", r.Status);
}
template <class V>
void Visit(V& v, RequestPaymentArgs& r) {
  v("requestPayment", r.RequestPayment);
}
template <class V>
void Visit(V& v, BucketQuotaArgs& r) {
  v("maxObjectCount", r.MaxObjectCount);
  v("maxCapacityMegaBytes", r.MaxCapacityMegaBytes);
}

// --- Replication ---

struct BucketReplicationDescriptor {
  std::string Bucket;
  std::string StorageClass;
  std::string Prefix;
};
// One rule; sent, read one at a time and listed.
struct BucketReplicationType {
  std::string Id;
  std::string Status;
  // Resource and NotIncludeResource behave differently when unset: the first is written as null,
  // the second leaves no key at all.
  Nullable<std::string> Resource;
  std::vector<std::string> NotIncludeResource;
  std::string ReplicateDeletes;
  // Optional, so an absent descriptor leaves its key out. Test for presence before reading through
  // it, and do the same for ReplicateHistory, because dereferencing an empty optional is undefined
  // behaviour.
  std::optional<BucketReplicationDescriptor> Destination;
  std::optional<BucketReplicationDescriptor> ReplicateHistory;
  // CreateTime and DestRegion have no omit mark, and this type also serves as the argument of the
  // write. A rule encoded for a put with both untouched therefore contains "createTime":0 and
  // "destRegion":"".
  int64_t CreateTime = 0;
  std::string DestRegion;
};
using PutBucketReplicationArgs = BucketReplicationType;
using GetBucketReplicationResult = BucketReplicationType;
struct ListBucketReplicationResult {
  Nullable<BucketReplicationType> Rules;
};
struct GetBucketReplicationProgressResult {
  std::string Status;
  // A double, so fractional progress survives. The default 0 also remains when a response has no
  // such key, which makes it no proof that the service reported zero.
  double HistoryReplicationPercent = 0;
  std::string LatestReplicationTime;
};
template <class V>
void Visit(V& v, BucketReplicationDescriptor& r) {
  v("bucket", r.Bucket, kOmit);
  v("storageClass", r.StorageClass, kOmit);
  v("prefix", r.Prefix, kOmit);
}
template <class V>
void Visit(V& v, BucketReplicationType& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  v("notIncludeResource", r.NotIncludeResource, kOmit);
  v("replicateDeletes", r.ReplicateDeletes);
  // The mark is what keeps an unused descriptor out of the JSON; the same holds for the history
  // descriptor on the next line.
  v("destination", r.Destination, kOmit);
  v("replicateHistory", r.ReplicateHistory, kOmit);
  v("createTime", r.CreateTime);
  v("destRegion", r.DestRegion);
}
template <class V>
void Visit(V& v, ListBucketReplicationResult& r) {
  v("rules", r.Rules);
}
template <class V>
void Visit(V& v, GetBucketReplicationProgressResult& r) {
  v("status", r.Status);
  v("historyReplicationPercent", r.HistoryReplicationPercent);
  v("latestReplicationTime", r.LatestReplicationTime);
}

// --- Website and CORS ---

struct PutBucketStaticWebsiteArgs {
  std::string Index;
  std::string NotFound;
};
using GetBucketStaticWebsiteResult = PutBucketStaticWebsiteArgs;
// Origins and methods are optional lists that turn into null when unset. The two header lists are
// plain vectors whose keys disappear when empty, so for them unset and empty mean the same.
struct BucketCORSType {
  Nullable<std::string> AllowedOrigins;
  Nullable<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> AllowedExposeHeaders;
  // Zero counts as empty under the omit mark, so a maximum age of 0 is not sent: a rule with 0 has
  // no "maxAgeSeconds" key, while 600 gives "maxAgeSeconds":600.
  int64_t MaxAgeSeconds = 0;
};
// A bucket's CORS setting is replaced or read as a list of rules under one key. Left unset, the
// list is written as null.
struct PutBucketCorsArgs {
  Nullable<BucketCORSType> CorsConfiguration;
};
using GetBucketCorsResult = PutBucketCorsArgs;
template <class V>
void Visit(V& v, PutBucketStaticWebsiteArgs& r) {
  v("index", r.Index);
  v("notFound", r.NotFound);
}
template <class V>
void Visit(V& v, BucketCORSType& r) {
  v("allowedOrigins", r.AllowedOrigins);
  v("allowedMethods", r.AllowedMethods);
  v("allowedHeaders", r.AllowedHeaders, kOmit);
  v("allowedExposeHeaders", r.AllowedExposeHeaders, kOmit);
  v("maxAgeSeconds", r.MaxAgeSeconds, kOmit);
}
template <class V>
void Visit(V& v, PutBucketCorsArgs& r) {
  v("corsConfiguration", r.CorsConfiguration);
}

// --- Notification and mirroring ---

struct EncryptionKey {
  std::string Key;
};
struct PutBucketNotificationAppsSt {
  std::string Id;
  std::string EventUrl;
  std::string XVars;
  std::string Cfc;
  std::string XParams;
};
struct NotificationContentTypeSt {
  std::vector<std::string> Extensions;
  std::vector<std::string> MimeTypes;
};
// The two limits have different number types: the daily one is an integer, the per-second one a
// double that can hold a fraction such as 0.5. Zero in either drops its key.
struct NotificationQuotaSt {
  int64_t QuotaDay = 0;
  double QuotaSec = 0;
};
// Encryption, ContentType and Quota are held by value and written without the mark. An otherwise
// empty notification still contains "encryption":{"key":""}, "contentType":{} and "quota":{},
// while its three optional lists are null.
struct PutBucketNotificationSt {
  std::string Id;
  std::string Name;
  std::string AppId;
  std::string Status;
  EncryptionKey Encryption;
  Nullable<std::string> Resources;
  Nullable<std::string> Events;
  // Each entry has its own Id, separate from the Id of the notification that holds it.
  Nullable<PutBucketNotificationAppsSt> Apps;
  NotificationContentTypeSt ContentType;
  NotificationQuotaSt Quota;
};
// Sent, and returned by the read.
struct PutBucketNotificationReq {
  Nullable<PutBucketNotificationSt> Notifications;
};
template <class V>
void Visit(V& v, EncryptionKey& r) {
  v("key", r.Key);
}
template <class V>
void Visit(V& v, PutBucketNotificationAppsSt& r) {
  v("id", r.Id);
  v("eventUrl", r.EventUrl);
  v("xVars", r.XVars);
  v("cfc", r.Cfc);
  v("xParams", r.XParams);
}
template <class V>
void Visit(V& v, NotificationContentTypeSt& r) {
  v("extensions", r.Extensions, kOmit);
  v("mimeTypes", r.MimeTypes, kOmit);
}
template <class V>
void Visit(V& v, NotificationQuotaSt& r) {
  v("quotaDay", r.QuotaDay, kOmit);
  v("quotaSec", r.QuotaSec, kOmit);
}
template <class V>
void Visit(V& v, PutBucketNotificationSt& r) {
  v("id", r.Id);
  v("name", r.Name);
  v("appId", r.AppId);
  v("status", r.Status);
  v("encryption", r.Encryption);
  v("resources", r.Resources);
  v("events", r.Events);
  v("apps", r.Apps);
  v("contentType", r.ContentType);
  v("quota", r.Quota);
}
template <class V>
void Visit(V& v, PutBucketNotificationReq& r) {
  v("notifications", r.Notifications);
}

// A list of pairs, unlike a map, keeps the order of the headers and lets the same header name
// occur more than once.
struct HeaderPair {
  std::string HeaderName;
  std::string HeaderValue;
};
// Prefix is the one field left out when empty. A default rule still writes the remaining strings
// as "", "passQuerystring" as false and the three header lists as null, so unset options are
// visible in the JSON.
struct MirrorConfigurationRule {
  std::string Prefix;
  std::string SourceUrl;
  bool PassQueryString = false;
  std::string Mode;
  std::string StorageClass;
  // The three header lists are independent of each other: leaving one null while filling another
  // is a valid state of the record, and nothing here checks for a name that is both passed and
  // ignored.
  Nullable<std::string> PassHeaders;
  Nullable<std::string> IgnoreHeaders;
  Nullable<HeaderPair> CustomHeaders;
  std::string BackSourceUrl;
  std::string Resource;
  std::string Suffix;
  std::string FixedKey;
  std::string PrefixReplace;
  std::string Version;
};
// Sent, and returned by the read.
struct PutBucketMirrorArgs {
  Nullable<MirrorConfigurationRule> BucketMirroringConfiguration;
};
template <class V>
void Visit(V& v, HeaderPair& r) {
  v("headerName", r.HeaderName);
  v("headerValue", r.HeaderValue);
}
template <class V>
void Visit(V& v, MirrorConfigurationRule& r) {
  v("prefix", r.Prefix, kOmit);
  v("sourceUrl", r.SourceUrl);
  // The key has a lower-case s in "string", unlike the field name. Renaming the field is harmless,
  // but the literal must stay as it is to match the wire format.
  v("passQuerystring", r.PassQueryString);
  v("mode", r.Mode);
  v("storageClass", r.StorageClass);
  v("passHeaders", r.PassHeaders);
  v("ignoreHeaders", r.IgnoreHeaders);
  v("customHeaders", r.CustomHeaders);
  v("backSourceUrl", r.BackSourceUrl);
  v("resource", r.Resource);
  v("suffix", r.Suffix);
  v("fixedKey", r.FixedKey);
  v("prefixReplace", r.PrefixReplace);
  v("version", r.Version);
}
template <class V>
void Visit(V& v, PutBucketMirrorArgs& r) {
  v("bucketMirroringConfiguration", r.BucketMirroringConfiguration);
}

// --- Tags: written and read under different keys ---

struct Tag {
  std::string TagKey;
  std::string TagValue;
};
// Despite the similar shape, this can't be filled by assigning the result of GetBucketTag: the
// element types differ. To change one tag, copy TagKey and TagValue pair by pair into Tag records
// first.
struct PutBucketTagArgs {
  Nullable<Tag> Tags;
};
// Has the same fields as Tag but is a separate type, because Visit is chosen by type and the read
// uses "tag_key" and "tag_value" where the write uses "tagKey" and "tagValue".
struct BucketTag {
  std::string TagKey;
  std::string TagValue;
};
struct GetBucketTagResult {
  Nullable<BucketTag> Tags;
};
template <class V>
void Visit(V& v, Tag& r) {
  v("tagKey", r.TagKey);
  v("tagValue", r.TagValue);
}
template <class V>
void Visit(V& v, PutBucketTagArgs& r) {
  v("tags", r.Tags);
}
template <class V>
void Visit(V& v, BucketTag& r) {
  v("tag_key", r.TagKey);
  v("tag_value", r.TagValue);
}
template <class V>
void Visit(V& v, GetBucketTagResult& r) {
  // The read's list sits under the singular "tag", whereas the write uses "tags". Merging the two
  // result and argument records would lose one of the spellings.
  v("tag", r.Tags);
}

// --- Inventory ---

struct InventoryDestination {
  std::string TargetBucket;
  std::string TargetPrefix;
  std::string Format;
};
// Used alone as the body of a write and as the element of the list result. Destination is held by
// value, so it is written even when nothing in it was set.
struct BucketInventoryRule {
  std::string Id;
  std::string Status;
  Nullable<std::string> Resource;
  std::string Schedule;
  InventoryDestination Destination;
  // Zero means no date was given, and its key is then left out. The type has no range check, so an
  // out-of-range day is encoded as it stands.
  int64_t MonthlyDate = 0;
  std::string IncObjectVersions;
};
// The rule alone is the JSON; this wrapper is never written.
struct PutBucketInventoryArgs {
  // Pass this member, not the wrapper, when encoding: Visit is defined for the rule and there is
  // none here for the wrapper.
  BucketInventoryRule Rule;
};
struct ListBucketInventoryResult {
  Nullable<BucketInventoryRule> RuleList;
};
template <class V>
void Visit(V& v, InventoryDestination& r) {
  v("targetBucket", r.TargetBucket);
  v("targetPrefix", r.TargetPrefix, kOmit);
  v("format", r.Format);
}
template <class V>
void Visit(V& v, BucketInventoryRule& r) {
  v("id", r.Id);
  v("status", r.Status);
  v("resource", r.Resource);
  v("schedule", r.Schedule);
  v("destination", r.Destination);
  v("monthlyDate", r.MonthlyDate, kOmit);
  // The JSON key spells out "included" where the field is shortened, so a search for the wire name
  // doesn't lead to the field directly.
  v("includedObjectVersions", r.IncObjectVersions, kOmit);
}
template <class V>
void Visit(V& v, ListBucketInventoryResult& r) {
  v("inventoryRuleList", r.RuleList);
}

// --- Object lock ---

struct InitBucketObjectLockArgs {
  int64_t RetentionDays = 0;
};
// Returned by the read alone. The writes have their own small records: one sets the retention days
// and another carries the value for an extension.
struct BucketObjectLockResult {
  std::string LockStatus;
  int64_t CreateDate = 0;
  int64_t ExpirationDate = 0;
  int64_t RetentionDays = 0;
};
struct ExtendBucketObjectLockArgs {
  int64_t ExtendRetentionDays = 0;
};
template <class V>
void Visit(V& v, InitBucketObjectLockArgs& r) {
  // Written with a capital R, while the read result uses "retentionDays" for its own field. The
  // two literals can't be shared between the Visit functions.
  v("RetentionDays", r.RetentionDays);
}
template <class V>
void Visit(V& v, BucketObjectLockResult& r) {
  v("lockStatus", r.LockStatus);
  v("createDate", r.CreateDate);
  v("expirationDate", r.ExpirationDate);
  v("retentionDays", r.RetentionDays);
}
template <class V>
void Visit(V& v, ExtendBucketObjectLockArgs& r) {
  v("extendRetentionDays", r.ExtendRetentionDays);
}

// Compact JSON of a record in its keys and field order, with "<", ">" and
// "&" escaped; an absent record is the text null.
template <typename T>
base::Result<std::string> MarshalRecord(const T* record) {
  return nimbra::Marshal(record ? util::Encode(*record)
                                : base::OrderedJson(nullptr));
}

// --- Operations ---
// Each takes the client, the bucket, its own arguments, the per-call
// context (absent: the default one) and call options.

using BodyPtr = std::shared_ptr<nimbra::Body>;
using Options = std::vector<Option>;

// A canned ACL and a body together fail; a canned ACL other than "private",
// "public-read" and "public-read-write" is not sent.
base::Status PutBucketAcl(nimbra::Client& cli, const std::string& bucket,
                          const std::string& cannedAcl, BodyPtr aclBody,
                          const StovikContext* ctx, const Options& options);
// The result holds either the record or an error, so check it before using the value. The reads
// below return in the same way.
base::Result<GetBucketAclResult> GetBucketAcl(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options);

// "logging config is nil" without a body.
base::Status PutBucketLogging(nimbra::Client& cli, const std::string& bucket,
                              BodyPtr body, const StovikContext* ctx,
                              const Options& options);
// The logging write takes a ready body and this read returns a typed record. Building the next
// body from it means copying the target fields into PutBucketLoggingArgs, which has no Status.
base::Result<GetBucketLoggingResult> GetBucketLogging(nimbra::Client& cli,
                                                      const std::string& bucket,
                                                      const StovikContext* ctx,
                                                      const Options& options);
base::Status DeleteBucketLogging(nimbra::Client& cli, const std::string& bucket,
                                 const StovikContext* ctx,
                                 const Options& options);

// "lifecycle config is nil" without a body.
base::Status PutBucketLifecycle(nimbra::Client& cli, const std::string& bucket,
                                BodyPtr body, const StovikContext* ctx,
                                const Options& options);
// The rules come back as an optional list, so a successful read may still hold no vector; check
// Rule before looping over it.
base::Result<GetBucketLifecycleResult> GetBucketLifecycle(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketLifecycle(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const StovikContext* ctx,
                                   const Options& options);

// The bucket and the storage class are neighbouring strings, so swapping them compiles without
// complaint.
base::Status PutBucketStorageclass(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const std::string& storageClass,
                                   const StovikContext* ctx,
                                   const Options& options);
base::Result<std::string> GetBucketStorageclass(nimbra::Client& cli,
                                                const std::string& bucket,
                                                const StovikContext* ctx,
                                                const Options& options);

// The rule id is sent only when not empty.
base::Status PutBucketReplication(nimbra::Client& cli,
                                  const std::string& bucket, BodyPtr body,
                                  const std::string& ruleId,
                                  const StovikContext* ctx,
                                  const Options& options);
// Returns one rule, chosen by ruleId; ListBucketReplication returns the whole set. The record has
// the same type as the write's, so CreateTime and DestRegion travel along if it is encoded again
// unchanged.
base::Result<GetBucketReplicationResult> GetBucketReplication(
    nimbra::Client& cli, const std::string& bucket, const std::string& ruleId,
    const StovikContext* ctx, const Options& options);
// Sent straight to the configured endpoint in path style: no bucket-name
// check, no backup endpoint, no second API version.
base::Result<ListBucketReplicationResult> ListBucketReplication(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
// Bucket and rule id are both strings, so the compiler won't catch them in the wrong order in this
// delete.
base::Status DeleteBucketReplication(nimbra::Client& cli,
                                     const std::string& bucket,
                                     const std::string& ruleId,
                                     const StovikContext* ctx,
                                     const Options& options);
// Reports on a single rule's progress, whereas the rule's own settings come from
// GetBucketReplication with the same id.
base::Result<GetBucketReplicationProgressResult> GetBucketReplicationProgress(
    nimbra::Client& cli, const std::string& bucket, const std::string& ruleId,
    const StovikContext* ctx, const Options& options);

// The algorithm is passed as a bare string, with no list of allowed names in this header. Its
// place right after the bucket makes a swapped call compile.
base::Status PutBucketEncryption(nimbra::Client& cli, const std::string& bucket,
                                 const std::string& algorithm,
                                 const StovikContext* ctx,
                                 const Options& options);
base::Result<std::string> GetBucketEncryption(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options);
base::Status DeleteBucketEncryption(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const StovikContext* ctx,
                                    const Options& options);

// Takes a body rather than a record, so the caller encodes PutBucketStaticWebsiteArgs first, for
// instance with MarshalRecord, and handles a failure of that step before calling.
base::Status PutBucketStaticWebsite(nimbra::Client& cli,
                                    const std::string& bucket, BodyPtr body,
                                    const StovikContext* ctx,
                                    const Options& options);
base::Result<GetBucketStaticWebsiteResult> GetBucketStaticWebsite(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketStaticWebsite(nimbra::Client& cli,
                                       const std::string& bucket,
                                       const StovikContext* ctx,
                                       const Options& options);

base::Status PutBucketCors(nimbra::Client& cli, const std::string& bucket,
                           BodyPtr body, const StovikContext* ctx,
                           const Options& options);
base::Result<GetBucketCorsResult> GetBucketCors(nimbra::Client& cli,
                                                const std::string& bucket,
                                                const StovikContext* ctx,
                                                const Options& options);
base::Status DeleteBucketCors(nimbra::Client& cli, const std::string& bucket,
                              const StovikContext* ctx, const Options& options);

// Context before the bucket, and no options. "the resource to set copyright
// protection is empty" for no resources.
base::Status PutBucketCopyrightProtection(
    nimbra::Client& cli, const StovikContext* ctx, const std::string& bucket,
    const std::vector<std::string>& resources);
// Bucket and context are back in the usual order here, unlike in the put. The resource list is
// returned without its record.
base::Result<std::vector<std::string>> GetBucketCopyrightProtection(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketCopyrightProtection(nimbra::Client& cli,
                                             const std::string& bucket,
                                             const StovikContext* ctx,
                                             const Options& options);

// Takes the record by value, so the argument can't be absent as it can in the writes that take a
// pointer.
base::Status PutBucketTrash(nimbra::Client& cli, const std::string& bucket,
                            PutBucketTrashReq trash, const StovikContext* ctx,
                            const Options& options);
base::Result<GetBucketTrashResult> GetBucketTrash(nimbra::Client& cli,
                                                  const std::string& bucket,
                                                  const StovikContext* ctx,
                                                  const Options& options);
base::Status DeleteBucketTrash(nimbra::Client& cli, const std::string& bucket,
                               const StovikContext* ctx,
                               const Options& options);

// The record can't be null, but its Notifications list can be unset, which encodes as
// {"notifications":null}. That is a different body from the bare null of the pointer-taking
// writes.
base::Status PutBucketNotification(nimbra::Client& cli,
                                   const std::string& bucket,
                                   PutBucketNotificationReq notification,
                                   const StovikContext* ctx,
                                   const Options& options);
base::Result<PutBucketNotificationReq> GetBucketNotification(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketNotification(nimbra::Client& cli,
                                      const std::string& bucket,
                                      const StovikContext* ctx,
                                      const Options& options);

// These writes send an absent record as the body null.
base::Status PutBucketMirror(nimbra::Client& cli, const std::string& bucket,
                             const PutBucketMirrorArgs* mirror,
                             const StovikContext* ctx, const Options& options);
base::Result<PutBucketMirrorArgs> GetBucketMirror(nimbra::Client& cli,
                                                  const std::string& bucket,
                                                  const StovikContext* ctx,
                                                  const Options& options);
base::Status DeleteBucketMirror(nimbra::Client& cli, const std::string& bucket,
                                const StovikContext* ctx,
                                const Options& options);

// Three inputs give three bodies: a null pointer gives null, a record without a list gives
// {"tags":null}, and a record with an empty list gives {"tags":[]}.
base::Status PutBucketTag(nimbra::Client& cli, const std::string& bucket,
                          const PutBucketTagArgs* tags,
                          const StovikContext* ctx, const Options& options);
base::Result<GetBucketTagResult> GetBucketTag(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options);
base::Status DeleteBucketTag(nimbra::Client& cli, const std::string& bucket,
                             const StovikContext* ctx, const Options& options);

// Versioning has a write and a read here but no delete, so another state is requested by writing a
// different Status.
base::Status PutBucketVersioning(nimbra::Client& cli, const std::string& bucket,
                                 const BucketVersioningArgs* versioning,
                                 const StovikContext* ctx,
                                 const Options& options);
base::Result<BucketVersioningArgs> GetBucketVersioning(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);

// The rule's id is the "id" parameter and the rule alone the body.
base::Status PutBucketInventory(nimbra::Client& cli, const std::string& bucket,
                                const PutBucketInventoryArgs& inventory,
                                const StovikContext* ctx,
                                const Options& options);
// "id" is sent even when empty.
base::Result<PutBucketInventoryArgs> GetBucketInventory(
    nimbra::Client& cli, const std::string& bucket, const std::string& id,
    const StovikContext* ctx, const Options& options);
// Lists whole rules, each with its Id, which can then be used for the read or delete of one rule.
base::Result<ListBucketInventoryResult> ListBucketInventory(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketInventory(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const std::string& id,
                                   const StovikContext* ctx,
                                   const Options& options);

// A null pointer and a zero-filled record are different requests: the first sends null, the second
// sends both limits as 0. DeleteBucketQuota is the separate call for removing the setting.
base::Status PutBucketQuota(nimbra::Client& cli, const std::string& bucket,
                            const BucketQuotaArgs* quota,
                            const StovikContext* ctx, const Options& options);
base::Result<BucketQuotaArgs> GetBucketQuota(nimbra::Client& cli,
                                             const std::string& bucket,
                                             const StovikContext* ctx,
                                             const Options& options);
base::Status DeleteBucketQuota(nimbra::Client& cli, const std::string& bucket,
                               const StovikContext* ctx,
                               const Options& options);

base::Status PutBucketRequestPayment(nimbra::Client& cli,
                                     const std::string& bucket,
                                     const RequestPaymentArgs* payment,
                                     const StovikContext* ctx,
                                     const Options& options);
// Returns the same type as the write takes, so a value that was read can be passed back by address
// without conversion.
base::Result<RequestPaymentArgs> GetBucketRequestPayment(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);

base::Status InitBucketObjectLock(nimbra::Client& cli,
                                  const std::string& bucket,
                                  const InitBucketObjectLockArgs* lock,
                                  const StovikContext* ctx,
                                  const Options& options);
base::Result<BucketObjectLockResult> GetBucketObjectLock(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options);
base::Status DeleteBucketObjectLock(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const StovikContext* ctx,
                                    const Options& options);
// Takes no record, unlike the init and extend calls around it, so there are no retention days to
// pass at this step.
base::Status CompleteBucketObjectLock(nimbra::Client& cli,
                                      const std::string& bucket,
                                      const StovikContext* ctx,
                                      const Options& options);
// The record has its own field and key for the days, "extendRetentionDays", so the record used for
// the init call can't be reused here. A null pointer still compiles and means an absent record.
base::Status ExtendBucketObjectLock(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const ExtendBucketObjectLockArgs* extend,
                                    const StovikContext* ctx,
                                    const Options& options);

}  // namespace cloudsdk::services::stovik::api
