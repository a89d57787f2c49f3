// The agent server's wire model: every record Halvorn sends to or receives
// from the agent, with exact JSON reading and writing.
//
//   auto sessions = model::Decode<model::List<model::Session>>(body);
//   auto text = model::Encode(prompt_input);  // base::Result<std::string>
//   auto ev = model::Decode<model::GlobalEvent>(sse_data);
//   if (auto* idle = ev->payload.get<model::EventSessionIdle>()) ...
#pragma once

#include "halvorn/clients/rererora/model/config.h"
#include "halvorn/clients/rererora/model/event.h"
#include "halvorn/clients/rererora/model/message.h"
#include "halvorn/clients/rererora/model/request.h"
#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/model/wire.h"
