/*
 * Turns calls about a workspace's chat bots and peer bindings into requests to the channel router
 * and shapes the replies. A workspace id is first resolved into a scope, its normalised identity
 * id and its path; list, upsert and delete calls check the caller's id against that scope before
 * router_ is used. The Telegram, Feishu, DingTalk and Quillan identity methods run through three
 * shared templates and supply lambdas for what differs. Replies are narrowed and relabelled to the
 * scope's identity, and to_json writes the results. The process-wide service is built on first use
 * under a mutex.
 */
#include "halvorn/apis/service/channel/channel.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "halvorn/apis/service/workspace/workspace.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/mods/statistics/device.h"

namespace halvorn::apis::service::channel {

using webservice::error::NewAPIError;

namespace {

// Items of the router's list whose id normalises to the scope's identity.
template <typename Item>
std::vector<Item> ownItems(const std::vector<Item>& items,
                           const std::string& identity_id) {
  // Both sides must be in normalised form: identity_id comes from the scope, and the item's id is
  // normalised here because the router may hold another spelling. Two items that normalise alike
  // are both kept, in the router's order.
  std::vector<Item> kept;
  for (const auto& item : items) {
    if (normalizeIdentityID(item.ID) == identity_id) kept.push_back(item);
  }
  return kept;
}

// Builds the public list from the router's items. Each entry gets the scope's identity id instead
// of the router's spelling, so a caller sees the same id that the upsert and delete results
// report.
TelegramIdentitiesResult identitiesResult(
    const std::vector<router::IdentityItem>& items,
    const std::string& identity_id) {
  TelegramIdentitiesResult out;
  for (const auto& item : ownItems(items, identity_id)) {
    TelegramIdentity id;
    id.ID = identity_id;
    id.Enabled = item.Enabled;
    id.Running = item.Running;
    id.Access = normalizeAccess(item.Access);
    // Private access implies pairing whatever the router says. For public access the router's flag
    // decides, and an absent flag counts as false.
    id.PairingRequired =
        id.Access == "private" || item.PairingRequired.value_or(false);
    out.Items.push_back(std::move(id));
  }
  return out;
}

// Merges the router's reply with the pairing that was prepared for this request. The router's view
// fills the result first; a private pairing then overrides it.
TelegramIdentityUpsertResult upsertResult(const router::UpsertIdentityResult& r,
                                          const std::string& identity_id,
                                          const IdentityPairing& pairing) {
  TelegramIdentityUpsertResult out;
  out.ID = identity_id;
  out.Enabled = r.Enabled;
  // Absent optional flags become false, which to_json later leaves out, so a client can't tell
  // "not reported" from "false".
  out.Applied = r.Applied.value_or(false);
  out.Starting = r.Starting.value_or(false);
  out.Access = normalizeAccess(r.Access);
  out.PairingRequired =
      out.Access == "private" || r.PairingRequired.value_or(false);
  // Trimming turns an error of blanks only into an empty string, and to_json then omits the key.
  out.Error = base::TrimmedSpace(r.Error);
  // For a private identity the request's own pairing wins over the access the router echoed. The
  // router was sent only the hash, so the plain code has to come from pairing; for public access
  // PairingCode stays empty.
  if (pairing.Access == "private") {
    out.Access = "private";
    out.PairingRequired = true;
    out.PairingCode = pairing.Code;
  }
  return out;
}

// Reports the scope's identity id rather than an id from the reply. Deleted comes straight from
// the router, so a successful call can still carry Deleted = false together with an error text.
TelegramIdentityDeleteResult deleteResult(const router::DeleteIdentityResult& r,
                                          const std::string& identity_id) {
  TelegramIdentityDeleteResult out;
  out.ID = identity_id;
  out.Deleted = r.Deleted;
  out.Applied = r.Applied.value_or(false);
  out.Starting = r.Starting.value_or(false);
  out.Error = base::TrimmedSpace(r.Error);
  return out;
}

// The steps every identity kind shares around its router call.
template <typename Resp>
base::Result<TelegramIdentitiesResult> listIdentities(
    const std::string& workspace_id, const std::string& requested_id,
    std::string_view failed_code, const std::function<Resp()>& call) {
  // Both checks come before the router call, so an unknown workspace or an id of another workspace
  // costs no request. A blank requested_id passes the second check.
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, requested_id));
  auto listed = call();
  // The failed_code names the operation for the client, while the message stays the router's own.
  if (!listed) {
    return base::Fail(
        wrapRouterError(std::string(failed_code), std::move(listed).error()));
  }
  // The router call takes no identity, so its list may cover other identities as well; the
  // narrowing to this workspace happens here, after the fetch.
  return identitiesResult(listed->Items, scope.IdentityID);
}

// Deletes the scope's own identity. The requested id serves only as a check and is never sent:
// call receives scope.IdentityID. The result function picks the common delete result out of a
// channel's reply type, which lets one template serve replies of different shapes.
template <typename Resp>
base::Result<TelegramIdentityDeleteResult> deleteIdentity(
    const std::string& workspace_id, const std::string& requested_id,
    std::string_view failed_code,
    const std::function<Resp(const std::string&)>& call,
    const std::function<const router::DeleteIdentityResult&(const Resp&)>&
        result) {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, requested_id));
  auto deleted = call(scope.IdentityID);
  if (!deleted) {
    return base::Fail(
        wrapRouterError(std::string(failed_code), std::move(deleted).error()));
  }
  return deleteResult(result(*deleted), scope.IdentityID);
}

// Checks the required credentials in order: (value, code, message).
struct Required {
  // All three are views. The value points into the caller's input and the other two into string
  // literals, so a list of these must not outlive the input it was built from.
  std::string_view value, code, message;
};
base::Status checkRequired(const std::vector<Required>& fields) {
  for (const auto& f : fields) {
    // A value of blanks only counts as missing. The first missing field ends the check, so the
    // order of the list decides which error a caller sees: with both Feishu credentials blank it
    // is app_id_required.
    if (base::TrimSpace(f.value).empty()) {
      return base::Fail(
          badRequest(std::string(f.code), std::string(f.message)));
    }
  }
  return {};
}

// The steps every identity upsert shares around its channel's own fields:
// the body, the workspace's scope and identity, the channel's required
// credentials (checked in order), the pairing, the router call.
template <typename Req, typename Input, typename Resp>
base::Result<TelegramIdentityUpsertResult> upsertIdentity(
    const std::string& workspace_id, const Input* input,
    std::string_view failed_code,
    const std::function<std::vector<Required>(const Input&)>& required,
    const std::function<void(const Input&, Req&)>& fill,
    const std::function<Resp(const Req*)>& call,
    const std::function<const router::UpsertIdentityResult&(const Resp&)>&
        result) {
  // The null check has to come first, since input->ID is read right after the scope is resolved.
  if (input == nullptr) {
    return base::Fail(
        badRequest("invalid_request", "request body is required"));
  }
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->ID));
  TRY_STATUS(checkRequired(required(*input)));
  // Pairing is prepared after the credential check, so no code is generated for a request that is
  // refused for a missing credential.
  TRY(IdentityPairing pairing,
      prepareIdentityPairing(input->Access, input->PairingCode));
  // The fill function sets only the channel's own fields. The shared ones are set here, and those
  // after the fill call would overwrite anything it wrote to them.
  Req req;
  req.ID = scope.IdentityID;
  fill(*input, req);
  // Enabled is handed on as the optional it is, so a value the caller left unset stays distinct
  // from false.
  req.Enabled = input->Enabled;
  req.Directory = scope.Path;
  req.Access = pairing.Access;
  // Only the hash goes into the request. For public access it is an empty string.
  req.PairingCodeHash = pairing.Hash;
  auto r = call(&req);
  if (!r) {
    return base::Fail(
        wrapRouterError(std::string(failed_code), std::move(r).error()));
  }
  // The pairing goes along so that a private identity's plain code can be returned to the caller.
  return upsertResult(result(r), scope.IdentityID, pairing);
}

// Guards default_service, both its first construction in Default() and its replacement in
// SetDefault(). The mutex isn't recursive, so nothing that runs while it is held may call either
// function.
std::mutex default_mu;
std::shared_ptr<Service> default_service;

}  // namespace

// ---- errors

base::Error badRequest(std::string code, std::string message) {
  // Makes an API error with no underlying cause, used for input that is refused before or instead
  // of a router call.
  return NewAPIError(std::move(code), std::move(message));
}

base::Error wrapRouterError(std::string code, base::Error cause) {
  // The message is copied out before cause is moved. Reading it inside the call below would be
  // wrong, because the arguments may be evaluated in any order and cause could already be empty.
  std::string message = cause.message();
  return NewAPIError(std::move(code), std::move(message), std::move(cause));
}

// ---- scope, ids, access and channels

base::Result<WorkspaceScope> resolveWorkspaceScope(
    const std::string& workspace_id) {
  // Any failure to resolve the path is reported as workspace_not_found, with the resolver's
  // message kept. The id is trimmed here, and normalizeIdentityID trims its own copy below, so
  // surrounding blanks change neither half of the scope.
  auto path = workspace::ResolveWorkspacePath(base::TrimmedSpace(workspace_id));
  if (!path) {
    return base::Fail(
        badRequest("workspace_not_found", path.error().message()));
  }
  return WorkspaceScope{normalizeIdentityID(workspace_id), std::move(*path)};
}

// Maps free text to an identity id: letters, digits, "_", "." and "-" stay, each other character
// becomes one "-", outer dashes are dropped and the rest is cut to 48. For example " team/été 7 "
// gives "team--t--7", as runs of dashes inside aren't merged, and "//" gives "default". Stored ids
// are compared in this form, so a change here would stop existing router entries from matching
// their workspace.
std::string normalizeIdentityID(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // The cast matters twice: isalnum is undefined for negative values, and the UTF-8 range tests
    // below need bytes as 0 to 255.
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "-" per code point; a byte that starts no valid sequence is one.
    size_t len = 1;
    // The lead byte gives the expected sequence length. Bytes that can't lead a sequence, such as
    // stray continuation bytes, 0xC0, 0xC1 and those above 0xF4, keep len at 1.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // The length test must stay ahead of the loop, which reads s[i + k] without a bound check of
    // its own.
    bool valid = len > 1 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    // Some second bytes are wrong even though they look like continuation bytes: after 0xE0 or
    // 0xF0 they would make an overlong form, after 0xED a surrogate, and after 0xF4 a value above
    // U+10FFFF. So E2 82 AC gives one dash, while ED A0 80 is invalid and gives three, one per
    // byte.
    if (valid && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
    } else if (valid && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
    }
    out.push_back('-');
    i += valid ? len : 1;
  }
  // With nothing but dashes left, or no text at all, the fallback id is used; this also keeps the
  // npos value out of the substr arithmetic below.
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "default";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // In the default C locale the text is plain ASCII by now, so cutting by bytes splits no
  // character.
  if (out.size() > 48) out.resize(48);
  return out.empty() ? "default" : out;
}

// Accepts a blank id as "the workspace's own". Otherwise the id is normalised before comparing, so
// "My Bot" matches "My-Bot". Letter case still counts. The expected value must already be
// normalised, because only the requested one is converted here.
base::Status validateIdentityMatch(const std::string& expected,
                                   std::string_view requested) {
  if (base::TrimSpace(requested).empty()) return {};
  if (normalizeIdentityID(requested) == expected) return {};
  return base::Fail(
      badRequest("identity_mismatch",
                 "identity id is scoped to this workspace (" + expected + ")"));
}

// Yields exactly "private" or "public", which lets the callers compare with ==. "private" is
// recognised in any letter case and with outer blanks; all other text, the empty string included,
// means "public".
std::string normalizeAccess(std::string_view access) {
  return base::EqualFold(base::TrimSpace(access), "private") ? "private"
                                                             : "public";
}

// Gives the lower-case, trimmed form that isSupportedBindingChannel expects. An unknown name
// passes through unchanged in meaning, so the check remains the caller's task.
std::string normalizeChannel(std::string_view channel) {
  return base::TrimmedSpace(base::ToLower(channel));
}

// Compares exactly, so the name must come from normalizeChannel: "Slack" is refused while "slack"
// passes. A channel added to this list also belongs in the kChannelMustBe message, which names the
// choices to the caller.
bool isSupportedBindingChannel(std::string_view channel) {
  for (std::string_view c :
       {"telegram", "slack", "feishu", "weixin", "quillan", "dingtalk"}) {
    if (channel == c) return true;
  }
  return false;
}

// ---- pairing codes

std::string normalizePairingCode(std::string_view code) {
  // Keeps only A-Z and 0-9 after upper-casing, so the way a code is grouped or typed makes no
  // difference: "ab-12 cd" becomes "AB12CD". Text without any letter or digit becomes empty.
  std::string out;
  for (char c : base::ToUpper(base::TrimSpace(code))) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Makes an eight-character code, which fits the 6 to 24 range that prepareIdentityPairing checks
// afterwards. Its characters are all upper-case letters or digits, so normalizePairingCode leaves
// it as it is.
base::Result<std::string> generatePairingCode() {
  // Exactly 32 characters, without the look-alikes I, O, 0 and 1. The length is tied to the mask
  // below.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[8];
  base::RandomBytes(bytes, sizeof bytes);
  std::string code;
  // The mask keeps the low five bits, an index from 0 to 31. As 256 is a multiple of 32, each
  // character is equally likely for a uniform byte, and eight of them carry 40 bits. For example
  // 0x47 masks to 7, which is 'H'.
  for (unsigned char b : bytes) code.push_back(kAlphabet[b & 0x1F]);
  return code;
}

// Hashes the normalised form, so "ab-12-cd" and "AB12CD" give the same value. SHA-256 yields 32
// bytes, hence 64 hex digits. Whatever compares against this hash has to apply the same
// normalisation first.
std::string hashPairingCode(std::string_view code) {
  const std::string normalized = normalizePairingCode(code);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(normalized.data(), normalized.size(), digest, &len, EVP_sha256(),
             nullptr);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Decides access and code for an upsert. Public access returns at once with Code and Hash empty,
// ignoring any code that was given. Private access uses the caller's code or generates one, and
// returns the plain code for the reply next to the hash for the router.
base::Result<IdentityPairing> prepareIdentityPairing(std::string_view access,
                                                     std::string_view code) {
  IdentityPairing out;
  out.Access = normalizeAccess(access);
  if (out.Access == "public") return out;
  out.Code = normalizePairingCode(code);
  // The test is on the normalised code, so input such as "--" counts as no code and gets a
  // generated one instead of an error.
  if (out.Code.empty()) {
    auto generated = generatePairingCode();
    if (!generated) {
      return base::Fail(badRequest("pairing_code_generation_failed",
                                   generated.error().message()));
    }
    out.Code = std::move(*generated);
  }
  // The limits count normalised characters. "AB-123" has six as typed but five after normalising,
  // so it is refused.
  if (out.Code.size() < 6 || out.Code.size() > 24) {
    return base::Fail(
        badRequest("invalid_pairing_code",
                   "pairing code must be 6-24 letters or numbers"));
  }
  // Hashing comes last, once the code is final, so that Code and Hash always belong together.
  out.Hash = hashPairingCode(out.Code);
  return out;
}

// ---- directories and registration payloads

base::Result<std::string> normalizeScopedDirectory(
    const std::string& workspace_path, std::string_view directory) {
  // Turns the caller's directory into a clean path inside the workspace, or fails. With root
  // "/srv/ws", "a/../b" gives "/srv/ws/b", "." gives the root itself, and "../x" resolves to
  // "/srv/x" and is refused.
  const std::string dir = base::TrimmedSpace(directory);
  if (dir.empty()) {
    return base::Fail(
        badRequest("directory_required", "directory is required"));
  }
  const std::string root = base::CleanPath(workspace_path);
  // An absolute path is taken as it is and not joined to the root, so it passes only if it already
  // lies within the workspace.
  const std::string resolved = dir.front() == '/'
                                   ? base::CleanPath(dir)
                                   : base::CleanPath(root + "/" + dir);
  // Both are clean, so containment is lexical: the root itself or a path
  // below "root/". An absolute path has no relative form to a relative root.
  if ((root.front() == '/') != (resolved.front() == '/')) {
    return base::Fail(
        badRequest("resolve_directory_failed",
                   "Rel: can't make " + resolved + " relative to " + root));
  }
  // The slash in the prefix keeps siblings apart: "/srv/ws2" begins with "/srv/ws" but not with
  // "/srv/ws/". Root "/" needs its own test, because adding a slash would give "//", which no
  // clean path starts with.
  bool inside = resolved == root || root == "/" ||
                resolved.compare(0, root.size() + 1, root + "/") == 0;
  // Clean paths below "." carry no "./" prefix, so the test above can't recognise them. Here a
  // path is outside only if it is ".." or starts with "../"; a name such as "..data" is inside.
  if (root == ".") {
    inside = resolved != ".." && resolved.compare(0, 3, "../") != 0;
  }
  if (!inside) {
    return base::Fail(badRequest("invalid_directory",
                                 "directory must stay within workspace root"));
  }
  struct stat st {};
  // Only something that exists and isn't a folder is refused. If stat fails, for instance because
  // the folder doesn't exist yet, the path is accepted.
  if (::stat(resolved.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Fail(
        badRequest("invalid_directory", "directory must be a folder"));
  }
  return resolved;
}

// Copies the top-level keys into a new object. A null pointer or a payload that isn't an object
// gives {}, so callers can set keys on the result without a type check, and the caller's own
// payload is never changed.
base::Json clonePayload(const base::Json* payload) {
  base::Json out = base::Json::object();
  if (payload != nullptr && payload->is_object()) {
    for (const auto& [k, v] : payload->items()) out[k] = v;
  }
  return out;
}

// Pins a registration payload to the workspace. An id or directory that names something else is an
// error; a blank, missing or non-string one is simply replaced. Other keys pass through unchanged.
base::Result<base::Json> scopeFeishuRegistrationPayload(
    const WorkspaceScope& scope, const base::Json* payload) {
  base::Json out = clonePayload(payload);
  if (auto it = out.find("id"); it != out.end() && it->is_string()) {
    // This is a reference into out, so it has to be out of use before out["id"] is assigned below.
    const std::string& id = it->get_ref<const std::string&>();
    if (!base::TrimSpace(id).empty()) {
      TRY_STATUS(validateIdentityMatch(scope.IdentityID, id));
    }
  }
  out["id"] = scope.IdentityID;
  if (auto it = out.find("directory"); it != out.end() && it->is_string()) {
    const std::string& dir = it->get_ref<const std::string&>();
    if (!base::TrimSpace(dir).empty()) {
      TRY(std::string resolved, normalizeScopedDirectory(scope.Path, dir));
      // Staying inside the workspace isn't enough here: the directory must be the root itself.
      // With root "/srv/ws", "." passes, while "sub" passes normalizeScopedDirectory and fails
      // this test.
      if (resolved != base::CleanPath(scope.Path)) {
        return base::Fail(badRequest("invalid_directory",
                                     "directory is scoped to workspace root"));
      }
    }
  }
  // The scope's path is written in any case, so the router gets the directory even when the caller
  // named none.
  out["directory"] = scope.Path;
  return out;
}

// ---- results as JSON

void to_json(base::OrderedJson& j, const TelegramIdentity& v) {
  // Starting from a fresh object drops whatever j held before. The ordered JSON type keeps the
  // keys in the order of the assignments, so moving these lines changes the output.
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["enabled"] = v.Enabled;
  j["running"] = v.Running;
  if (!v.Access.empty()) j["access"] = v.Access;
  if (v.PairingRequired) j["pairingRequired"] = true;
}

void to_json(base::OrderedJson& j, const TelegramIdentitiesResult& v) {
  j = base::OrderedJson::object();
  // Created before the loop so that a result without items is written as [] and the key is never
  // missing.
  j["items"] = base::OrderedJson::array();
  for (const auto& item : v.Items) j["items"].push_back(item);
}

void to_json(base::OrderedJson& j, const TelegramIdentityUpsertResult& v) {
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["enabled"] = v.Enabled;
  if (!v.Access.empty()) j["access"] = v.Access;
  if (v.PairingRequired) j["pairingRequired"] = true;
  if (v.Applied) j["applied"] = true;
  if (v.Starting) j["starting"] = true;
  if (!v.Error.empty()) j["error"] = v.Error;
  // The code is present only after a private upsert, as upsertResult leaves it empty otherwise.
  if (!v.PairingCode.empty()) j["pairingCode"] = v.PairingCode;
}

void to_json(base::OrderedJson& j, const TelegramIdentityDeleteResult& v) {
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["deleted"] = v.Deleted;
  if (v.Applied) j["applied"] = true;
  if (v.Starting) j["starting"] = true;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(base::OrderedJson& j, const Binding& v) {
  j = base::OrderedJson::object();
  j["channel"] = v.Channel;
  j["identityId"] = v.IdentityID;
  j["peerId"] = v.PeerID;
  j["directory"] = v.Directory;
  // Zero stands for "no time known": ListBindings stores 0 when the router reports none.
  if (v.UpdatedAt != 0) j["updatedAt"] = v.UpdatedAt;
}

void to_json(base::OrderedJson& j, const BindingsResult& v) {
  j = base::OrderedJson::object();
  j["items"] = base::OrderedJson::array();
  for (const auto& item : v.Items) j["items"].push_back(item);
}

void to_json(base::OrderedJson& j, const BindingMutationResult& v) {
  j = base::OrderedJson::object();
  j["ok"] = v.OK;
  j["channel"] = v.Channel;
  j["identityId"] = v.IdentityID;
  j["peerId"] = v.PeerID;
  // The directory appears after a binding was set and cleared appears after one was removed;
  // UpsertBinding fills just one of the two.
  if (!v.Directory.empty()) j["directory"] = v.Directory;
  if (v.Cleared) j["cleared"] = true;
}

// ---- the service

Service::Service(Options options)
    : router_(router::Client::New(options.RouterURL, options.HTTPClient,
                                  std::move(options.DeviceID),
                                  std::move(options.AccountID))),
      http_(options.HTTPClient),
      weixin_base_(options.WeixinBaseURL),
      long_poll_(options.WeixinLongPollTimeout),
      now_(options.Now ? std::move(options.Now)
                       : [] { return std::chrono::system_clock::now(); }),
      logins_(std::make_shared<weixinLoginStore>(now_)) {}

// Builds a service from the application's configuration. GetOrCreateDeviceID is handed over as a
// function and not called here, so building the service doesn't itself fetch or create an id. The
// router URL and the account id, by contrast, are read now, and a later change of configuration
// doesn't reach this service.
std::shared_ptr<Service> New(std::shared_ptr<router::HttpClient> http) {
  Options o;
  o.RouterURL = base::TrimmedSpace(cfg::AppCfg().RereroraRouterURL);
  o.HTTPClient = std::move(http);
  o.DeviceID = mods::statistics::GetOrCreateDeviceID;
  o.AccountID = cfg::AppCfg().VarnelUserID;
  return std::make_shared<Service>(std::move(o));
}

// Creates the service under the lock, so that threads racing on the first call get the same one.
// The returned pointer shares ownership, so a caller's service stays alive even if SetDefault
// replaces it meanwhile.
std::shared_ptr<Service> Default() {
  std::lock_guard l(default_mu);
  if (!default_service) default_service = New(nullptr);
  return default_service;
}

// Passing null resets the state: the next Default() builds a new service. Callers that already
// hold the earlier one keep using it.
void SetDefault(std::shared_ptr<Service> service) {
  std::lock_guard l(default_mu);
  default_service = std::move(service);
}

// -- telegram

base::Result<TelegramIdentitiesResult> Service::ListTelegramIdentities(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  // The lambda captures ctx by reference. That holds because listIdentities runs it before
  // returning and doesn't keep it; the lambdas of the other identity methods rely on the same.
  return listIdentities<base::Result<router::TelegramIdentitiesResponse>>(
      workspace_id, requested_id, "list_telegram_identities_failed",
      [&] { return router_.ListTelegramIdentities(ctx); });
}

base::Result<TelegramIdentityUpsertResult> Service::UpsertTelegramIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const UpsertTelegramIdentityInput* input) const {
  using In = UpsertTelegramIdentityInput;
  using Req = router::TelegramIdentityUpsertInput;
  using Resp = base::Result<router::TelegramIdentityUpsertResponse>;
  // Only the token is specific to Telegram. The first lambda checks the untrimmed token, which is
  // fine because the check ignores blanks, and the second one sends it trimmed.
  return upsertIdentity<Req, In, Resp>(
      workspace_id, input, "upsert_telegram_identity_failed",
      [](const In& in) -> std::vector<Required> {
        return {{in.Token, "token_required", "telegram token is required"}};
      },
      [](const In& in, Req& req) { req.Token = base::TrimmedSpace(in.Token); },
      [&](const Req* req) { return router_.UpsertTelegramIdentity(ctx, req); },
      [](const Resp& r) -> const router::UpsertIdentityResult& {
        // This reply nests the common result in a member, so the lambda picks it out. The
        // reference is into r, and r is read only after the template has checked it for failure.
        return r->Telegram;
      });
}

base::Result<TelegramIdentityDeleteResult> Service::DeleteTelegramIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  using Resp = base::Result<router::TelegramIdentityDeleteResponse>;
  return deleteIdentity<Resp>(
      workspace_id, requested_id, "delete_telegram_identity_failed",
      [&](const std::string& id) {
        return router_.DeleteTelegramIdentity(ctx, id);
      },
      [](const Resp& r) -> const router::DeleteIdentityResult& {
        return r->Telegram;
      });
}

// -- feishu

base::Result<FeishuIdentitiesResult> Service::ListFeishuIdentities(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  return listIdentities<base::Result<router::FeishuIdentitiesResponse>>(
      workspace_id, requested_id, "list_feishu_identities_failed",
      [&] { return router_.ListFeishuIdentities(ctx); });
}

base::Result<TelegramIdentityUpsertResult> Service::UpsertFeishuIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const UpsertFeishuIdentityInput* input) const {
  using In = UpsertFeishuIdentityInput;
  using Req = router::FeishuIdentityUpsertInput;
  using Resp = base::Result<router::FeishuIdentityUpsertResponse>;
  return upsertIdentity<Req, In, Resp>(
      workspace_id, input, "upsert_feishu_identity_failed",
      [](const In& in) -> std::vector<Required> {
        // Only these two are required. The verification token and the encrypt key are sent as
        // well, as empty strings if the caller gave none.
        return {{in.AppID, "app_id_required", "feishu appId is required"},
                {in.AppSecret, "app_secret_required",
                 "feishu appSecret is required"}};
      },
      [](const In& in, Req& req) {
        req.AppID = base::TrimmedSpace(in.AppID);
        req.AppSecret = base::TrimmedSpace(in.AppSecret);
        req.VerificationToken = base::TrimmedSpace(in.VerificationToken);
        req.EncryptKey = base::TrimmedSpace(in.EncryptKey);
      },
      [&](const Req* req) { return router_.UpsertFeishuIdentity(ctx, req); },
      [](const Resp& r) -> const router::UpsertIdentityResult& {
        return r->Feishu;
      });
}

base::Result<TelegramIdentityDeleteResult> Service::DeleteFeishuIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  using Resp = base::Result<router::FeishuIdentityDeleteResponse>;
  return deleteIdentity<Resp>(
      workspace_id, requested_id, "delete_feishu_identity_failed",
      [&](const std::string& id) {
        return router_.DeleteFeishuIdentity(ctx, id);
      },
      [](const Resp& r) -> const router::DeleteIdentityResult& {
        return r->Feishu;
      });
}

base::Result<RouterPassthroughResponse> Service::StartFeishuRegistration(
    const base::Context& ctx, const std::string& workspace_id,
    const base::Json* payload) const {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  // Scoping comes before the request, so a payload for another identity or directory never reaches
  // the router.
  TRY(base::Json scoped, scopeFeishuRegistrationPayload(scope, payload));
  auto r = router_.StartFeishuRegistrationRaw(ctx, scoped);
  if (!r) {
    return base::Fail(wrapRouterError("start_feishu_registration_failed",
                                      std::move(r).error()));
  }
  // A reply is passed on with the router's status code and content type, without being interpreted
  // here. Only a failed call becomes an API error.
  return RouterPassthroughResponse{r->StatusCode, r->ContentType,
                                   std::move(r->Body)};
}

base::Result<RouterPassthroughResponse> Service::PollFeishuRegistration(
    const base::Context& ctx, const std::string& workspace_id,
    const base::Json* payload) const {
  // Resolved only to refuse an unknown workspace; the request itself doesn't use the scope.
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  (void)scope;
  // The copy also turns a null or non-object payload into {}, so the router always gets an object.
  auto r = router_.PollFeishuRegistrationRaw(ctx, clonePayload(payload));
  if (!r) {
    return base::Fail(wrapRouterError("poll_feishu_registration_failed",
                                      std::move(r).error()));
  }
  return RouterPassthroughResponse{r->StatusCode, r->ContentType,
                                   std::move(r->Body)};
}

// -- dingtalk

base::Result<DingtalkIdentitiesResult> Service::ListDingtalkIdentities(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  return listIdentities<base::Result<router::DingtalkIdentitiesResponse>>(
      workspace_id, requested_id, "list_dingtalk_identities_failed",
      [&] { return router_.ListDingtalkIdentities(ctx); });
}

base::Result<TelegramIdentityUpsertResult> Service::UpsertDingtalkIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const UpsertDingtalkIdentityInput* input) const {
  using In = UpsertDingtalkIdentityInput;
  using Req = router::DingtalkIdentityUpsertInput;
  using Resp = base::Result<router::DingtalkIdentityUpsertResponse>;
  // Follows the Feishu pattern with two required credentials, the client id being checked first.
  // The reply itself serves as the common upsert result, so the last lambda returns *r without
  // picking a member.
  return upsertIdentity<Req, In, Resp>(
      workspace_id, input, "upsert_dingtalk_identity_failed",
      [](const In& in) -> std::vector<Required> {
        return {{in.ClientID, "client_id_required",
                 "dingtalk clientId is required"},
                {in.ClientSecret, "client_secret_required",
                 "dingtalk clientSecret is required"}};
      },
      [](const In& in, Req& req) {
        req.ClientID = base::TrimmedSpace(in.ClientID);
        req.ClientSecret = base::TrimmedSpace(in.ClientSecret);
      },
      [&](const Req* req) { return router_.UpsertDingtalkIdentity(ctx, req); },
      [](const Resp& r) -> const router::UpsertIdentityResult& { return *r; });
}

base::Result<TelegramIdentityDeleteResult> Service::DeleteDingtalkIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  using Resp = base::Result<router::DingtalkIdentityDeleteResponse>;
  // The delete reply also serves directly as the common result, unlike the Telegram and Feishu
  // ones, which nest it.
  return deleteIdentity<Resp>(
      workspace_id, requested_id, "delete_dingtalk_identity_failed",
      [&](const std::string& id) {
        return router_.DeleteDingtalkIdentity(ctx, id);
      },
      [](const Resp& r) -> const router::DeleteIdentityResult& { return *r; });
}

// -- quillan

base::Result<QuillanIdentitiesResult> Service::ListQuillanIdentities(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  return listIdentities<base::Result<router::QuillanIdentitiesResponse>>(
      workspace_id, requested_id, "list_quillan_identities_failed",
      [&] { return router_.ListQuillanIdentities(ctx); });
}

base::Result<TelegramIdentityUpsertResult> Service::UpsertQuillanIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const UpsertQuillanIdentityInput* input) const {
  using In = UpsertQuillanIdentityInput;
  using Req = router::QuillanIdentityUpsertInput;
  using Resp = base::Result<router::QuillanIdentityUpsertResponse>;
  // Three credentials are required here and checked in the order listed, so a missing agent id is
  // reported only once the key and the secret are present.
  return upsertIdentity<Req, In, Resp>(
      workspace_id, input, "upsert_quillan_identity_failed",
      [](const In& in) -> std::vector<Required> {
        return {
            {in.AppKey, "app_key_required", "quillan appKey is required"},
            {in.AppSecret, "app_secret_required",
             "quillan appSecret is required"},
            {in.AgentID, "agent_id_required", "quillan agentId is required"}};
      },
      [](const In& in, Req& req) {
        req.AppKey = base::TrimmedSpace(in.AppKey);
        req.AppSecret = base::TrimmedSpace(in.AppSecret);
        req.AgentID = base::TrimmedSpace(in.AgentID);
      },
      [&](const Req* req) { return router_.UpsertQuillanIdentity(ctx, req); },
      [](const Resp& r) -> const router::UpsertIdentityResult& { return *r; });
}

base::Result<TelegramIdentityDeleteResult> Service::DeleteQuillanIdentity(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  using Resp = base::Result<router::QuillanIdentityDeleteResponse>;
  return deleteIdentity<Resp>(
      workspace_id, requested_id, "delete_quillan_identity_failed",
      [&](const std::string& id) {
        return router_.DeleteQuillanIdentity(ctx, id);
      },
      [](const Resp& r) -> const router::DeleteIdentityResult& { return *r; });
}

// -- bindings

base::Result<BindingsResult> Service::ListBindings(
    const base::Context& ctx, const std::string& workspace_id,
    const ListBindingsInput* input) const {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  std::string channel;
  // A null input means no filter: the identity check is skipped and the channel stays empty. A
  // blank channel in the input has the same effect, whereas UpsertBinding refuses one.
  if (input != nullptr) {
    TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->IdentityID));
    channel = normalizeChannel(input->Channel);
    if (!channel.empty() && !isSupportedBindingChannel(channel)) {
      return base::Fail(badRequest("invalid_channel", kChannelMustBe));
    }
  }
  // The identity is sent even when the caller named none, so the router is asked for this
  // workspace's bindings only.
  router::BindingsListOptions opts{channel, scope.IdentityID};
  auto listed = router_.ListBindings(ctx, &opts);
  if (!listed) {
    return base::Fail(
        wrapRouterError("list_bindings_failed", std::move(listed).error()));
  }
  BindingsResult out;
  for (const auto& b : listed->Items) {
    // The reply is checked again although the request named the identity, so nothing from another
    // identity gets out even if the router returns more. The id is normalised for the comparison
    // and the scope's form is written to the result.
    if (normalizeIdentityID(b.IdentityID) != scope.IdentityID) continue;
    out.Items.push_back({b.Channel, scope.IdentityID, b.PeerID, b.Directory,
                         b.UpdatedAt.value_or(0)});
  }
  return out;
}

// Sets or clears the directory of one peer on one channel; a blank directory means clear. All
// checks on the identity, channel and peer come before the branch, so both actions have the same
// preconditions.
base::Result<BindingMutationResult> Service::UpsertBinding(
    const base::Context& ctx, const std::string& workspace_id,
    const UpsertBindingInput* input) const {
  if (input == nullptr) {
    return base::Fail(
        badRequest("invalid_request", "request body is required"));
  }
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->IdentityID));
  const std::string channel = normalizeChannel(input->Channel);
  if (!isSupportedBindingChannel(channel)) {
    return base::Fail(badRequest("invalid_channel", kChannelMustBe));
  }
  const std::string peer = base::TrimmedSpace(input->PeerID);
  if (peer.empty()) {
    return base::Fail(badRequest("peer_required", "peerId is required"));
  }
  // These fields are common to both outcomes. OK keeps its default of true, since failures leave
  // through base::Fail and never through this struct.
  BindingMutationResult out;
  out.Channel = channel;
  out.IdentityID = scope.IdentityID;
  out.PeerID = peer;
  if (!base::TrimSpace(input->Directory).empty()) {
    // Unlike a Feishu registration, a binding may point to any folder within the workspace. The
    // resolved path, not the caller's text, is sent to the router and returned.
    TRY(std::string dir,
        normalizeScopedDirectory(scope.Path, input->Directory));
    router::BindingUpsertInput req{channel, scope.IdentityID, peer, dir};
    auto r = router_.SetBinding(ctx, &req);
    if (!r) {
      return base::Fail(
          wrapRouterError("set_binding_failed", std::move(r).error()));
    }
    // Moved only now, after the request has been built from dir and the router call is over.
    out.Directory = std::move(dir);
    return out;
  }
  // Reached only with a blank directory, as the branch above returns on every path.
  auto r = router_.ClearBinding(ctx, channel, scope.IdentityID, peer);
  if (!r) {
    return base::Fail(
        wrapRouterError("clear_binding_failed", std::move(r).error()));
  }
  out.Cleared = true;
  return out;
}

}  // namespace halvorn::apis::service::channel
