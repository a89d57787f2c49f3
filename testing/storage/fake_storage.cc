/*
 * Acts as an object storage service on loopback that keeps objects, buckets, multipart uploads and
 * settings in memory and records the requests it gets. The server hands each request to
 * Impl::Serve, which parses it, checks its signature and logs it, then plays a scripted fault or
 * calls Answer. Answer refuses unauthorized requests and offers the others to its handlers in a
 * fixed order; a handler that returns true has already replied. mu guards the store, which tests
 * also reach through the FakeStorage methods, and answer_mu lets one request be answered at a
 * time.
 */
#include "testing/storage/fake_storage.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "cloudsdk/testutil/loopback_server.h"
#include "cloudsdk/util/crc64.h"
#include "cloudsdk/util/util.h"
#include "testing/logservice/fake_log_service.h"

namespace testing_support::storage {

using cloudsdk::testutil::Conn;
using cloudsdk::testutil::HeaderList;
using cloudsdk::testutil::ReceivedRequest;
using nlohmann::json;

namespace {

// The largest body kept with a recorded request: 65536 bytes are stored in Request::body, while
// 65537 leave it empty and only body_size tells the length.
constexpr size_t kKeptBody = 64 << 10;

// The entity tag: the CRC-64 in hex (cheap for the large bodies of the
// benchmarks; any stable tag of the content serves).
std::string EntityTag(std::string_view data) {
  return fmt::format("{:016x}", cloudsdk::util::Crc64(data));
}

// Input that EVP_DecodeBlock rejects, such as a length that is no multiple of 4, gives "", the
// same as empty input.
std::string Base64Decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          int(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" returns 3, of which 2 are padding, so the
  // single byte "M" remains.
  size_t pad = 0;
  if (in.ends_with("=="))
    pad = 2;
  else if (in.ends_with("="))
    pad = 1;
  out.resize(size_t(n) - pad);
  return out;
}

std::string ErrorBody(std::string_view code, std::string_view message,
                      std::string_view request_id) {
  return json{{"code", code}, {"message", message}, {"requestId", request_id}}
      .dump();
}

// Multipart form parts: name -> value.
std::map<std::string, std::string> ParseForm(std::string_view body,
                                             std::string_view boundary) {
  std::map<std::string, std::string> parts;
  std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    // The last delimiter is followed by "--" instead of a line break and ends the walk.
    if (body.substr(pos, 2) == "--") break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the value while
    // line breaks of the value itself survive. A part with no delimiter after it is dropped.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) break;
    std::string_view value = body.substr(head_end + 4, next - head_end - 4);
    // The first match counts: name="file"; filename="a.zip" gives "file", although filename="
    // contains the same pattern. A part without a name is skipped, and a repeated name keeps the
    // last value.
    size_t n = head.find("name=\"");
    if (n != std::string_view::npos) {
      size_t e = head.find('"', n + 6);
      parts[std::string(head.substr(n + 6, e - n - 6))] = std::string(value);
    }
    // Steps over the CRLF so that pos stands on the delimiter, as the top of the loop expects.
    pos = next + 2;
  }
  return parts;
}

}  // namespace

// The first match wins, compared without regard to case. A missing header and an empty one both
// give ""; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return true;
  return false;
}

// The server's callback works on the other members, so they have to be declared before it and thus
// exist when it is constructed.
struct FakeStorage::Impl {
  explicit Impl(std::string domain)
      : domain(std::move(domain)),
        server([this](ReceivedRequest& r, Conn& c) { Serve(r, c); }) {
    server.KeepBodiesUpTo(0);  // this double records its own view
  }

  // An empty token marks a permanent key, for which Check ignores the security token header.
  struct Account {
    std::string sk;
    std::string token;  // temporary keys only
  };

  void Serve(ReceivedRequest& raw, Conn& conn);
  Request Parse(ReceivedRequest& raw) const;
  void Check(const ReceivedRequest& raw, Request& req) const;
  void Answer(Request& req, std::string& body, Conn& conn);
  void Reply(Conn& conn, int status, std::string_view body,
             HeaderList headers = {});
  // Reads request_id, as Reply does, so it may run only while Serve holds answer_mu.
  void Error(Conn& conn, int status, std::string_view code,
             std::string_view message) {
    Reply(conn, status, ErrorBody(code, message, request_id));
  }
  HeaderList ObjectHeaders(const StoredObject& o) const;
  void PutObject(Request& req, std::string& body, Conn& conn);
  void CopyObject(Request& req, Conn& conn);
  void AppendObject(Request& req, std::string& body, Conn& conn);
  void PostForm(Request& req, std::string& body, Conn& conn);
  // Sub-resources and the operations beside put and read; false when the
  // request is none of them.
  bool Manage(Request& req, std::string& body, Conn& conn);
  // Service-level and bucket-level requests; false when none of them.
  bool Service(Request& req, std::string& body, Conn& conn);
  bool Bucket(Request& req, std::string& body, Conn& conn);
  // Bucket settings (sub-resources); false when the request is none.
  bool Setting(Request& req, std::string& body, Conn& conn);
  bool Multipart(Request& req, std::string& body, Conn& conn);
  void ListObjects(Request& req, Conn& conn);

  // The etag is kept without quotes, and a completion request has to name exactly this text for
  // the part.
  struct Part {
    std::string data;
    std::string etag;
  };
  // What the starting request said about the object is held here until completion, when the
  // content type and headers move on to the stored object.
  struct Upload {
    std::string bucket;
    std::string key;
    std::string content_type;
    std::map<std::string, std::string> headers;
    // Ordered by part number, which the paging of the part list relies on.
    std::map<int, Part> parts;
    int serial = 0;
  };
  std::map<std::string, Upload> uploads;       // by upload id
  std::map<std::string, std::string> buckets;  // name -> creation date
  std::map<int, int> failing_parts;            // part number -> failures left
  std::set<int> corrupt_crc_parts;
  std::string quota = "{}";
  // Bucket settings as JSON: (bucket, sub-resource) -> value, and for the
  // rules kept by id (replication, inventory) the id after a "/".
  std::map<std::pair<std::string, std::string>, json> settings;

  std::string domain;
  mutable std::mutex mu;
  std::map<std::string, Account> accounts;
  std::set<std::string> public_buckets;
  // Shared, so that reading a large object copies nothing.
  std::map<std::pair<std::string, std::string>,
           std::shared_ptr<const StoredObject>>
      objects;
  // One entry is taken from the front for each request; an empty script means normal answers.
  std::deque<Fault> script;
  HeaderList preflight;
  std::vector<Request> requests;
  int serial = 0;
  std::string request_id;  // of the request being answered (one at a time)
  // Held for a whole answer and taken before mu. The public methods take mu alone, so a test can
  // look at the store between the steps of an answer.
  std::mutex answer_mu;
  cloudsdk::testutil::LoopbackServer server;  // last: stops first
};

// Accepts a bucket either as the first host label or as the first path segment. The target is
// recorded as sent, while key and query are decoded.
Request FakeStorage::Impl::Parse(ReceivedRequest& raw) const {
  Request req;
  req.method = raw.method;
  req.target = raw.target;
  req.headers = raw.headers;
  req.host = raw.Header("Host");
  req.body_size = raw.body.size();
  if (raw.body.size() <= kKeptBody) req.body = raw.body;
  std::string_view target = raw.target;
  size_t q = target.find('?');
  // The query is cut off before decoding, so a question mark encoded as %3F stays part of the key.
  std::string path = logservice::PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) {
    for (const std::string& item : base::Split(target.substr(q + 1), "&")) {
      if (item.empty()) continue;
      // Splits at the first "=" and before decoding, so a value may itself contain "=". A bare
      // name such as "uploads" is stored with an empty value and found through contains().
      size_t eq = item.find('=');
      req.query[logservice::PercentDecode(item.substr(0, eq))] =
          eq == std::string::npos
              ? ""
              : logservice::PercentDecode(item.substr(eq + 1));
    }
  }
  std::string_view host = req.host;
  host = host.substr(0, host.find(':'));
  auto labels = base::Split(host, ".");
  // With the domain "example.test", the host "pics.bj.example.test" gives the bucket "pics" and
  // leaves the whole path to the key. A numeric IPv4 host has four labels too, but its last two do
  // not match the domain, so it is read in path style.
  if (labels.size() == 4 && labels[2] + "." + labels[3] == domain) {
    req.virtual_host = true;
    req.bucket = labels[0];
    req.key = path.size() > 1 ? path.substr(1) : "";
  } else {
    std::string_view p = path;
    if (p.starts_with('/')) p.remove_prefix(1);
    size_t slash = p.find('/');
    // "/pics/a/b.txt" gives the bucket "pics" and the key "a/b.txt". "/pics" leaves the key empty,
    // which makes it a bucket request, and "/" leaves both empty, which makes it a service
    // request.
    req.bucket = std::string(p.substr(0, slash));
    if (slash != std::string_view::npos)
      req.key = std::string(p.substr(slash + 1));
  }
  return req;
}

// Leaves one of three outcomes in req: anonymous, a sign_problem, or signed_ok. The caller must
// hold mu, because accounts is read here.
void FakeStorage::Impl::Check(const ReceivedRequest& raw, Request& req) const {
  std::string auth = raw.Header("Authorization");
  if (auth.empty()) {
    req.anonymous = true;
    return;
  }
  // The header's fields are separated by slashes; the second is the access key id and the fifth
  // the list of signed header names.
  auto parts = base::Split(auth, "/");
  std::string ak = parts.size() > 1 ? parts[1] : "";
  auto it = accounts.find(ak);
  if (it == accounts.end()) {
    req.sign_problem = "unknown access key id";
    return;
  }
  logservice::Received r;
  r.method = raw.method;
  r.target = raw.target;
  size_t q = raw.target.find('?');
  r.path = raw.target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : raw.target.substr(q + 1);
  // The service reads only the headers the client lists as signed; an empty
  // body's "Content-Length: 0", which HTTP clients add on their own to a
  // PUT or POST, is not one of them.
  std::string names = parts.size() > 4 ? parts[4] : "";
  // The added semicolons let only whole names match, also at either end of the list:
  // "host;content-length" is searched as ";host;content-length;".
  bool length_signed =
      (";" + names + ";").find(";content-length;") != std::string::npos;
  for (const auto& h : raw.headers) {
    if (!length_signed && base::EqualFold(h.first, "Content-Length") &&
        h.second == "0")
      continue;
    r.headers.push_back(h);
  }
  auto check = logservice::VerifyV1(r, ak, it->second.sk);
  if (!check.ok) {
    req.sign_problem = check.problem;
    return;
  }
  // Reached only with a good signature, so a request wrong in both ways reports the signature
  // problem.
  if (!it->second.token.empty() &&
      raw.Header("x-nimbra-security-token") != it->second.token) {
    req.sign_problem = "security token does not match the key";
    return;
  }
  req.signed_ok = true;
}

// Adds the id of the current request and labels a body that begins like a JSON object or array as
// JSON. Error answers come through here too; only the raw scripted faults bypass it.
void FakeStorage::Impl::Reply(Conn& conn, int status, std::string_view body,
                              HeaderList headers) {
  headers.emplace_back("x-nimbra-request-id", request_id);
  if (!body.empty() && (body.front() == '{' || body.front() == '['))
    headers.emplace_back("Content-Type", "application/json");
  conn.Reply(status, body, headers);
}

// An object without a stored CRC-64, such as one placed by Put(), has it computed from its data on
// each call.
HeaderList FakeStorage::Impl::ObjectHeaders(const StoredObject& o) const {
  HeaderList h = {
      {"Etag", "\"" + o.etag + "\""},
      {"x-nimbra-content-crc64ecma",
       o.crc64.empty() ? std::to_string(cloudsdk::util::Crc64(o.data))
                       : o.crc64},
  };
  if (!o.content_type.empty()) h.emplace_back("Content-Type", o.content_type);
  for (const auto& [k, v] : o.user_meta)
    h.emplace_back("x-nimbra-meta-" + k, v);
  for (const auto& [k, v] : o.headers) h.emplace_back(k, v);
  return h;
}

void FakeStorage::Impl::Serve(ReceivedRequest& raw, Conn& conn) {
  // One answer at a time keeps the store simple; loopback clients are few.
  std::lock_guard answer(answer_mu);
  Request req = Parse(raw);
  Fault fault = Fault::kNone;
  {
    // Logging, numbering and taking the fault happen under one lock and before any answer, so a
    // request that is then failed or cut off still shows in Requests().
    std::lock_guard lock(mu);
    // Has to come before the copy into requests, so that the recorded request carries the outcome
    // of the signature check.
    Check(raw, req);
    requests.push_back(req);
    request_id = "req-" + std::to_string(++serial);
    // Each request uses up one fault: a script of kStatus500 and kNone fails the first request and
    // lets the second through.
    if (!script.empty()) {
      fault = script.front();
      script.pop_front();
    }
  }
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kStatus500:
      return Error(conn, 500, "InternalError", "scripted failure");
    case Fault::kStatus503:
      return Reply(conn, 503, "");
    case Fault::kStatus403:
      return Error(conn, 403, "AccessDenied", "scripted refusal");
    case Fault::kStatus400Http400:
      return Error(conn, 400, "Http400", "scripted bad request");
    case Fault::kHangUp:
      conn.Close();
      return;
    // Promises 100 bytes, sends 5 and closes, so the client meets the end of the connection inside
    // the body.
    case Fault::kShortBody:
      conn.Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
      conn.Close();
      return;
    case Fault::kGarbage:
      conn.Raw("this is not HTTP\r\n\r\n");
      conn.Close();
      return;
    // The status reports success; the damage shows only when the client parses the body.
    case Fault::kTruncatedJson:
      return Reply(conn, 200, "{\"lastModified\":\"20", {});
  }
  Answer(req, raw.body, conn);
}

void FakeStorage::Impl::Answer(Request& req, std::string& body, Conn& conn) {
  // A form upload carries its key id and signature in form fields, so it passes by the check below
  // and PostForm does its own.
  bool form_post =
      req.method == "POST" && req.key.empty() &&
      req.Header("Content-Type").starts_with("multipart/form-data");
  if (!form_post) {
    std::lock_guard lock(mu);
    bool open = public_buckets.contains(req.bucket);
    // Without a valid signature only a request with no Authorization header at all gets through,
    // and only to a public bucket. A wrong signature is refused there too.
    if (!req.signed_ok && !(req.anonymous && open)) {
      std::string why = req.anonymous ? "anonymous access to a private bucket"
                                      : "signature: " + req.sign_problem;
      return Error(conn, 403, "AccessDenied", why);
    }
  }
  // The order of the handlers decides which one sees a request that would fit several. Each
  // returns false to pass it on.
  if (Service(req, body, conn)) return;
  if (req.bucket.empty())
    return Error(conn, 400, "InvalidBucketName", "no bucket");
  // A POST without a key, such as a form upload or a deletion of many objects, is normally passed
  // on from here to the handlers below.
  if (Bucket(req, body, conn)) return;
  // Must come before the plain PUT and GET below; a part sent with an uploadId would otherwise be
  // stored as the object itself.
  if (Multipart(req, body, conn)) return;
  if (form_post) return PostForm(req, body, conn);
  // Must come before the plain GET below, which would answer a request for an object's ACL, tags
  // or link target with its data.
  if (Manage(req, body, conn)) return;
  // A link is stored as an object without data whose tag is made from the target name. A plain GET
  // of it returns that empty data and does not follow the link.
  if (req.method == "PUT" && req.query.contains("symlink")) {
    StoredObject link;
    link.symlink_target = req.Header("x-nimbra-symlink-target");
    link.symlink_bucket = req.Header("x-nimbra-symlink-bucket");
    link.etag = EntityTag(link.symlink_target);
    {
      std::lock_guard lock(mu);
      objects[{req.bucket, req.key}] =
          std::make_shared<StoredObject>(std::move(link));
    }
    return Reply(conn, 200, "");
  }
  // Tested before the plain PUT, which would store the body of the copy request in place of the
  // source's data.
  if (req.method == "PUT" && req.HasHeader("x-nimbra-copy-source"))
    return CopyObject(req, conn);
  if (req.method == "PUT") return PutObject(req, body, conn);
  if (req.method == "POST" && req.query.contains("append"))
    return AppendObject(req, body, conn);
  // Nothing is downloaded. The object appears at once with a text naming the source as its
  // content, and the job id reuses this request's serial.
  if (req.method == "POST" && req.query.contains("fetch")) {
    std::string source = req.Header("x-nimbra-fetch-source");
    StoredObject o;
    o.data = "fetched from " + source;
    o.etag = EntityTag(o.data);
    int job = 0;
    {
      std::lock_guard lock(mu);
      objects[{req.bucket, req.key}] =
          std::make_shared<StoredObject>(std::move(o));
      job = serial;
    }
    return Reply(conn, 200,
                 json{{"jobId", "job-" + std::to_string(job)}}.dump());
  }
  if (req.method == "GET" || req.method == "HEAD") {
    // Only the pointer is taken under the lock. Stored objects are replaced and not edited, so
    // this one can be read and sent afterwards even if Put() changes the key meanwhile.
    std::shared_ptr<const StoredObject> o;
    {
      std::lock_guard lock(mu);
      auto it = objects.find({req.bucket, req.key});
      if (it != objects.end()) o = it->second;
    }
    if (!o) return Error(conn, 404, "NoSuchKey", "no such object");
    HeaderList h = ObjectHeaders(*o);
    // responseContentType takes the place of the stored type, while another response parameter
    // adds a header named by the rest of its name: responseExpires sets "Expires".
    for (const auto& [k, v] : req.query) {
      if (k == "responseContentType") {
        std::erase_if(h,
                      [](const auto& p) { return p.first == "Content-Type"; });
        h.emplace_back("Content-Type", v);
      } else if (k.starts_with("response")) {
        h.emplace_back(k.substr(8), v);
      }
    }
    // The answer has no body, so the object's size has to be stated by hand.
    if (req.method == "HEAD") {
      h.emplace_back("Content-Length", std::to_string(o->data.size()));
      return Reply(conn, 200, "", h);
    }
    std::string range = req.Header("Range");
    // For an object of 10 bytes, "bytes=4-" returns bytes 4 to 9, "bytes=4-100" is cut to the same
    // 6 bytes, and "bytes=10-" gets 416. An empty object refuses each first offset before `last`,
    // which has wrapped around there, is used.
    if (range.starts_with("bytes=")) {
      std::string spec = range.substr(6);
      size_t dash = spec.find('-');
      size_t first = std::stoull(spec.substr(0, dash));
      size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1))
                                           : o->data.size() - 1;
      if (first >= o->data.size())
        return Error(conn, 416, "InvalidRange", "range outside the object");
      last = std::min(last, o->data.size() - 1);
      h.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last,
                                                  o->data.size()));
      return Reply(conn, 206, o->data.substr(first, last - first + 1), h);
    }
    return Reply(conn, 200, o->data, h);
  }
  Error(conn, 405, "MethodNotAllowed", "not an operation of this double");
}

// Works under mu and releases it in each branch before the reply goes out. A true result means the
// request has been answered, also when the answer is an error.
bool FakeStorage::Impl::Manage(Request& req, std::string& body, Conn& conn) {
  auto q = [&](const char* name) { return req.query.contains(name); };
  const std::pair<std::string, std::string> id{req.bucket, req.key};
  std::unique_lock lock(mu);
  auto it = objects.find(id);
  // Changes are made on this copy, which then replaces the pointer in the map, so whoever still
  // holds the old object sees no change. `it` must point at an entry.
  auto copy = [&] { return std::make_shared<StoredObject>(*it->second); };
  auto missing = [&] {
    lock.unlock();
    Error(conn, 404, "NoSuchKey", "no such object");
    return true;
  };
  // Answers with what SetPreflightAnswer stored, whether or not the object exists.
  if (req.method == "OPTIONS") {
    HeaderList h = preflight;
    lock.unlock();
    Reply(conn, 200, "", h);
    return true;
  }
  // Only failures are listed: with "a" stored and "b" absent, "a" is removed and the answer names
  // "b" alone. An empty body therefore means that no key failed.
  if (req.method == "POST" && q("delete")) {
    json in = json::parse(body, nullptr, false);
    json errors = json::array();
    if (in.is_object() && in["objects"].is_array()) {
      for (const auto& o : in["objects"]) {
        std::string key = o.value("key", "");
        if (objects.erase({req.bucket, key}) == 0)
          errors.push_back(
              {{"key", key}, {"code", "NoSuchKey"}, {"message", "not found"}});
      }
    }
    lock.unlock();
    if (errors.empty()) {
      Reply(conn, 200, "");
    } else {
      Reply(conn, 200, json{{"errors", errors}}.dump());
    }
    return true;
  }
  // The operations from here on concern a single object.
  if (req.key.empty()) return false;
  // Checked once for all of them, so the branches below can use `it` without testing it again.
  if (q("acl") || q("tagging") || q("restore") || q("select") ||
      (q("symlink") && req.method == "GET")) {
    if (it == objects.end()) return missing();
  }
  if (q("acl")) {
    if (req.method == "GET") {
      std::string acl = it->second->acl.empty() ? R"({"accessControlList":[]})"
                                                : it->second->acl;
      lock.unlock();
      Reply(conn, 200, acl);
      return true;
    }
    auto o = copy();
    if (req.method == "PUT") {
      o->acl = body;
      // An ACL given as headers is kept among the object's headers and so comes back with a GET or
      // HEAD of the object, while a request for the ACL itself returns only the stored body.
      for (const char* h : {"x-nimbra-acl", "x-nimbra-grant-read",
                            "x-nimbra-grant-full-control"}) {
        if (req.HasHeader(h)) o->headers[h] = req.Header(h);
      }
    } else {
      o->acl.clear();
    }
    it->second = std::move(o);
    lock.unlock();
    Reply(conn, req.method == "DELETE" ? 204 : 200, "");
    return true;
  }
  if (q("tagging")) {
    if (req.method == "GET") {
      json tags = it->second->tags;
      lock.unlock();
      if (tags.empty()) {
        Reply(conn, 200, "");
      } else {
        Reply(conn, 200, json{{"tagSet", {{{"tagInfo", tags}}}}}.dump());
      }
      return true;
    }
    auto o = copy();
    // A PUT replaces the whole set instead of adding to it, and a DELETE stops at this empty set.
    // Only the first element of tagSet is read.
    o->tags.clear();
    if (req.method == "PUT") {
      json in = json::parse(body, nullptr, false);
      if (in.is_object() && in["tagSet"].is_array() && !in["tagSet"].empty()) {
        for (const auto& t : in["tagSet"][0]["tagInfo"])
          o->tags[t.value("key", "")] = t.value("value", "");
      }
    }
    it->second = std::move(o);
    lock.unlock();
    Reply(conn, req.method == "DELETE" ? 204 : 200, "");
    return true;
  }
  // Nothing is restored. The requested tier and days are joined into one header on the object,
  // such as "Expedited/3", and 202 is answered at once.
  if (q("restore")) {
    auto o = copy();
    o->headers["x-nimbra-restore"] = req.Header("x-nimbra-restore-tier") + "/" +
                                     req.Header("x-nimbra-restore-days");
    it->second = std::move(o);
    lock.unlock();
    Reply(conn, 202, "");
    return true;
  }
  if (q("symlink") && req.method == "GET") {
    HeaderList h = {{"x-nimbra-symlink-target", it->second->symlink_target}};
    if (!it->second->symlink_bucket.empty())
      h.emplace_back("x-nimbra-symlink-bucket", it->second->symlink_bucket);
    lock.unlock();
    Reply(conn, 200, "", h);
    return true;
  }
  if (q("select")) {
    // The "query result" is the object itself: enough to see the stream.
    std::string data = it->second->data;
    lock.unlock();
    Reply(conn, 200, data, {{"Content-Type", "application/octet-stream"}});
    return true;
  }
  // The count from erase is ignored, so deleting a key that does not exist gives 204 as well.
  if (req.method == "DELETE") {
    objects.erase(id);
    lock.unlock();
    Reply(conn, 204, "");
    return true;
  }
  return false;
}

namespace {

// Decimal text, the form in which the checksum headers are compared and sent.
std::string Crc32Text(std::string_view data) {
  cloudsdk::util::Crc32Writer w;
  (void)w.Write(data.data(), data.size());
  return std::to_string(w.Sum32());
}

// stoll throws both on text that does not start with a number and on overflow, and either gives
// the fallback. Trailing text is ignored, so "12abc" reads as 12.
int64_t QueryInt(const Request& req, const char* name, int64_t fallback) {
  auto it = req.query.find(name);
  if (it == req.query.end() || it->second.empty()) return fallback;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return fallback;
  }
}

// A missing parameter and one without a value both give "".
std::string QueryText(const Request& req, const char* name) {
  auto it = req.query.find(name);
  return it == req.query.end() ? "" : it->second;
}

// Members of a client's JSON that may be missing or of another type.
std::string TextOf(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// Only a JSON integer counts; a string such as "7" or a fraction gives 0.
int64_t IntOf(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

bool FakeStorage::Impl::Service(Request& req, std::string& body, Conn& conn) {
  if (!req.bucket.empty()) return false;
  std::unique_lock lock(mu);
  // The quota is kept as the text received, without parsing. Only a GET returns it; setting and
  // deleting answer with an empty body.
  if (req.query.contains("userQuota")) {
    if (req.method == "PUT") {
      quota = body;
    } else if (req.method == "DELETE") {
      quota = "{}";
    }
    std::string q = quota;
    lock.unlock();
    Reply(conn, 200, req.method == "GET" ? q : "");
    return true;
  }
  if (req.method == "POST" && req.query.contains("action")) {
    // Sharing reads and changes nothing in the store, so the lock is dropped before the body is
    // parsed.
    lock.unlock();
    json in = json::parse(body, nullptr, false);
    // The comma expression sends the error first and then yields true, so that Answer takes the
    // request as handled.
    if (!in.is_object())
      return Error(conn, 400, "MalformedJSON", "share request is not JSON"),
             true;
    std::string code = in.value("shareCode", "");
    // Without a code from the client a fixed one is used, and the link and the shareCode field
    // both carry it.
    if (code.empty()) code = "abc123";
    Reply(conn, 200,
          json{{"shareUrl", "https://share.invalid/s/" + code},
               {"linkExpireTime", 1767225600},
               {"shareCode", code},
               {"bucket", in.value("bucket", "")},
               {"endpoint", in.value("endpoint", "")}}
              .dump());
    return true;
  }
  // A request without a bucket and with another method goes back to Answer, which replies that no
  // bucket was named.
  if (req.method != "GET") return false;
  // A bucket counts as present once it was created or once it holds an object, so the names come
  // from both maps; the set sorts them and drops duplicates. One known only from its objects is
  // listed with a fixed date.
  std::set<std::string> names;
  for (const auto& [name, date] : buckets) names.insert(name);
  for (const auto& [id, o] : objects) names.insert(id.first);
  json list = json::array();
  for (const auto& name : names) {
    auto it = buckets.find(name);
    list.push_back(
        {{"name", name},
         {"location", "bj"},
         {"creationDate",
          it == buckets.end() ? "2026-01-01T00:00:00Z" : it->second}});
  }
  lock.unlock();
  Reply(conn, 200,
        json{{"owner", {{"id", "owner-1"}, {"displayName", "owner"}}},
             {"buckets", list}}
            .dump());
  return true;
}

// Finds the sub-resource in the query, parses the body once and then reads or changes the settings
// map. A false result means that the query names no setting and Bucket goes on with the request.
bool FakeStorage::Impl::Setting(Request& req, std::string& body, Conn& conn) {
  static const std::set<std::string> kPlain = {"logging",
                                               "lifecycle",
                                               "storageClass",
                                               "encryption",
                                               "website",
                                               "cors",
                                               "copyrightProtection",
                                               "trash",
                                               "notification",
                                               "mirroring",
                                               "tagging",
                                               "versioning",
                                               "quota",
                                               "requestPayment"};
  static const std::set<std::string> kOthers = {
      "acl",        "replication",        "replicationProgress", "inventory",
      "objectlock", "completeobjectlock", "extendobjectlock"};
  std::string sub;
  // Only a parameter without a value selects a setting, so "?quota" does and "?quota=5" does not.
  // When several qualify, the last one visited wins.
  for (const auto& [k, v] : req.query) {
    if (v.empty() && (kPlain.contains(k) || kOthers.contains(k))) sub = k;
  }
  if (sub.empty()) return false;
  const bool has_id = req.query.contains("id");
  const std::string id = QueryText(req, "id");
  const std::string& b = req.bucket;
  // Stays null when there is no body. Parsing happens before mu is taken and for each method, so a
  // malformed body is refused before a setting is touched.
  json in;
  if (!body.empty()) {
    in = json::parse(body, nullptr, false);
    if (in.is_discarded()) {
      Error(conn, 400, "MalformedJSON", "the setting is not JSON");
      return true;
    }
  }
  std::unique_lock lock(mu);
  // Answers go out after the store's lock is released.
  auto ok = [&](const json& out) {
    std::string text = out.dump();
    lock.unlock();
    Reply(conn, 200, text);
    return true;
  };
  auto done = [&] {
    lock.unlock();
    Reply(conn, 200, "");
    return true;
  };
  auto missing = [&] {
    lock.unlock();
    Error(conn, 404, "NoSuchConfiguration", "no " + sub + " on this bucket");
    return true;
  };
  // Rules kept one per id, listed together.
  auto rules = [&](const std::string& kind) {
    // A replication rule with the id r1 sits in the slot "replication/r1", so the prefix with its
    // slash selects one kind of rule, and the map's order lists them by id.
    json list = json::array();
    for (const auto& [k, v] : settings)
      if (k.first == b && k.second.starts_with(kind + "/")) list.push_back(v);
    return list;
  };
  if (kPlain.contains(sub)) {
    const std::pair<std::string, std::string> slot{b, sub};
    if (req.method == "PUT") {
      settings[slot] = in;
      return done();
    }
    // Removing a setting that was never made succeeds; only reading one gives 404.
    if (req.method == "DELETE") {
      settings.erase(slot);
      return done();
    }
    auto it = settings.find(slot);
    if (it == settings.end()) return missing();
    // A copy, so the renaming for tags below does not reach the stored value.
    json out = it->second;
    if (sub == "tagging") {
      // Written as tags/tagKey/tagValue, read as tag/tag_key/tag_value.
      json tags = json::array();
      if (out.is_object() && out["tags"].is_array()) {
        for (const auto& t : out["tags"])
          tags.push_back({{"tag_key", TextOf(t, "tagKey")},
                          {"tag_value", TextOf(t, "tagValue")}});
      }
      out = {{"tag", tags}};
    }
    return ok(out);
  }
  if (sub == "acl") {
    if (req.method == "PUT") {
      json acl = in.is_object() ? in["accessControlList"] : json();
      // A canned ACL in the header overrides the body and becomes a single grant to the grantee
      // "*", with the canned name, such as public-read, as its permission.
      std::string canned = req.Header("x-nimbra-acl");
      if (!canned.empty())
        acl = json::array(
            {{{"grantee", {{{"id", "*"}}}}, {"permission", {canned}}}});
      settings[{b, sub}] = acl;
      return done();
    }
    auto it = settings.find({b, sub});
    // While no ACL has been stored, the owner is reported with full control.
    json grants = it == settings.end()
                      ? json::array({{{"grantee", {{{"id", "owner-1"}}}},
                                      {"permission", {"FULL_CONTROL"}}}})
                      : it->second;
    return ok({{"accessControlList", grants}, {"owner", {{"id", "owner-1"}}}});
  }
  if (sub == "replication" || sub == "inventory") {
    // For inventory a GET without an id also means the list. For replication such a GET is handled
    // further down and returns the first rule.
    if (req.query.contains("list") ||
        (sub == "inventory" && !has_id && req.method == "GET")) {
      return ok(sub == "inventory" ? json{{"inventoryRuleList", rules(sub)}}
                                   : json{{"rules", rules(sub)}});
    }
    if (req.method == "PUT") {
      // The id in the query goes before the one in the body when the slot is named.
      std::string key = id.empty() ? TextOf(in, "id") : id;
      settings[{b, sub + "/" + key}] = in;
      return done();
    }
    if (req.method == "DELETE") {
      // Without an id all replication rules of this bucket go, and that succeeds even if there
      // were none. Otherwise a rule must be stored under the given id, or the answer is 404.
      if (id.empty() && sub == "replication") {
        std::erase_if(settings, [&](const auto& e) {
          return e.first.first == b && e.first.second.starts_with(sub + "/");
        });
      } else if (settings.erase({b, sub + "/" + id}) == 0) {
        return missing();
      }
      return done();
    }
    json list = rules(sub);
    // Compares the id inside the stored rule and not the slot's name, so a rule can be read by id
    // only if its JSON carried that id.
    for (const auto& r : list)
      if (id.empty() || TextOf(r, "id") == id) return ok(r);
    return missing();
  }
  if (sub == "replicationProgress") {
    json list = rules("replication");
    // Only the status comes from the stored rule; the percentage and the time are fixed.
    for (const auto& r : list) {
      if (id.empty() || TextOf(r, "id") == id)
        return ok({{"status", TextOf(r, "status")},
                   {"historyReplicationPercent", 0.5},
                   {"latestReplicationTime", "2026-01-01T00:00:00Z"}});
    }
    return missing();
  }
  // Object lock: started, then completed or extended, read and removed.
  const std::pair<std::string, std::string> lock_slot{b, "objectlock"};
  auto it = settings.find(lock_slot);
  // Starting replaces an earlier lock. The expiry is the fixed creation time plus the days in
  // seconds: 2 days give 1767225600 + 172800 = 1767398400.
  if (sub == "objectlock" && req.method == "POST") {
    int64_t days = IntOf(in, "RetentionDays");
    settings[lock_slot] = {{"lockStatus", "InProgress"},
                           {"createDate", 1767225600},
                           {"expirationDate", 1767225600 + days * 86400},
                           {"retentionDays", days}};
    return done();
  }
  // Completing, extending, reading and removing all need a lock that was started.
  if (it == settings.end()) return missing();
  // A reference, so the changes below land in the stored setting itself.
  json& state = it->second;
  if (sub == "completeobjectlock") {
    state["lockStatus"] = "Locked";
    return done();
  }
  if (sub == "extendobjectlock") {
    // The new days are added to the old ones and the expiry is computed afresh from the creation
    // time: 2 days extended by 3 make 5 and end at 1767225600 + 432000 = 1767657600.
    int64_t days =
        IntOf(state, "retentionDays") + IntOf(in, "extendRetentionDays");
    state["retentionDays"] = days;
    state["expirationDate"] = 1767225600 + days * 86400;
    return done();
  }
  if (req.method == "DELETE") {
    settings.erase(it);
    return done();
  }
  return ok(state);
}

bool FakeStorage::Impl::Bucket(Request& req, std::string& body, Conn& conn) {
  if (!req.key.empty()) return false;
  // Comes first because a PUT or GET with a setting in its query would otherwise be taken for the
  // creation or the listing of the bucket.
  if (Setting(req, body, conn)) return true;
  if (req.query.contains("uploads") && req.method == "GET") {
    std::string prefix = QueryText(req, "prefix");
    std::string marker = QueryText(req, "keyMarker");
    int64_t max = QueryInt(req, "maxUploads", 1000);
    json list = json::array();
    bool truncated = false;
    std::string next;
    {
      std::lock_guard lock(mu);
      std::vector<std::pair<std::string, std::string>> found;  // key, id
      for (const auto& [id, u] : uploads) {
        if (u.bucket == req.bucket && u.key.starts_with(prefix) &&
            u.key > marker)
          found.emplace_back(u.key, id);
      }
      // uploads is ordered by upload id, so the matches are gathered and sorted by key before a
      // page is cut from them.
      std::sort(found.begin(), found.end());
      for (const auto& [key, id] : found) {
        // The page counts as truncated only when a further match turns up: 3 uploads with
        // maxUploads 3 give isTruncated false.
        if (int64_t(list.size()) == max) {
          truncated = true;
          break;
        }
        list.push_back({{"key", key},
                        {"uploadId", id},
                        {"owner", {{"id", "owner-1"}}},
                        {"initiated", "2026-01-01T00:00:00Z"},
                        {"storageClass", "STANDARD"}});
        next = key;
      }
    }
    json out = {{"bucket", req.bucket},     {"prefix", prefix},
                {"keyMarker", marker},      {"maxUploads", max},
                {"isTruncated", truncated}, {"uploads", list}};
    if (truncated) out["nextKeyMarker"] = next;
    Reply(conn, 200, out.dump());
    return true;
  }
  if (req.query.contains("location")) {
    Reply(conn, 200, json{{"locationConstraint", "bj"}}.dump());
    return true;
  }
  if (req.method == "GET") {
    ListObjects(req, conn);
    return true;
  }
  std::unique_lock lock(mu);
  // As in the bucket list, holding an object is enough for a bucket to exist; it need not have
  // been created.
  bool has_objects = false;
  for (const auto& [id, o] : objects)
    if (id.first == req.bucket) has_objects = true;
  bool exists = has_objects || buckets.contains(req.bucket);
  if (req.method == "HEAD") {
    lock.unlock();
    if (exists) {
      Reply(conn, 200, "",
            {{"x-nimbra-bucket-region", "bj"},
             {"x-nimbra-bucket-type",
              req.bucket.starts_with("ns-") ? "namespace" : "normal"}});
    } else {
      Error(conn, 404, "NoSuchBucket", "no such bucket");
    }
    return true;
  }
  if (req.method == "PUT") {
    // The body only has to be valid JSON; its content is not kept. Creating a bucket that exists
    // succeeds again.
    if (!body.empty() && !json::accept(body)) {
      lock.unlock();
      Error(conn, 400, "MalformedJSON", "bucket settings are not JSON");
      return true;
    }
    buckets[req.bucket] = "2026-01-01T00:00:00Z";
    lock.unlock();
    Reply(conn, 200, "", {{"Location", "/" + req.bucket}});
    return true;
  }
  if (req.method == "DELETE") {
    // Tested before the erase, so a bucket known only from its objects gets 409 and not 404.
    if (has_objects) {
      lock.unlock();
      Error(conn, 409, "BucketNotEmpty", "bucket is not empty");
      return true;
    }
    bool erased = buckets.erase(req.bucket) > 0;
    lock.unlock();
    if (erased) {
      Reply(conn, 204, "");
    } else {
      Error(conn, 404, "NoSuchBucket", "no such bucket");
    }
    return true;
  }
  return false;
}

// Builds one page of a listing in a single pass over the objects, grouping keys at the delimiter
// when one is given.
void FakeStorage::Impl::ListObjects(Request& req, Conn& conn) {
  const bool versions = req.query.contains("versions");
  std::string prefix = QueryText(req, "prefix");
  std::string marker = QueryText(req, "marker");
  std::string delimiter = QueryText(req, "delimiter");
  int64_t max = QueryInt(req, "maxKeys", 1000);
  json contents = json::array();
  json prefixes = json::array();
  std::set<std::string> seen_prefixes;
  bool truncated = false;
  std::string last;
  {
    std::lock_guard lock(mu);
    // The map is ordered by bucket and then key, so the marker works as a lower bound that is
    // itself left out.
    for (const auto& [id, o] : objects) {  // ordered by key
      if (id.first != req.bucket || !id.second.starts_with(prefix) ||
          id.second <= marker)
        continue;
      // Keys and common prefixes share the limit. With maxKeys 2 and the keys a, b and c, the page
      // is full when c comes up, so isTruncated is true and nextMarker is b.
      if (int64_t(contents.size() + prefixes.size()) == max) {
        truncated = true;
        break;
      }
      if (!delimiter.empty()) {
        // The search starts behind the prefix, so a delimiter inside the prefix does not count.
        // With the prefix "a/" and the delimiter "/", the key "a/b/c" is grouped as "a/b/".
        size_t d = id.second.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          std::string p = id.second.substr(0, d + delimiter.size());
          if (seen_prefixes.insert(p).second)
            prefixes.push_back({{"prefix", p}});
          // Keeps the full key last taken in, not the shortened prefix, as the marker for the next
          // page.
          last = id.second;
          continue;
        }
      }
      json e = {{"key", id.second},
                {"lastModified", "2026-01-01T00:00:00Z"},
                {"eTag", o->etag},
                {"size", o->data.size()},
                {"storageClass", "STANDARD"},
                {"owner", {{"id", "owner-1"}, {"displayName", "owner"}}}};
      // The store holds one version of each key, so each entry is the latest and has the same
      // version id.
      if (versions) {
        e["versionId"] = "v1";
        e["isLatest"] = true;
      }
      contents.push_back(std::move(e));
      last = id.second;
    }
  }
  json out = {{"name", req.bucket},     {"prefix", prefix},
              {"delimiter", delimiter}, {"marker", marker},
              {"maxKeys", max},         {"isTruncated", truncated},
              {"contents", contents},   {"commonPrefixes", prefixes}};
  if (truncated) out["nextMarker"] = last;
  Reply(conn, 200, out.dump());
}

// Covers an upload from start to completion. Starting needs only the uploads parameter; the other
// steps find their upload through uploadId, and a request with neither is passed on.
bool FakeStorage::Impl::Multipart(Request& req, std::string& body, Conn& conn) {
  if (req.key.empty()) return false;
  if (req.method == "POST" && req.query.contains("uploads")) {
    Upload u;
    u.bucket = req.bucket;
    u.key = req.key;
    u.content_type = req.Header("Content-Type");
    // These headers belong to the object that will be completed. The date and the security token
    // describe only this one request and are left out.
    for (const auto& [k, v] : req.headers) {
      std::string lower = base::ToLower(k);
      if (lower.starts_with("x-nimbra-") && lower != "x-nimbra-date" &&
          lower != "x-nimbra-security-token")
        u.headers[lower] = v;
    }
    std::string id;
    {
      // serial grows by one with each request, so ids do not repeat during the life of the double.
      std::lock_guard lock(mu);
      u.serial = serial;
      id = "upload-" + std::to_string(serial);
      uploads[id] = std::move(u);
    }
    Reply(conn, 200,
          json{{"bucket", req.bucket}, {"key", req.key}, {"uploadId", id}}
              .dump());
    return true;
  }
  auto idq = req.query.find("uploadId");
  if (idq == req.query.end()) return false;
  const std::string id = idq->second;
  std::unique_lock lock(mu);
  auto it = uploads.find(id);
  // An id is valid only together with the bucket and key it was started for; the right id under
  // another key is reported as no upload.
  if (it == uploads.end() || it->second.bucket != req.bucket ||
      it->second.key != req.key) {
    lock.unlock();
    Error(conn, 404, "NoSuchUpload", "no such upload");
    return true;
  }
  // Points into the map, so it may be used only while mu is held and until the entry is erased.
  Upload& u = it->second;
  if (req.method == "DELETE") {
    uploads.erase(it);
    lock.unlock();
    Reply(conn, 204, "");
    return true;
  }
  // Pages through the parts with a marker that is itself left out. With parts 1, 2 and 3 and
  // maxParts 2, the first page ends with marker 2, and the page after it holds part 3 and returns
  // marker 0.
  if (req.method == "GET") {
    int64_t marker = QueryInt(req, "partNumberMarker", 0);
    int64_t max = QueryInt(req, "maxParts", 1000);
    json parts = json::array();
    bool truncated = false;
    int64_t next = 0;
    for (const auto& [n, p] : u.parts) {
      if (n <= marker) continue;
      if (int64_t(parts.size()) == max) {
        truncated = true;
        break;
      }
      parts.push_back({{"partNumber", n},
                       {"lastModified", "2026-01-01T00:00:00Z"},
                       {"eTag", p.etag},
                       {"size", p.data.size()}});
      next = n;
    }
    json out = {{"bucket", u.bucket},
                {"key", u.key},
                {"uploadId", id},
                {"initiated", "2026-01-01T00:00:00Z"},
                {"owner", {{"id", "owner-1"}}},
                {"storageClass", "STANDARD"},
                {"partNumberMarker", marker},
                {"nextPartNumberMarker", truncated ? next : 0},
                {"maxParts", max},
                {"isTruncated", truncated},
                {"parts", parts}};
    lock.unlock();
    Reply(conn, 200, out.dump());
    return true;
  }
  if (req.method == "PUT") {
    // A missing or unreadable number becomes 0 and is refused below.
    int part = int(QueryInt(req, "partNumber", 0));
    if (part < 1 || part > 10000) {
      lock.unlock();
      Error(conn, 400, "InvalidPartNumber", "part number outside 1 to 10000");
      return true;
    }
    // Uses up one of the failures set by FailPart before the part is looked at. After FailPart(2,
    // 1), part 2 fails once and its retry goes through.
    if (auto f = failing_parts.find(part);
        f != failing_parts.end() && f->second > 0) {
      --f->second;
      lock.unlock();
      Error(conn, 500, "InternalError", "scripted part failure");
      return true;
    }
    Part p;
    // A part can be copied from a stored object instead of being sent. The header names it as
    // bucket and key, percent-encoded, with or without a leading slash.
    if (req.HasHeader("x-nimbra-copy-source")) {
      std::string source =
          logservice::PercentDecode(req.Header("x-nimbra-copy-source"));
      std::string_view s = source;
      if (s.starts_with('/')) s.remove_prefix(1);
      size_t slash = s.find('/');
      auto src = objects.find({std::string(s.substr(0, slash)),
                               slash == std::string_view::npos
                                   ? ""
                                   : std::string(s.substr(slash + 1))});
      if (src == objects.end()) {
        lock.unlock();
        Error(conn, 404, "NoSuchKey", "copy source not found");
        return true;
      }
      const std::string& data = src->second->data;
      std::string m = req.Header("x-nimbra-copy-source-if-match");
      // Stored tags have no quotes, while a client may repeat the quoted form it got in an Etag
      // header.
      std::erase(m, '"');
      if (!m.empty() && m != src->second->etag) {
        lock.unlock();
        Error(conn, 412, "PreconditionFailed", "source changed");
        return true;
      }
      // Without a range the whole source is copied. Both ends of a range are included, so
      // "bytes=2-5" copies 4 bytes; with a source of 10 bytes "bytes=5-10" is refused, whereas a
      // GET would cut the end to 9.
      size_t first = 0, last = data.empty() ? 0 : data.size() - 1;
      if (std::string r = req.Header("x-nimbra-copy-source-range");
          r.starts_with("bytes=")) {
        size_t dash = r.find('-');
        first = std::stoull(r.substr(6, dash - 6));
        last = std::stoull(r.substr(dash + 1));
        if (first > last || last >= data.size()) {
          lock.unlock();
          Error(conn, 416, "InvalidRange", "range outside the source");
          return true;
        }
      }
      p.data = data.empty() ? "" : data.substr(first, last - first + 1);
      p.etag = EntityTag(p.data);
      std::string etag = p.etag;
      // Sending a part number again replaces the earlier part.
      u.parts[part] = std::move(p);
      lock.unlock();
      Reply(conn, 200,
            json{{"lastModified", "2026-01-01T00:00:00Z"}, {"eTag", etag}}
                .dump());
      return true;
    }
    // Each checksum is compared only if the client sent it, and before anything is stored, so a
    // refused part leaves an earlier one with its number in place.
    if (std::string md5 = req.Header("Content-Md5");
        !md5.empty() && md5 != cloudsdk::util::Md5Base64(body)) {
      lock.unlock();
      Error(conn, 400, "BadDigest", "Content-Md5 does not match the part");
      return true;
    }
    if (std::string crc = req.Header("x-nimbra-content-crc32");
        !crc.empty() && crc != Crc32Text(body)) {
      lock.unlock();
      Error(conn, 400, "InvalidDigest", "CRC-32 does not match the part");
      return true;
    }
    uint64_t crc64 = cloudsdk::util::Crc64(body);
    // Flips one bit of the reported checksum only. Data and etag stay right, so just a client that
    // compares the CRC-64 notices.
    if (corrupt_crc_parts.contains(part)) crc64 ^= 1;
    // Has to be computed before the next line moves the body away.
    p.etag = EntityTag(body);
    p.data = std::move(body);
    std::string etag = p.etag;
    u.parts[part] = std::move(p);
    lock.unlock();
    Reply(conn, 200, "",
          {{"Etag", "\"" + etag + "\""},
           {"x-nimbra-content-crc64ecma", std::to_string(crc64)}});
    return true;
  }
  if (req.method == "POST") {
    json in = json::parse(body, nullptr, false);
    // Looking up a missing "parts" gives null, which is refused just like an empty list.
    if (!in.is_object() || !in["parts"].is_array() || in["parts"].empty()) {
      lock.unlock();
      Error(conn, 400, "MalformedJSON", "completion body without parts");
      return true;
    }
    std::string data;
    int prev = 0;
    // Numbers must rise but may leave gaps: 1 and 3 pass, while 3 and 1, or 1 twice, are refused.
    // Parts that were uploaded but are not named here do not enter the object.
    for (const auto& e : in["parts"]) {
      int n = e.value("partNumber", 0);
      std::string etag = e.value("eTag", "");
      auto p = u.parts.find(n);
      if (n <= prev || p == u.parts.end() || p->second.etag != etag) {
        lock.unlock();
        Error(conn, 400, "InvalidPart",
              fmt::format("part {} is missing, out of order or changed", n));
        return true;
      }
      prev = n;
      data += p->second.data;
    }
    std::string crc32 = Crc32Text(data);
    // This checksum covers the joined object and not a single part. A mismatch returns with the
    // upload still open, so the client can complete it again.
    if (std::string want = req.Header("x-nimbra-content-crc32");
        !want.empty() && want != crc32) {
      lock.unlock();
      Error(conn, 400, "InvalidDigest", "CRC-32 does not match the object");
      return true;
    }
    StoredObject o;
    // The number of parts is appended, so an object of three parts has a tag ending in "-3" that
    // differs from the tag of the same bytes sent by one PUT.
    o.etag = EntityTag(data) + "-" + std::to_string(in["parts"].size());
    o.crc64 = std::to_string(cloudsdk::util::Crc64(data));
    o.content_type = u.content_type;
    o.headers = u.headers;
    o.headers.erase("x-nimbra-copy-source");
    for (const auto& [k, v] : req.headers) {
      std::string lower = base::ToLower(k);
      // User metadata sent with the completion is stored under the name behind the prefix, which
      // is 14 characters long.
      if (lower.starts_with("x-nimbra-meta-"))
        o.user_meta[lower.substr(14)] = v;
    }
    o.data = std::move(data);
    // The answer is put together before the object is moved into the store and the upload erased,
    // since both are read here.
    json out = {{"location", "/" + u.bucket + "/" + u.key},
                {"bucket", u.bucket},
                {"key", u.key},
                {"eTag", o.etag}};
    HeaderList h = {{"x-nimbra-content-crc32", crc32},
                    {"x-nimbra-content-crc64ecma", o.crc64},
                    {"x-nimbra-version-id", "v-" + id}};
    objects[{u.bucket, u.key}] = std::make_shared<StoredObject>(std::move(o));
    uploads.erase(it);
    lock.unlock();
    Reply(conn, 200, out.dump(), h);
    return true;
  }
  return false;
}

// The checks come first and return early, so a refused body leaves the store as it was.
void FakeStorage::Impl::PutObject(Request& req, std::string& body, Conn& conn) {
  if (std::string md5 = req.Header("Content-Md5");
      !md5.empty() && md5 != cloudsdk::util::Md5Base64(body))
    return Error(conn, 400, "BadDigest", "Content-Md5 does not match the body");
  // One pass over the body serves the check, the answer's header and the tag, which equals what
  // EntityTag would give for the same bytes.
  const uint64_t sum = cloudsdk::util::Crc64(body);
  std::string crc = std::to_string(sum);
  if (std::string want = req.Header("x-nimbra-content-crc64ecma");
      !want.empty() && want != crc)
    return Error(conn, 400, "InvalidDigest", "CRC-64 does not match the body");
  StoredObject o;
  o.etag = fmt::format("{:016x}", sum);
  o.crc64 = crc;
  o.content_type = req.Header("Content-Type");
  // Metadata and a few named headers are kept with the object and returned on reading; the others
  // are dropped.
  for (const auto& [k, v] : req.headers) {
    std::string lower = base::ToLower(k);
    if (lower.starts_with("x-nimbra-meta-")) {
      o.user_meta[lower.substr(14)] = v;
    } else if (lower == "x-nimbra-storage-class" || lower == "x-nimbra-acl" ||
               lower == "x-nimbra-tagging" ||
               lower == "x-nimbra-object-expires") {
      o.headers[lower] = v;
    }
  }
  // Nothing is called back. The request only changes the answer's body to a fixed callback result.
  bool callback = req.Header("x-nimbra-process").starts_with("callback");
  o.data = std::move(body);
  // Built before the object is moved into the store below, because it reads the object's tag and
  // headers.
  HeaderList h = {
      {"Etag", "\"" + o.etag + "\""},
      {"x-nimbra-content-crc64ecma", crc},
      {"x-nimbra-storage-class", o.headers.contains("x-nimbra-storage-class")
                                     ? o.headers["x-nimbra-storage-class"]
                                     : "STANDARD"}};
  {
    std::lock_guard lock(mu);
    // The test and the store share one lock, so a Put() from the test cannot come between them.
    if (req.Header("x-nimbra-forbid-overwrite") == "true" &&
        objects.contains({req.bucket, req.key}))
      return Error(conn, 409, "ObjectAlreadyExists", "object exists");
    objects[{req.bucket, req.key}] =
        std::make_shared<StoredObject>(std::move(o));
  }
  Reply(conn, 200, callback ? R"({"callback":{"result":"called back"}})" : "",
        h);
}

void FakeStorage::Impl::CopyObject(Request& req, Conn& conn) {
  std::string source =
      logservice::PercentDecode(req.Header("x-nimbra-copy-source"));
  // The version is cut off because the store keeps only one version of each key.
  source = source.substr(0, source.find("?versionId="));
  std::string_view s = source;
  if (s.starts_with('/')) s.remove_prefix(1);
  size_t slash = s.find('/');
  std::pair<std::string, std::string> from{
      std::string(s.substr(0, slash)),
      slash == std::string_view::npos ? "" : std::string(s.substr(slash + 1))};
  // Held until the end, also during the replies, which works because Reply does not take mu.
  std::lock_guard lock(mu);
  auto it = objects.find(from);
  if (it == objects.end()) {
    // This service reports a failed copy inside a 200 answer.
    return Reply(conn, 200,
                 json{{"code", "NoSuchKey"},
                      {"message", "copy source not found"},
                      {"requestId", request_id}}
                     .dump());
  }
  // A full copy, so the source stays as it is and an object can also be copied onto itself, for
  // example to change its metadata.
  StoredObject copy = *it->second;
  // Without this directive metadata and content type come along from the source. With it they come
  // from the request alone, so a request that brings no metadata clears it.
  if (req.Header("x-nimbra-metadata-directive") == "replace") {
    copy.user_meta.clear();
    for (const auto& [k, v] : req.headers) {
      std::string lower = base::ToLower(k);
      if (lower.starts_with("x-nimbra-meta-"))
        copy.user_meta[lower.substr(14)] = v;
    }
    copy.content_type = req.Header("Content-Type");
  }
  std::string etag = copy.etag;
  objects[{req.bucket, req.key}] =
      std::make_shared<StoredObject>(std::move(copy));
  Reply(conn, 200,
        json{{"lastModified", "2026-01-01T00:00:00Z"}, {"eTag", etag}}.dump(),
        {{"x-nimbra-version-id", "v-" + request_id}});
}

void FakeStorage::Impl::AppendObject(Request& req, std::string& body,
                                     Conn& conn) {
  int64_t offset = 0;
  // Without the parameter the offset is 0, which fits only a new or empty object.
  if (auto it = req.query.find("offset"); it != req.query.end())
    offset = std::stoll(it->second);
  std::lock_guard lock(mu);
  auto& slot = objects[{req.bucket, req.key}];
  StoredObject o = slot ? *slot : StoredObject{};
  // Only an object built by appending accepts more data, except that an empty one may be turned
  // into such an object.
  if (!o.data.empty() && !o.appendable)
    return Error(conn, 409, "ObjectNotAppendable", "object is not appendable");
  // The offset must equal the present length: after 5 bytes the next append has to say 5, and one
  // that repeats offset 0 is refused instead of doubling the data.
  if (offset != int64_t(o.data.size()))
    return Error(conn, 409, "PositionNotEqualToLength",
                 "offset does not match the object's length");
  o.appendable = true;
  // The first append that brings a content type sets it; later ones do not change it.
  if (o.content_type.empty()) o.content_type = req.Header("Content-Type");
  o.data += body;
  o.etag = EntityTag(o.data);
  HeaderList h = {
      {"Etag", "\"" + o.etag + "\""},
      {"x-nimbra-next-append-offset", std::to_string(o.data.size())},
      {"x-nimbra-content-crc64ecma",
       std::to_string(cloudsdk::util::Crc64(o.data))}};
  slot = std::make_shared<StoredObject>(std::move(o));
  Reply(conn, 200, "", h);
}

// Checks the key id, the signature, the policy and then the file, all taken from the form's
// fields, and stores the file only when each has passed.
void FakeStorage::Impl::PostForm(Request& req, std::string& body, Conn& conn) {
  std::string type = req.Header("Content-Type");
  size_t b = type.find("boundary=");
  if (b == std::string::npos)
    return Error(conn, 400, "InvalidArgument", "form without boundary");
  auto form = ParseForm(body, type.substr(b + 9));
  std::string ak = form["accessKey"];
  std::string sk;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(ak);
    if (it == accounts.end())
      return Error(conn, 403, "AccessDenied", "unknown access key id");
    sk = it->second.sk;
  }
  // std::map keeps references valid when entries are added, so the later form lookups, which
  // create a missing field as "", do not disturb this one.
  const std::string& policy_text = form["policy"];
  // The signature covers the policy as sent, still in base64, so it is checked before the policy
  // is decoded.
  if (form["signature"] != cloudsdk::util::HmacSha256Hex(sk, policy_text))
    return Error(conn, 403, "AccessDenied", "form signature mismatch");
  json policy = json::parse(Base64Decode(policy_text), nullptr, false);
  // The conditions are read by position: the bucket, the key, and a list of three whose second and
  // third items are the least and greatest file size.
  if (!policy.is_object() || !policy["conditions"].is_array() ||
      policy["conditions"].size() != 3)
    return Error(conn, 400, "InvalidPolicyDocument", "bad policy");
  auto& c = policy["conditions"];
  const std::string& file = form["file"];
  std::string key = form["key"];
  if (c[0].value("bucket", "") != req.bucket || c[1].value("key", "") != key)
    return Error(conn, 403, "AccessDenied", "policy names another object");
  // Both limits are included, so with a range of 1 to 10 a file of 10 bytes passes and an empty
  // one does not.
  if (!c[2].is_array() || c[2].size() != 3 ||
      int64_t(file.size()) < c[2][1].get<int64_t>() ||
      int64_t(file.size()) > c[2][2].get<int64_t>())
    return Error(conn, 400, "EntityTooLarge", "file outside the allowed size");
  if (std::string md5 = req.Header("Content-Md5");
      !md5.empty() && md5 != cloudsdk::util::Md5Base64(file))
    return Error(conn, 400, "BadDigest", "Content-Md5 does not match the file");
  StoredObject o;
  o.data = file;
  o.etag = EntityTag(file);
  // Copied out because the object is moved into the store before the answer is written.
  std::string etag = o.etag;
  {
    std::lock_guard lock(mu);
    objects[{req.bucket, key}] = std::make_shared<StoredObject>(std::move(o));
  }
  Reply(conn, 200, "",
        {{"Etag", "\"" + etag + "\""},
         {"Content-Md5", cloudsdk::util::Md5Base64(file)}});
}

FakeStorage::FakeStorage(std::string domain)
    : impl_(std::make_unique<Impl>(std::move(domain))) {}
FakeStorage::~FakeStorage() = default;

uint16_t FakeStorage::Port() const { return impl_->server.Port(); }
std::string FakeStorage::Endpoint() const { return impl_->server.Url(); }

// Adding a key id again replaces its secret and drops a token set for it earlier.
void FakeStorage::AddAccount(std::string ak, std::string sk) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[std::move(ak)] = {std::move(sk), ""};
}

void FakeStorage::AddTemporaryAccount(std::string ak, std::string sk,
                                      std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[std::move(ak)] = {std::move(sk), std::move(token)};
}

void FakeStorage::SetPublic(std::string bucket) {
  std::lock_guard lock(impl_->mu);
  impl_->public_buckets.insert(std::move(bucket));
}

void FakeStorage::SetPreflightAnswer(
    std::vector<std::pair<std::string, std::string>> h) {
  std::lock_guard lock(impl_->mu);
  impl_->preflight = HeaderList(h.begin(), h.end());
}

// Replaces whatever is left of an earlier script; an empty list returns to normal answers.
void FakeStorage::Script(std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(faults.begin(), faults.end());
}

// Sets the number of failures left for this part rather than adding to it, so 0 ends them. The
// count applies to the part number in whichever upload it is sent.
void FakeStorage::FailPart(int part_number, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_parts[part_number] = times;
}

// Stays in force for the life of the double. It affects parts sent with a body; the answer to a
// copied part carries no CRC-64.
void FakeStorage::CorruptPartCrc64(int part_number) {
  std::lock_guard lock(impl_->mu);
  impl_->corrupt_crc_parts.insert(part_number);
}

// Counts uploads that were started and neither completed nor aborted, so a test can see whether a
// failed transfer cleaned up after itself.
size_t FakeStorage::OpenUploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads.size();
}

void FakeStorage::AddBucket(std::string bucket) {
  std::lock_guard lock(impl_->mu);
  impl_->buckets[std::move(bucket)] = "2026-01-01T00:00:00Z";
}

// Returns a copy, which later requests do not change; nullopt means that the key is not stored.
std::optional<StoredObject> FakeStorage::Object(const std::string& bucket,
                                                const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->objects.find({bucket, key});
  if (it == impl_->objects.end()) return std::nullopt;
  return *it->second;
}

// Stores directly, without a signature, a scripted fault or an entry in the request log. The
// bucket need not be created first.
void FakeStorage::Put(const std::string& bucket, const std::string& key,
                      std::string data) {
  StoredObject o;
  o.etag = EntityTag(data);
  o.data = std::move(data);
  std::lock_guard lock(impl_->mu);
  impl_->objects[{bucket, key}] = std::make_shared<StoredObject>(std::move(o));
}

// A copy in order of arrival, including requests that were refused or met a scripted fault.
std::vector<Request> FakeStorage::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeStorage::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Empties only the log. The serial goes on counting, so request ids do not start over.
void FakeStorage::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace testing_support::storage
