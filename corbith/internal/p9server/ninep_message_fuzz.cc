// Feeds a byte stream to the 9P protocol layer as a run of frames over a
// small real tree, the way a connection would. The share holds a link to a
// folder beside it; whatever the input, that folder must stay untouched, so
// an escape from the share is a crash here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "corbith/internal/p9server/registry.h"
#include "corbith/internal/p9server/session.h"

namespace p9 = corbith::internal::p9server;
namespace fs = std::filesystem;

namespace {

const fs::path& baseDir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("ninep_fuzz_" + std::to_string(::getpid()));
  return dir;
}

std::shared_ptr<p9::ShareRegistry> fuzzRegistry() {
  static std::shared_ptr<p9::ShareRegistry> registry = [] {
    const fs::path& dir = baseDir();
    fs::create_directories(dir / "share" / "sub");
    fs::create_directories(dir / "outside" / "keep");
    std::ofstream(dir / "share" / "file.txt") << "hello";
    std::ofstream(dir / "outside" / "secret") << "s";
    fs::create_directory_symlink(dir / "outside", dir / "share" / "out");
    fs::create_directory_symlink("../outside", dir / "share" / "up");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(baseDir(), ec);
    });
    auto r = p9::NewShareRegistry();
    (void)r->Add("c", (dir / "share").string(), false);
    return r;
  }();
  return registry;
}

bool outsideIntact() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(baseDir() / "outside", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return !ec && n == 2 &&
         fs::file_size(baseDir() / "outside" / "secret", ec) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p9::Session session(
      p9::NewMultiRootAttacher(fuzzRegistry()),
      p9::p9ulogAdapter(corbith::internal::logger::Logger("9PServer")));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string reply;
  // The stream as the connection reads it: a bad size ends it, and a frame
  // goes to Handle when HandleNow cannot answer it.
  while (in.size() >= 4) {
    uint32_t n = p9::LoadU32(in.data());
    if (n < p9::kHeaderSize || n > session.max_frame() || n > in.size()) break;
    std::string_view frame = in.substr(0, n);
    if (!session.HandleNow(frame, reply)) session.Handle(frame, reply);
    if (reply.size() < p9::kHeaderSize) __builtin_trap();
    in.remove_prefix(n);
  }
  if (!outsideIntact()) __builtin_trap();
  return 0;
}
