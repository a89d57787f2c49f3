// The entry of every fuzz target built with g++: runs
// LLVMFuzzerTestOneInput once per input file, so the same binary replays a
// corpus (ctest), reproduces one crash, and runs under afl-fuzz ("@@").
//
//   <name>_fuzz [FILE|DIR]...   each file; each regular file of a DIR
//   <name>_fuzz                 standard input
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runOne(const std::string& bytes) {
  // A copy of exactly the input's size, so reading one byte past its end is
  // a heap overflow the sanitizer sees.
  std::vector<uint8_t> buf(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::string in((std::istreambuf_iterator<char>(std::cin)), {});
    runOne(in);
    return 0;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read\n", f.c_str());
      return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Named first, so a sanitizer report that ends the process says which
    // input caused it.
    if (files.size() > 1) std::fprintf(stderr, "input %s\n", f.c_str());
    runOne(bytes);
  }
  std::fprintf(stderr, "ran %zu inputs\n", files.size());
  return files.empty() ? 2 : 0;
}
