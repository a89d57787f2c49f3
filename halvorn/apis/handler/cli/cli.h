// The CLI login routes: start and end a login of a command-line tool in the
// agent. Both always answer 200 with {"code", "message", "result"}.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::cli {

void CLIRegistrationAsync(webservice::RequestContext& c);
void CLIClose(webservice::RequestContext& c);

struct CLIError {
  int64_t code = -1;
  std::string message;
};
// An agent error with a code: that code and its user text (the agent's own
// text for codes without one); any other error: -1 and its text.
CLIError getCLIErrorMessage(const base::Error& err);

}  // namespace halvorn::apis::handler::cli
