// The one place where route handlers are bound to the names the route table
// uses. Each subsystem binds its handlers before the routes are registered,
// one line per handler:
//
//   registry.Bind("ListSkill", skill::ListSkill);         // returns APIResult
//   registry.Bind("SandboxProxy", agent::SandboxProxy);   // writes its answer
//
// A name the table does not know does not compile. A route whose handler is
// not bound answers a "not implemented" error through its processor.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvorn/apis/router/table.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::router {

class Registry {
 public:
  // Binds `handler` to `name`. A handler returning APIResult serves the
  // rows that go through a processor; one returning void serves the rows
  // that write their own answer. A kind that does not fit the row, or a
  // second binding of one name, ends the program at start-up.
  template <typename F>
  void Bind(HandlerName name, F&& handler) {
    using Out = std::invoke_result_t<F&, webservice::RequestContext&>;
    if constexpr (std::is_void_v<Out>) {
      bindOwn(name, webservice::HandlerFunc(std::forward<F>(handler)));
    } else {
      bindAPI(name, webservice::core::APIHandler(std::forward<F>(handler)));
    }
  }

  // The bound handler, or null when none is.
  const webservice::core::APIHandler* API(std::string_view name) const;
  const webservice::HandlerFunc* Own(std::string_view name) const;
  bool IsBound(std::string_view name) const;

  // Every handler name of the table (and the handlers rows delegate to)
  // that nothing is bound to yet, in table order without repeats.
  std::vector<std::string_view> Unbound() const;

 private:
  void bindAPI(HandlerName name, webservice::core::APIHandler h);
  void bindOwn(HandlerName name, webservice::HandlerFunc h);

  std::map<std::string, webservice::core::APIHandler, std::less<>> api_;
  std::map<std::string, webservice::HandlerFunc, std::less<>> own_;
};

// The process-wide registry that apis::Startup registers from.
Registry& DefaultRegistry();

// The answer of a route whose handler is not bound: an APIError with code
// "NOT_IMPLEMENTED" and "not implemented: <name>" as message.
base::Error NotImplemented(std::string_view handler);

}  // namespace halvorn::apis::router
