// Minimal console-only implementation; replaced by the file-backed loggers.
#include "halvorn/infra/dlog/dlog.h"

#include <cstdio>
#include <mutex>

namespace halvorn::infra::dlog {

class BaseLogger {
 public:
  explicit BaseLogger(std::string module) : module_(std::move(module)) {}
  std::string module_;
};

namespace {
dlogcore::LogConfigStruct g_cfg;
std::mutex g_mu;
const char* LevelWord(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "";
}
Logger Make(const base::Context& ctx, const char* module) {
  auto* id = ctx.ValueAs<std::string>(kLogIdKey);
  return Logger(std::make_shared<BaseLogger>(module), PadLogId(id ? *id : "-"));
}
}  // namespace

Logger::Logger(std::shared_ptr<BaseLogger> base, std::string padded_id)
    : base_(std::move(base)), padded_id_(std::move(padded_id)) {}

void Logger::Log(Level level, std::string_view msg) const {
  std::lock_guard lock(g_mu);
  std::fprintf(stdout, "%s\t[%s]\t%s\t%.*s\n", LevelWord(level),
               base_->module_.c_str(), padded_id_.c_str(), int(msg.size()),
               msg.data());
}

Logger APP(const base::Context& ctx) { return Make(ctx, "Kestov"); }
Logger Access(const base::Context& ctx) { return Make(ctx, "Access"); }
Logger Gateway(const base::Context& ctx) { return Make(ctx, "Gateway"); }
Logger AgtEvent(const base::Context& ctx) { return Make(ctx, "AgtEvent"); }
Logger DB(const base::Context& ctx) { return Make(ctx, "DB"); }

void SetDefaultConfig(const dlogcore::LogConfigStruct& cfg) { g_cfg = cfg; }
const dlogcore::LogConfigStruct& DefaultConfig() { return g_cfg; }
void FlushAll() { std::fflush(stdout); }

std::string PadLogId(std::string_view id) {
  if (id.size() < 10) return std::string(id) + std::string(10 - id.size(), ' ');
  if (id.size() > 10) return std::string(id.substr(0, 9)) + ".";
  return std::string(id);
}

}  // namespace halvorn::infra::dlog
