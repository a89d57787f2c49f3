// HTTP handlers of the interface's own error and analytics reports. Both
// answer {"success": true} under the plain processor; a push error (no push
// client, empty type or subtype) or a body that does not bind is the error.
//
//   POST /api/other/errEventPush  {tp, subType, msg, extraData}
//   POST /api/other/anaEventPush  {tp, subType, msg, data, extraData}
#pragma once

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/mods/eventpush/eventpush.h"

namespace halvorn::apis::handler::eventpush {

using mods::eventpush::Pusher;

// De-duplicated (15 s per type and subtype) into the error store; the
// front end's extraData travels as err_extra_data.
webservice::core::APIResult ErrEventPush(webservice::RequestContext& c);
// Into the analytics store, every event.
webservice::core::APIResult AnaEventPush(webservice::RequestContext& c);

// The same handlers on another pusher (tests).
webservice::core::APIHandler MakeErrEventPush(Pusher& pusher);
webservice::core::APIHandler MakeAnaEventPush(Pusher& pusher);

}  // namespace halvorn::apis::handler::eventpush
