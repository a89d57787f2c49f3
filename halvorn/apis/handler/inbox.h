// The workspace inbox routes: list, upload and download the files the user
// hands to the agent, inside <workspace>/.kestov/inbox.
#pragma once

#include <string>
#include <string_view>

#include "halvorn/apis/webservice/core/core.h"

namespace halvorn::apis::handler {

// The inbox folder for the request: the workspace of the path value
// `workspaceId` ("workspace not found" for any other id), or the query value
// `directory` when given, followed by .kestov/inbox. A directory must be the
// workspace folder or lie below it ("invalid path" otherwise), so a caller
// cannot point the inbox at an arbitrary folder.
base::Result<std::string> ResolveInboxRoot(webservice::RequestContext& c);

// GET /inbox: InboxListResponse, newest first.
webservice::core::APIResult ListInbox(webservice::RequestContext& c);
// POST /inbox: multipart field "file", optional target path in the query or
// the form field "path"; written through a ".tmp" file and renamed.
webservice::core::APIResult UploadInbox(webservice::RequestContext& c);
// GET /inbox/:inboxId: the file's bytes as an attachment.
webservice::core::APIResult DownloadInboxItem(webservice::RequestContext& c);

}  // namespace halvorn::apis::handler
