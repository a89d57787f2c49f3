/*
 * Turns the log upload call into one run of the desk service. The query is bound, its hours are
 * checked and the result is logged before the service packs anything, so a bad value ends the call
 * early with its error. The id that the service returns goes out behind the configured user id, so
 * "u1" and "a.zip" would give "u1/a.zip".
 */
#include "halvorn/apis/handler/desk.h"

#include <charconv>

#include "base/strings.h"
#include "halvorn/apis/service/desk/desk.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::handler {

namespace {

struct packAndUploadAppLogQuery {
  // Empty when the parameter is absent, which selects the default; an explicit 0 is kept and later
  // refused.
  std::optional<int> RecentHours;
  std::vector<std::string> DumpDirs;
};

base::Result<packAndUploadAppLogQuery> BindQuery(
    webservice::RequestContext& c) {
  packAndUploadAppLogQuery q;
  const auto& params = c.QueryParams();
  if (auto it = params.find("recentHours");
      it != params.end() && !it->second.empty()) {
    const std::string& v = it->second.front();
    int n = 0;
    // The parse must end at the last character: "24" binds, while "24h", "+24" and a number too
    // big for int are refused. "-5" binds here and fails the caller's range check. Of repeated
    // values the first alone counts.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty())
      return base::Failf("invalid recentHours {}: an integer is required",
                         base::QuoteText(v));
    q.RecentHours = n;
  }
  if (auto it = params.find("dumpDirs"); it != params.end())
    q.DumpDirs = it->second;
  return q;
}

// Renders the query for the log, e.g. "{24 [/a /b]}", or "{<nil> []}" when nothing was given.
std::string Describe(const packAndUploadAppLogQuery& q) {
  std::string out = "{" + (q.RecentHours ? std::to_string(*q.RecentHours)
                                         : std::string("<nil>"));
  out += " [";
  for (size_t i = 0; i < q.DumpDirs.size(); ++i) {
    if (i) out += " ";
    out += q.DumpDirs[i];
  }
  return out + "]}";
}

}  // namespace

webservice::core::APIResult PackAndUploadAppLog(webservice::RequestContext& c) {
  TRY(auto q, BindQuery(c));
  const int hours = q.RecentHours.value_or(service::desk::kDefaultRecentHours);
  if (hours <= 0) return base::Fail("recentHours must be greater than 0");
  infra::dlog::APP(c.Ctx()).Infof("pack and upload app log query: {}",
                                  Describe(q));
  TRY(std::string id,
      service::desk::PackAndUploadAppLog(c.Ctx(), hours, q.DumpDirs));
  return base::OrderedJson{{"success", true},
                           {"logfid", cfg::AppCfg().VarnelUserID + "/" + id}};
}

}  // namespace halvorn::apis::handler
