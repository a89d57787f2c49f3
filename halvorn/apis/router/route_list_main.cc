// Prints Halvorn's route table as the Markdown list that README.md carries
// (scripts/route-list puts it there and checks that it still matches).
// Groups sharing a set of prefixes are listed together, in the order the
// table first uses each set; the methods of one path and handler share a row.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/apis/router/table.h"

namespace halvorn::apis::router {
namespace {

std::string_view AnswerOf(Proc p) {
  switch (p) {
    case Proc::kPlain:
      return "plain";
    case Proc::kEnvelope:
      return "envelope";
    case Proc::kSkill:
      return "skill";
    case Proc::kOwn:
      break;
  }
  return "own";
}

std::string Heading(Prefixes p) {
  if (p == Prefixes::kRoot) return "At the root:";
  std::string out = "Below each of ";
  const auto list = PrefixList(p);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i + 1 == list.size() ? " and " : ", ";
    out += "`" + std::string(list[i]) + "`";
  }
  return out + ":";
}

struct Row {
  std::string methods;
  std::string path;
  std::string_view handler;
  Proc proc;
};

void Print(Prefixes prefixes) {
  std::vector<Row> rows;
  for (const RouteGroup& g : kRouteGroups) {
    if (g.prefixes != prefixes) continue;
    for (const Route& r : g.rows) {
      std::string path = std::string(g.sub) + std::string(r.path);
      if (path.empty()) path = "/";
      bool merged = false;
      for (Row& row : rows) {
        if (row.path == path && row.handler == r.handler) {
          row.methods += ", " + std::string(r.method);
          merged = true;
          break;
        }
      }
      if (!merged)
        rows.push_back({std::string(r.method), path, r.handler, r.proc});
    }
  }
  std::printf("%s\n\n| method | path | handler | answer |\n|---|---|---|---|\n",
              Heading(prefixes).c_str());
  for (const Row& row : rows) {
    std::printf("| %s | `%s` | `%.*s` | %.*s |\n", row.methods.c_str(),
                row.path.c_str(), static_cast<int>(row.handler.size()),
                row.handler.data(), static_cast<int>(AnswerOf(row.proc).size()),
                AnswerOf(row.proc).data());
  }
}

}  // namespace
}  // namespace halvorn::apis::router

int main() {
  namespace router = halvorn::apis::router;
  // Each set of prefixes once, where the table first uses it.
  std::vector<router::Prefixes> order;
  for (const router::RouteGroup& g : router::kRouteGroups) {
    bool seen = false;
    for (router::Prefixes p : order) seen = seen || p == g.prefixes;
    if (!seen) order.push_back(g.prefixes);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) std::printf("\n");
    router::Print(order[i]);
  }
  return 0;
}
