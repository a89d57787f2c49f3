// The workspace audit route: the newest entries of the audit trail that an
// outside workspace server keeps as one JSON entry per line.
#pragma once

#include <string>

#include "base/error.h"
#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// The limit query value: missing, not a number or not above 0: 50; at most
// 200.
int parseAuditLimit(std::string_view value);

// $DADORAZA_DATA_DIR (trimmed, "~/" expanded), else
// <home>/.dadoraza/dadoraza-server.
base::Result<std::string> resolveDadorazaDataDir();

// The first existing of <data dir>/audit/<id>.jsonl and
// <workspace>/.rererora/dadoraza/audit.jsonl; "" when neither exists.
base::Result<std::string> resolveAuditFilePath(const std::string& workspace_id,
                                               const std::string& workspace);

// GET /audit: {"items": [...]}, newest first.
webservice::core::APIResult ListWorkspaceAudit(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
