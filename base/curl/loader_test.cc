#include "base/curl/loader.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace base::curl {
namespace {

TEST(LibcurlLoaderTest, BindsTheInstalledLibrary) {
  EXPECT_EQ(ProbeLibcurl(kLibcurlSoname), "");
}

TEST(LibcurlLoaderTest, UnloadableLibraryIsNamedWithTheReason) {
  struct Case {
    const char* soname;
    const char* reason;  // part of the loader's own text
  };
  for (const Case& c : {
           Case{"libkestov-missing-curl.so.4", "cannot open shared object"},
           // Loads, but holds none of libcurl's functions.
           Case{"libz.so.1", "curl_global_init"},
       }) {
    std::string error = ProbeLibcurl(c.soname);
    EXPECT_NE(error.find(std::string("cannot load ") + c.soname + ": "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// libcurl is not in the global scope (no load-time dependency), and the
// trampolines are not exported for libcurl's internal calls to bind to.
TEST(LibcurlLoaderTest, NeitherLibcurlNorTrampolinesAreGlobal) {
  CURL* easy = curl_easy_init();  // binds libcurl, if not yet
  ASSERT_NE(easy, nullptr);
  curl_easy_cleanup(easy);
  for (const char* name : {"curl_easy_init", "curl_easy_setopt", "curl_free"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Needs a process where nothing has bound libcurl yet: the death test's
// child, started afresh.
TEST(LibcurlLoaderTest, HoldKeepsOtherThreadsFromBinding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BindingHold hold;
        std::atomic<bool> bound{false};
        std::thread other([&] {
          curl_free(nullptr);
          bound = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (bound) std::_Exit(1);
        CURL* easy = curl_easy_init();  // the holder's own calls go ahead
        if (!easy || bound) std::_Exit(2);
        curl_easy_cleanup(easy);
        hold.Release();
        other.join();
        std::_Exit(bound ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base::curl
