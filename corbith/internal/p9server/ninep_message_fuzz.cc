// Feeds a byte stream to the 9P protocol layer as a run of frames over a
// small real tree (a temporary share), the way a connection would.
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

namespace {

std::filesystem::path& shareDir() {
  static std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("ninep_fuzz_" + std::to_string(::getpid()));
  return dir;
}

std::shared_ptr<p9::ShareRegistry> fuzzRegistry() {
  static std::shared_ptr<p9::ShareRegistry> registry = [] {
    const auto& dir = shareDir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(shareDir(), ec);
    });
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "file.txt") << "hello";
    std::filesystem::create_symlink("/etc", dir / "out");
    auto r = p9::NewShareRegistry();
    (void)r->Add("c", dir.string(), false);
    return r;
  }();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p9::Session session(
      p9::NewMultiRootAttacher(fuzzRegistry()),
      p9::p9ulogAdapter(corbith::internal::logger::Logger("9PServer")));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The stream as the connection reads it: a bad size ends it.
  while (in.size() >= 4) {
    uint32_t n = p9::LoadU32(in.data());
    if (n < p9::kHeaderSize || n > session.max_frame() || n > in.size()) break;
    std::string reply = session.Handle(in.substr(0, n));
    if (reply.size() < p9::kHeaderSize) __builtin_trap();
    in.remove_prefix(n);
  }
  return 0;
}
