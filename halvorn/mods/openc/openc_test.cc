/*
 * Tests the limit update both on strings and on real files in a temporary directory. Expected
 * results are compared as whole texts, so a stray change to spacing, member order or a comment
 * fails the test. The file tests go through the variant that takes a directory, which keeps the
 * user's own configuration out of reach. Failure cases also read the file back to show that it was
 * not rewritten.
 */
#include "halvorn/mods/openc/openc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace halvorn::mods::openc {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory, used as the configuration directory, and removes it
// afterwards. The configuration file does not exist until a test writes it.
class OpencTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "openc_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given, so the path is copied to dir_ only
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "rererora" / "rererora.json"; }
  // The mode is set with chmod after the stream has closed, so the umask cannot alter it.
  void Write(const std::string& text, mode_t mode = 0640) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  std::string Read() const { return base::ReadFile(file()).value(); }
  base::Status Update(int64_t c = 128000, int64_t o = 8192) {
    return UpdateRereroraCfgProviderIn(ctx_, dir_.string(), c, o);
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
};

TEST_F(OpencTest, PrettyDocumentGetsLimitsAndKeepsEverythingElse) {
  Write(R"({
  "$schema": "https://example.invalid/config.json",
  // the user's own note
  "provider": {
    "custom": {
      "name": "Custom",
      "models": {
        "qwen-2.5": {
          "name": "Qwen"
        },
        "glm": {
          "limit": {
            "context": 1,
            "note": "kept"
          }
        }
      }
    },
    "other": {
      "options": { "baseURL": "http://x" }
    },
    "empty": { "models": {} }
  },
  "model": "custom/glm"
}
)");
  struct stat before {};
  ::stat(file().c_str(), &before);
  ASSERT_TRUE(Update());
  // The model without a limit gets a one-line object with spaces copied from its own "name":
  // "Qwen", while the existing multi-line limit keeps its layout and its note, and gains output as
  // a new last line.
  EXPECT_EQ(Read(), R"({
  "$schema": "https://example.invalid/config.json",
  // the user's own note
  "provider": {
    "custom": {
      "name": "Custom",
      "models": {
        "qwen-2.5": {
          "name": "Qwen",
          "limit": {"context": 128000, "output": 8192}
        },
        "glm": {
          "limit": {
            "context": 128000,
            "note": "kept",
            "output": 8192
          }
        }
      }
    },
    "other": {
      "options": { "baseURL": "http://x" }
    },
    "empty": { "models": {} }
  },
  "model": "custom/glm"
}
)");
  struct stat after {};
  ::stat(file().c_str(), &after);
  // The file was created with 0640, so this shows that the rewrite carried the mode over.
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // A second run only replaces values.
  std::string once = Read();
  // Going to 64000 and 4096 and back to 128000 and 8192 must give the same bytes; a run that added
  // members instead of replacing them would leave a longer text.
  ASSERT_TRUE(Update(64000, 4096));
  ASSERT_TRUE(Update());
  EXPECT_EQ(Read(), once);
}

TEST_F(OpencTest, CompactDocumentAndOddModels) {
  // Each input is patched with context 7 and output 3. In the first case the empty model has no
  // spacing to copy and gets ": ", while its neighbour with "x":1 gets the compact form.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"provider":{"p":{"models":{"a":{},"b":{"x":1}}}}})",
       R"({"provider":{"p":{"models":{"a":{"limit": {"context": 7, "output": 3}},)"
       R"("b":{"x":1,"limit":{"context":7,"output":3}}}}}})"},
      // A non-object limit is replaced; a non-object model is left alone.
      {R"({"provider":{"p":{"models":{"a":{"limit":null},"b":"x"}}}})",
       R"({"provider":{"p":{"models":{"a":{"limit":{"context":7,"output":3}},"b":"x"}}}})"},
      // Keys are exact: no nesting is made out of the points.
      {R"({"provider":{"p.q":{"models":{"v1.5":{"limit":{"output":1}}}}}})",
       R"({"provider":{"p.q":{"models":{"v1.5":{"limit":{"output":3,"context":7}}}}}})"},
      {R"({"provider":{}})", R"({"provider":{}})"},
  };
  for (const auto& c : cases) {
    auto out = PatchModelLimits(c.in, 7, 3);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

TEST_F(OpencTest, FailuresLeaveTheFileAlone) {
  // Nothing has been written yet, so this is the missing file case.
  auto st = Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "rererora.json not exist under " + dir_.string());

  // An array or string as provider, no provider at all, and a root that is not an object share one
  // message.
  for (const char* text : {R"({"provider":[]})", R"({"model":"x"})", "[]",
                           R"({"provider":"x"})"}) {
    Write(text);
    st = Update();
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(),
              "invalid rererora.json: missing provider object");
    EXPECT_EQ(Read(), text);
  }
  // One closing brace is missing, so parsing fails before the provider is looked up.
  Write(R"({"provider":{"p":{"models":{"a":{}}}})");
  st = Update();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "invalid rererora.json: invalid JSON at"))
      << st.error().message();

  Write(R"({"provider":{"p":{"models":{"a":{}}}}})");
  // The context is cancelled before the call and the file is valid, so the unchanged text shows
  // that the check comes ahead of the write.
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(UpdateRereroraCfgProviderIn(ctx, dir_.string(), 1, 1)
                  .error()
                  .Is(base::kCanceled));
  EXPECT_EQ(Read(), R"({"provider":{"p":{"models":{"a":{}}}}})");
}

TEST_F(OpencTest, SymlinkedFileIsUpdatedThroughTheLink) {
  fs::create_directories(file().parent_path());
  fs::path real = dir_ / "real.json";
  std::ofstream(real) << R"({"provider":{"p":{"models":{"a":{}}}}})";
  fs::create_symlink(real, file());
  ASSERT_TRUE(Update(5, 6));
  // A rename onto the link's own path would have left a regular file here and the old text in
  // real.json.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(
      base::ReadFile(real).value(),
      R"({"provider":{"p":{"models":{"a":{"limit": {"context": 5, "output": 6}}}}}})");
}

}  // namespace
}  // namespace halvorn::mods::openc
