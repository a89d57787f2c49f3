// A test double of the object storage on loopback. It speaks what the SDK's
// object-storage layer sends: path-style and virtual-host-style addressing,
// the V1 signature checked with an account's keys (and, for temporary keys,
// the security token), puts with Content-Md5 checks and the CRC-64 answer
// header, appends, browser-form posts with a signed policy, copies, fetches,
// symbolic links, object reads (ranges, response-header overrides, HEAD),
// preflights, select, deletes one by one and in bulk, ACLs, restores and
// tags; buckets (list, probe, create, delete, region, object listings with
// markers), bucket settings (each sub-resource kept as the JSON written and
// read back; tags read under their other keys; replication and inventory
// rules by id; the object lock's states), the account quota and multipart
// uploads (start, parts with Content-Md5, CRC-32 and CRC-64 checks, part
// copies of byte ranges, completion with the whole object's CRC-32, abort,
// listings). It records
// every request and can be scripted to fail the next requests, or the
// uploads of one part number.
//
//   FakeStorage store;
//   store.AddAccount("AK", "SK");
//   ... client with endpoint store.Endpoint() ...
//   EXPECT_EQ(store.Object("bucket", "key")->data, "...");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::storage {

struct StoredObject {
  std::string data;
  std::string content_type;
  std::string etag;   // a hex tag of the content, no quotes
  std::string crc64;  // decimal, when known
  std::map<std::string, std::string> user_meta;  // lower-case keys
  std::map<std::string, std::string> headers;    // other x-nimbra- headers
  bool appendable = false;
  std::string symlink_target;  // set for a symbolic link
  std::string symlink_bucket;  // the target's bucket when another one
  std::string acl;             // the JSON of the last ACL body put
  std::map<std::string, std::string> tags;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string host;    // the Host header
  std::string bucket;
  std::string key;
  bool virtual_host = false;
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // left out above 64 KiB
  size_t body_size = 0;
  bool signed_ok = false;    // signed by a known account, token matching
  std::string sign_problem;  // why not; empty for anonymous requests
  bool anonymous = false;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

enum class Fault {
  kNone,
  kStatus500,  // 500 with a JSON error
  kStatus503,  // 503 with an empty body
  kStatus403,  // 403 AccessDenied
  kStatus400Http400,
  kHangUp,         // close without answering
  kShortBody,      // a 200 head announcing more body than is sent
  kGarbage,        // bytes that are not HTTP, then close
  kTruncatedJson,  // a 200 with a JSON body cut in the middle
};

class FakeStorage {
 public:
  // `domain` is the storage domain of virtual-host names
  // (<bucket>.<region>.<domain>).
  explicit FakeStorage(std::string domain = "stovik.invalid");
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  uint16_t Port() const;
  std::string Endpoint() const;  // "http://127.0.0.1:<port>"

  void AddAccount(std::string ak, std::string sk);
  void AddTemporaryAccount(std::string ak, std::string sk, std::string token);
  // Anonymous reads and writes of a bucket.
  void SetPublic(std::string bucket);

  // Headers of the answer to a preflight (OPTIONS).
  void SetPreflightAnswer(std::vector<std::pair<std::string, std::string>> h);

  // The next requests get these faults, one each in order.
  void Script(std::vector<Fault> faults);

  // The next `times` uploads of part `part_number` fail with status 500.
  void FailPart(int part_number, int times);
  // Uploads of part `part_number` are answered with a wrong CRC-64.
  void CorruptPartCrc64(int part_number);
  // Open multipart uploads (started, neither completed nor aborted).
  size_t OpenUploads() const;
  void AddBucket(std::string bucket);

  std::optional<StoredObject> Object(const std::string& bucket,
                                     const std::string& key) const;
  void Put(const std::string& bucket, const std::string& key, std::string data);
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support::storage
