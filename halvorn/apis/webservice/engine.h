// The HTTP engine: a route tree per method with ":param" and "*wildcard"
// segments, route groups with prefixes and middleware, and engine-wide
// middleware that also runs for requests no route matches.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "halvorn/apis/webservice/body_plan.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::webservice {

// Writes `msg` to standard error and ends the process with exit code 1: for
// programming errors in route registration, found at start-up.
[[noreturn]] void Fatal(std::string_view msg);

class Engine;
struct RouteNode;

class RouterGroup {
 public:
  // A sub-group below this one; `middleware` runs before its routes.
  RouterGroup Group(std::string_view relative_path,
                    HandlersChain middleware = {}) const;
  // Middleware for routes registered in this group from now on.
  RouterGroup& Use(HandlerFunc middleware);
  // Registers `handlers` (after the group's middleware) for one method and
  // path, with how the server reads the route's request bodies. A
  // conflicting registration is a programming error and ends the program.
  void Handle(std::string_view method, std::string_view relative_path,
              HandlersChain handlers, BodyPlan body = kWholeBody);
  void Handle(std::string_view method, std::string_view relative_path,
              HandlerFunc handler, BodyPlan body = kWholeBody) {
    Handle(method, relative_path, HandlersChain{std::move(handler)}, body);
  }
  void GET(std::string_view path, HandlerFunc h) {
    Handle("GET", path, std::move(h));
  }
  void POST(std::string_view path, HandlerFunc h) {
    Handle("POST", path, std::move(h));
  }
  void PUT(std::string_view path, HandlerFunc h) {
    Handle("PUT", path, std::move(h));
  }
  void PATCH(std::string_view path, HandlerFunc h) {
    Handle("PATCH", path, std::move(h));
  }
  void DELETE(std::string_view path, HandlerFunc h) {
    Handle("DELETE", path, std::move(h));
  }

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers);

 private:
  friend class Engine;
  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middleware: runs for every route registered afterwards and
  // for requests that match no route.
  Engine& Use(HandlerFunc middleware);
  // Engine-wide middleware that runs before all others and before anything
  // of the request's body is read: a check that refuses without the body
  // (the caller check). It must not block or call Next; nothing of a
  // request it aborts is read or logged. Added before any route.
  Engine& UseFirst(HandlerFunc middleware);

  // What the engine decides about a request before its body is read.
  struct Admission {
    // Answered already (refused by a UseFirst middleware, redirected): none
    // of its body is wanted.
    bool answered = false;
    // How the body of a request not answered is read.
    BodyPlan body;
  };
  // Routes the request and runs the UseFirst middleware, then the route's
  // own check (BodyPlan::admit). No match is served
  // as 404 (also for a known path under another method); a path that
  // differs from a route only by a trailing slash is redirected (301 for
  // GET, 307 otherwise).
  Admission Admit(RequestContext& c) const;
  // Runs the rest of the chain of an admitted request.
  void Serve(RequestContext& c) const;
  // Answers an admitted request with `status` and the text `message`
  // through the engine-wide middleware, without its route's handlers: its
  // body was refused (over the route's limit, late, malformed).
  void Refuse(RequestContext& c, int status, std::string_view message) const;
  // Admit, then Serve.
  void ServeHTTP(RequestContext& c) const;

  // The chain that `method` and `path` reach, with the path values, or null
  // (no redirect, no middleware run).
  const HandlersChain* Lookup(std::string_view method, std::string_view path,
                              Params* params) const;

  void SetRunMode(std::string mode) { run_mode_ = std::move(mode); }
  const std::string& RunMode() const { return run_mode_; }

  // "/a//b/" -> "/a/b/"; joins a group's base path and a relative path.
  static std::string JoinPaths(std::string_view base, std::string_view rel);

 private:
  friend class RouterGroup;
  void addRoute(const std::string& method, const std::string& path,
                HandlersChain handlers, BodyPlan body);
  const RouteNode* find(const std::string& method, std::string_view path,
                        Params* params) const;

  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> trees_;
  HandlersChain no_route_;  // the engine-wide middleware
  size_t first_ = 0;        // of which the UseFirst ones lead
  bool grouped_ = false;    // a group has copied the middleware
  std::string run_mode_ = "debug";
};

}  // namespace halvorn::apis::webservice
