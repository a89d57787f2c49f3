// The `log` section of Halvorn's configuration.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn::infra::dlog::dlogcore {

struct LogConfigStruct {
  int64_t LogLevel = 2;  // console: 1 info+, 0 warn+, anything else debug+
  int64_t LibLogLevel = 1;
  std::string LogDir = "./log/";
  bool LogToStd = true;
  // Bytes (52428800 = 50 MiB); the rotating writers get it in whole
  // megabytes, at least 1.
  int64_t LogMaxSize = 52428800;
  int64_t LogBackup = 3;
  int64_t LogMaxAgeDays = 7;
  std::string LogDefModName = "Main";
};

}  // namespace halvorn::infra::dlog::dlogcore
