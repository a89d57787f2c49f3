// The agent's event stream arrives in chunks cut wherever the network cuts
// it: framing must not depend on where the cuts fall. Input: one byte for the
// line cap, one for the chunk sizes, one for how many events the consumer
// takes, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/clients/rererora/client/sse.h"

namespace {

using halvorn::clients::rererora::client::SSEData;
using halvorn::clients::rererora::client::SSEFramer;

struct Outcome {
  std::vector<std::string> events;
  bool stopped = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in chunks of 1 + (seed-driven) bytes; seed 0 feeds it whole.
Outcome run(std::string_view stream, size_t max_line, uint8_t seed,
            size_t take) {
  Outcome out;
  SSEFramer f(
      [&](SSEData data) {
        out.events.push_back(std::move(data).Take());
        return out.events.size() < take;
      },
      [] { return true; }, [](size_t, std::string_view) {}, max_line);
  uint32_t state = seed;
  while (!stream.empty()) {
    size_t n = stream.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 17);
    }
    if (!f.Feed(stream.substr(0, n))) break;
    stream.remove_prefix(n);
  }
  f.Finish();
  out.stopped = f.stopped();
  if (f.error()) out.error = f.error()->message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t max_line = 8 + data[0];
  const uint8_t seed = data[1] | 1;
  const size_t take = data[2] == 0 ? SIZE_MAX : data[2];
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  Outcome whole = run(stream, max_line, 0, take);
  Outcome cut = run(stream, max_line, seed, take);
  if (!(whole == cut)) std::abort();
  for (const auto& e : whole.events) {
    if (e.size() > max_line) std::abort();
  }
  return 0;
}
