/*
 * Keeps one route tree per HTTP method and carries requests through it. Registration joins a
 * group's path and middleware with the route's own and stores the finished chain on a tree node;
 * mistakes there end the process. Admit matches a request's path, attaches the chain to the
 * context and runs only its first_ leading handlers. Serve then runs the rest, or Refuse answers
 * when the body was turned down. Both go on after those leading handlers, so each chain, no_route_
 * included, has to begin with the same ones.
 */
#include "halvorn/apis/webservice/engine.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <cstdlib>

namespace halvorn::apis::webservice {

// One path segment position of the route tree. Static children beat the
// parameter child, which beats a wildcard; a failed branch falls back to
// the next kind (so "/a/:x/c" still matches "/a/b/c" next to "/a/b/d").
struct RouteNode {
  std::map<std::string, std::unique_ptr<RouteNode>, std::less<>> statics;
  std::unique_ptr<RouteNode> param;
  std::string param_name;

  // False for a node that is only passed through, such as "/a/b" when just "/a/b/d" is registered.
  bool has_handlers = false;
  HandlersChain handlers;
  std::string full_path;
  BodyPlan body;

  bool has_wildcard = false;  // "*name" here takes the rest of the path
  std::string wildcard_name;
  HandlersChain wildcard_handlers;
  std::string wildcard_full_path;
  BodyPlan wildcard_body;
};

namespace {

struct Match {
  const HandlersChain* handlers = nullptr;
  const std::string* full_path = nullptr;
  BodyPlan body;
};

// Segments of a path; held inline for paths of usual depth.
using Segments = boost::container::small_vector<std::string_view, 12>;

// Needs a path that begins with '/'. "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives
// {""}, so a trailing slash is a segment of its own. The segments are views and must not outlive
// the path.
Segments splitPath(std::string_view path) {
  Segments segs;
  path.remove_prefix(1);  // leading '/'
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Matches the segments from i on below n, depth first. On failure params is left as it was on
// entry, so the caller can try its next kind of child; on success the values are in path order.
bool matchNode(const RouteNode* n, const Segments& segs, size_t i,
               Params* params, Match* out) {
  if (i == segs.size()) {
    if (!n->has_handlers) return false;
    *out = {&n->handlers, &n->full_path, n->body};
    return true;
  }
  if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
    if (matchNode(it->second.get(), segs, i + 1, params, out)) return true;
  }
  // An empty segment is no value: "/skills//file" does not reach "/skills/:name/file".
  if (n->param && !segs[i].empty()) {
    params->emplace_back(n->param_name, std::string(segs[i]));
    if (matchNode(n->param.get(), segs, i + 1, params, out)) return true;
    params->pop_back();
  }
  // Needs at least one segment left: "/sandbox/" yields the value "/", while "/sandbox" has run
  // out of segments at this node and was decided by the first check.
  if (n->has_wildcard) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    params->emplace_back(n->wildcard_name, std::move(rest));
    *out = {&n->wildcard_handlers, &n->wildcard_full_path, n->wildcard_body};
    return true;
  }
  return false;
}

}  // namespace

void Fatal(std::string_view msg) {
  // The length is passed because a string_view need not end in a null. _Exit runs no destructors
  // or atexit handlers, hence the explicit flush.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(nullptr);
  std::_Exit(1);
}

// ---------------------------------------------------------------------------

RouterGroup::RouterGroup(Engine* engine, std::string base_path,
                         HandlersChain handlers)
    : engine_(engine),
      base_path_(std::move(base_path)),
      handlers_(std::move(handlers)) {}

RouterGroup RouterGroup::Group(std::string_view relative_path,
                               HandlersChain middleware) const {
  // The new group gets its own copy of the chain, so a later Use on this group does not reach it.
  // UseFirst checks this flag for that reason.
  engine_->grouped_ = true;
  HandlersChain chain = handlers_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(engine_, Engine::JoinPaths(base_path_, relative_path),
                     std::move(chain));
}

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

void RouterGroup::Handle(std::string_view method,
                         std::string_view relative_path, HandlersChain handlers,
                         BodyPlan body) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->addRoute(std::string(method),
                    Engine::JoinPaths(base_path_, relative_path),
                    std::move(chain), body);
}

// ---------------------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}) {}
// Defined here, where RouteNode is complete, since destroying trees_ deletes the nodes.
Engine::~Engine() = default;

Engine& Engine::Use(HandlerFunc middleware) {
  RouterGroup::Use(std::move(middleware));
  no_route_ = handlers_;
  return *this;
}

Engine& Engine::UseFirst(HandlerFunc middleware) {
  // Every chain must begin with the same checks: Admit runs them, Serve and
  // Refuse go on after them. A group copies the chain when it is made.
  if (!trees_.empty() || grouped_)
    Fatal("UseFirst after routes or groups were made");
  // Goes behind the earlier UseFirst handlers and ahead of the Use ones: with {A, log} and first_
  // 1, adding B gives {A, B, log} and first_ 2.
  handlers_.insert(handlers_.begin() + static_cast<ptrdiff_t>(first_),
                   std::move(middleware));
  ++first_;
  no_route_ = handlers_;
  return *this;
}

std::string Engine::JoinPaths(std::string_view base, std::string_view rel) {
  // Joins with an extra '/' and folds runs of slashes afterwards: "/a/" and "/b/" give "/a///b/",
  // then "/a/b/". With an empty rel, the base's own ending decides about the trailing slash.
  std::string joined(base);
  if (!rel.empty()) {
    joined.push_back('/');
    joined.append(rel);
  }
  std::string out;
  out.reserve(joined.size() + 1);
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  // A trailing slash is kept only when the relative path asked for it.
  bool want_slash =
      rel.empty() ? (!base.empty() && base.back() == '/') : rel.back() == '/';
  if (out.size() > 1 && out.back() == '/' && !want_slash) out.pop_back();
  return out;
}

void Engine::addRoute(const std::string& method, const std::string& path,
                      HandlersChain handlers, BodyPlan body) {
  if (method.empty()) Fatal("HTTP method can not be empty");
  auto& root = trees_[method];
  if (!root) root = std::make_unique<RouteNode>();
  RouteNode* n = root.get();
  auto segs = splitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      // A wildcard takes all that is left, so it must be the last segment, and it needs a name.
      if (i + 1 != segs.size() || seg.size() == 1) {
        Fatal(fmt::format("invalid wildcard in path '{}'", path));
      }
      if (n->has_wildcard) {
        Fatal(fmt::format("handlers are already registered for path '{} {}'",
                          method, path));
      }
      n->has_wildcard = true;
      n->wildcard_name = std::string(seg.substr(1));
      n->wildcard_handlers = std::move(handlers);
      n->wildcard_full_path = path;
      n->wildcard_body = body;
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty())
        Fatal(fmt::format("empty parameter name in path '{}'", path));
      // Routes through one position share this node and its single name, so "/s/:name" and
      // "/s/:id/file" clash.
      if (!n->param) {
        n->param = std::make_unique<RouteNode>();
        n->param_name = name;
      } else if (n->param_name != name) {
        Fatal(
            fmt::format("':{}' in path '{}' conflicts with the existing "
                        "parameter ':{}'",
                        name, path, n->param_name));
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(seg)];
    if (!child) child = std::make_unique<RouteNode>();
    n = child.get();
  }
  if (n->has_handlers) {
    Fatal(fmt::format("handlers are already registered for path '{} {}'",
                      method, path));
  }
  n->has_handlers = true;
  n->handlers = std::move(handlers);
  n->full_path = path;
  n->body = body;
}

const HandlersChain* Engine::Lookup(std::string_view method,
                                    std::string_view path,
                                    Params* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || path.empty() || path.front() != '/') {
    return nullptr;
  }
  Match m;
  if (!matchNode(tree->second.get(), splitPath(path), 0, params, &m)) {
    return nullptr;
  }
  return m.handlers;
}

Engine::Admission Engine::Admit(RequestContext& c) const {
  const std::string& path = c.Path();
  auto tree = trees_.find(c.Method());
  if (tree != trees_.end() && !path.empty() && path.front() == '/') {
    Params params;
    Match m;
    auto segs = splitPath(path);
    if (matchNode(tree->second.get(), segs, 0, &params, &m)) {
      c.SetRoute(m.handlers, std::move(params), *m.full_path);
      // Runs only the UseFirst handlers; Serve goes on with the rest. The route's own check
      // follows them and is skipped once one has aborted.
      c.NextUpTo(first_);
      if (!c.IsAborted() && m.body.admit && !m.body.admit(c)) c.Abort();
      return {c.IsAborted(), m.body};
    }
    if (c.Method() != "CONNECT" && path != "/") {
      bool has_slash = path.back() == '/';
      std::string alt =
          has_slash ? path.substr(0, path.size() - 1) : path + "/";
      Params ignored;
      if (alt.size() > 0 &&
          matchNode(tree->second.get(), splitPath(alt), 0, &ignored, &m)) {
        // Matching used c.Path(), but the redirect sends the raw path with its slash changed:
        // "/health/?x=1" becomes "/health?x=1".
        std::string location = c.RawPath();
        if (has_slash) {
          location.pop_back();
        } else {
          location.push_back('/');
        }
        if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
        c.Header("Location", location);
        c.Status(c.Method() == "GET" ? 301 : 307);
        c.Writer().WriteHeaderNow();
        return {true, kNoBody};
      }
    }
  }
  // No route: the engine-wide middleware still runs (CORS answers
  // preflights here, the access log records the miss). The answer needs
  // none of the body, which is not read.
  c.SetRoute(&no_route_, {}, "");
  // Serve looks for this 404: if a middleware sets another status without writing, that status is
  // sent without the "not found" text.
  c.Status(404);
  c.NextUpTo(first_);
  return {c.IsAborted(), kNoBody};
}

void Engine::Serve(RequestContext& c) const {
  c.Next();
  if (!c.FullPath().empty()) return;  // routed
  if (c.Written()) return;
  if (c.Writer().Status() == 404) {
    c.String(404, "404 page not found");
  } else {
    c.Writer().WriteHeaderNow();
  }
}

void Engine::Refuse(RequestContext& c, int status,
                    std::string_view message) const {
  // Swaps the route's chain for the engine-wide one and starts at first_, because Admit has
  // already run the handlers before it. The status is set before Next so that middleware can see
  // it.
  c.SetRoute(&no_route_, Params(c.PathParams()), c.FullPath(), first_);
  c.Status(status);
  c.Next();
  if (!c.Written()) c.String(status, message);
}

void Engine::ServeHTTP(RequestContext& c) const {
  if (!Admit(c).answered) Serve(c);
}

}  // namespace halvorn::apis::webservice
