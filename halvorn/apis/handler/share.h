// The share routes: file and JSON-snapshot uploads under the workspace
// prefixes, and the console's share credential check, creation and query.
#pragma once

#include <string>

#include "base/json/json.h"
#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// POST /share/upload: filePath (or path), filename, sessionId, messageId and
// partId from a JSON body, else the query, else a form body.
webservice::core::APIResult UploadShareFile(webservice::RequestContext& c);
// POST /share/upload-json: the body is the snapshot.
webservice::core::APIResult UploadShareJSON(webservice::RequestContext& c);
// GET /credential[?refresh=1]: the console's answer with its secrets masked.
webservice::core::APIResult GetShareCredentialDebug(
    webservice::RequestContext& c);
// POST /create: the body passed to the console; its answer as JSON.
webservice::core::APIResult CreateShare(webservice::RequestContext& c);
// GET /query?code=&type=: the console's answer as JSON.
webservice::core::APIResult QueryShare(webservice::RequestContext& c);

// What replaces a secret in the credential check's answer.
inline constexpr char kSecretMask[] = "******";
// Every value of a secret key, at any depth, replaced by kSecretMask.
void MaskShareSecrets(base::Json& j);
// "1", "y", "on", "yes", "true" in any case, blanks around allowed.
bool isTruthy(std::string_view v);

}  // namespace halvorn::apis::handler
