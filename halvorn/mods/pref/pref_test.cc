/*
 * Tests the preference store and the key protector against real files in temporary directories. A
 * restart is imitated by opening a second Store over the same files, so what it returns must have
 * come from disk. Several tests search the file text or error messages for a known key to show
 * that it does not appear in clear. The last parts run threads against one store and against
 * several protectors sharing a key file.
 */
#include "halvorn/mods/pref/pref.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json/json.h"

namespace halvorn::mods::pref {
namespace {

namespace fs = std::filesystem;

// Long and distinctive, so finding it in a file or a message can only mean that the key was
// written there.
constexpr char kSecret[] = "sk-test-0123456789abcdef";

// Gives each test its own directory, with the preference file and the key file side by side as in
// the real layout. The "halvorn" folder is not created here; loading a store or WriteFile does
// that.
class PrefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pref_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "halvorn" / "kestov-app.json"; }
  fs::path key_file() const { return dir_ / "halvorn" / "kestov-app.key"; }

  // A fresh store over the same files, as after a restart.
  std::unique_ptr<Store> Open() {
    auto s = std::make_unique<Store>(
        file(), std::make_shared<KeyFileAesGcmProtector>(key_file(), "test"));
    auto st = s->Load(ctx_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the store.
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }
  std::string FileText() const {
    // The fallback text makes a missing file show up as a plain mismatch in a comparison.
    return base::ReadFile(file()).value_or("<none>");
  }
  void WriteFile(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
};

TEST_F(PrefTest, NoFileMeansEmptyPreferencesAndFirstSaveCreatesIt) {
  auto s = Open();
  EXPECT_FALSE(s->GetCustomLLMProvider());
  EXPECT_FALSE(s->IsVarnelInternalUserEverDetected().value());
  // Loading makes the directory but writes no file when there is nothing to seal.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(s->SetVarnelInternalUserEverDetected());
  EXPECT_EQ(FileText(), R"({"varnelInternalUserEverDetected":true})");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_TRUE(Open()->IsVarnelInternalUserEverDetected().value());
}

TEST_F(PrefTest, LoadingRemovesTheTemporaryOfAKilledSave) {
  WriteFile(R"({"varnelInternalUserEverDetected":true})");
  // A name of the kind a killed save leaves behind, with half-written JSON in it. Loading must
  // remove it and still read the whole file next to it.
  const fs::path left = file().string() + ".0123456789abcdef.tmp";
  std::ofstream(left) << R"({"varnelInter)";
  EXPECT_TRUE(Open()->IsVarnelInternalUserEverDetected().value());
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(PrefTest, EmptyObjectRoundTripsAndRemoveDropsTheKey) {
  WriteFile("{}");
  auto s = Open();
  EXPECT_FALSE(s->GetCustomLLMProvider());
  // Removing a provider that was not set still succeeds and saves.
  ASSERT_TRUE(s->RemoveCustomLLMProvider());
  EXPECT_EQ(FileText(), "{}");

  ASSERT_TRUE(
      s->SetCustomLLMProvider("https://llm.example/v1", kSecret, "m", 8, 4));
  ASSERT_TRUE(s->RemoveCustomLLMProvider());
  EXPECT_EQ(FileText(), "{}");
}

TEST_F(PrefTest, ProviderIsNormalisedStoredSealedAndReadBack) {
  auto s = Open();
  // The address has outer spaces, the endpoint suffix and a trailing slash, so the result is right
  // only if these are removed in the proper order.
  ASSERT_TRUE(s->SetCustomLLMProvider(
      "  https://llm.example/v1/chat/completions/ ",
      std::string(" ") + kSecret + "\n", " qwen ", 128000, 8192));
  auto p = s->GetCustomLLMProvider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->BaseURL, "https://llm.example/v1");
  EXPECT_EQ(p->APIKey, kSecret);
  EXPECT_EQ(p->Model, "qwen");

  std::string text = FileText();
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  auto doc = base::ParseOrderedJson(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["customLLMProvider"].items()) keys.push_back(k);
  // The order in which SaveLocked writes the members is part of the check, which is why the
  // document is parsed with its order kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"baseURL", "apiKey", "model",
                                            "contextLimit", "outputLimit"}));
  EXPECT_TRUE(IsSealed(doc["customLLMProvider"]["apiKey"].get<std::string>()));

  struct stat st {};
  // Sealing the first key created the key file, which must be readable and writable by its owner
  // alone.
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Open()->GetCustomLLMProvider();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->APIKey, kSecret);
  EXPECT_EQ(again->ContextLimit, 128000);
  EXPECT_EQ(again->OutputLimit, 8192);
}

TEST_F(PrefTest, ValidationFailuresInOrder) {
  struct Case {
    std::string url;
    std::string model;
    int64_t ctx_limit, out_limit;
    std::string want;
  } cases[] = {
      {"   ", "m", 1, 1, "baseURL is required"},
      {"///", "m", 1, 1, "baseURL is required"},
      {"ftp://files.example", "m", 1, 1,
       "baseURL must start with http:// or https://"},
      {"llm.example/v1", "m", 1, 1, "baseURL is invalid: \"llm.example/v1\""},
      {"/v1", "m", 1, 1, "baseURL is invalid: \"/v1\""},
      {"https://", "m", 1, 1, "baseURL is invalid: \"https:\""},
      {"http://bad host", "m", 1, 1, "baseURL is invalid: \"http://bad host\""},
      {"http://h:port", "m", 1, 1, "baseURL is invalid: \"http://h:port\""},
      {"http://h\x01", "m", 1, 1, "baseURL is invalid: \"http://h\\x01\""},
      {"HTTPS://H.example", " ", 1, 1, "model is required"},
      {"http://h", "m", 0, 0, "contextLimit must be > 0"},
      {"http://h", "m", 1, -1, "outputLimit must be > 0"},
  };
  auto s = Open();
  for (const auto& c : cases) {
    auto st = s->SetCustomLLMProvider(c.url, kSecret, c.model, c.ctx_limit,
                                      c.out_limit);
    ASSERT_FALSE(st) << c.url;
    EXPECT_EQ(st.error().message(), c.want) << c.url;
    EXPECT_EQ(st.error().message().find(kSecret), std::string::npos);
  }
  // After all the refused calls the store is still empty and no file has been written.
  EXPECT_FALSE(s->GetCustomLLMProvider());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(Validate(nullptr).error().message(),
            "customLLMProvider is required");
}

TEST_F(PrefTest, PlainKeyFromAnOlderFileIsReadAndSealed) {
  WriteFile(
      std::string(R"({"customLLMProvider":{"baseURL":"http://h","apiKey":")") +
      kSecret + R"(","model":"m","contextLimit":10,"outputLimit":5}})");
  auto s = Open();
  EXPECT_EQ(s->GetCustomLLMProvider()->APIKey, kSecret);
  // No setter was called, so the load itself must have rewritten the file.
  EXPECT_EQ(FileText().find(kSecret), std::string::npos);
  EXPECT_EQ(Open()->GetCustomLLMProvider()->APIKey, kSecret);
}

TEST_F(PrefTest, BadFilesStopLoadingAndStayUntouched) {
  for (const char* text :
       {"{", "[]", R"({"customLLMProvider":{"contextLimit":"1"}})",
        R"({"varnelInternalUserEverDetected":"yes"})",
        R"({"customLLMProvider":{"outputLimit":1.5}})"}) {
    WriteFile(text);
    // Built by hand because Open() expects the load to succeed.
    Store s(file(),
            std::make_shared<KeyFileAesGcmProtector>(key_file(), "test"));
    EXPECT_FALSE(s.Load(ctx_)) << text;
    EXPECT_EQ(FileText(), text);
  }
  // An unknown member and a null provider are both accepted when loading.
  WriteFile(R"({"unknown":1,"customLLMProvider":null})");
  EXPECT_FALSE(Open()->GetCustomLLMProvider());
}

TEST_F(PrefTest, LostKeyFileKeepsTheSealedValueUntilReplaced) {
  ASSERT_TRUE(Open()->SetCustomLLMProvider("http://h", kSecret, "m", 10, 5));
  std::string sealed =
      base::ParseJson(FileText()).value()["customLLMProvider"]["apiKey"];
  // Without its key file the sealed value can no longer be opened, but the rest of the provider is
  // still readable.
  fs::remove(key_file());

  auto s = Open();
  auto p = s->GetCustomLLMProvider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->APIKey, "");
  EXPECT_EQ(p->Model, "m");
  // An unrelated change rewrites the whole file, and the sealed key must come through it unchanged
  // in case the key file is restored.
  ASSERT_TRUE(s->SetVarnelInternalUserEverDetected());
  EXPECT_EQ(base::ParseJson(FileText()).value()["customLLMProvider"]["apiKey"],
            sealed);

  // Setting a provider again replaces the kept value, and the new key opens after a restart.
  ASSERT_TRUE(s->SetCustomLLMProvider("http://h", "new-key", "m", 10, 5));
  EXPECT_EQ(Open()->GetCustomLLMProvider()->APIKey, "new-key");
}

TEST_F(PrefTest, ConcurrentChangesNeverInterleaveTheirSaves) {
  auto s = Open();
  {
    // The threads are joined at the end of this scope, so the file is read back only after the
    // last save.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 10; ++j) {
          // Threads 0 and 2 replace the provider while 1 and 3 set the flag and read. Either
          // change rewrites the whole file, so a save made from stale state would lose the other
          // one.
          if (i % 2 == 0) {
            ASSERT_TRUE(
                s->SetCustomLLMProvider("http://h", kSecret, "m", 1 + j, 1));
          } else {
            ASSERT_TRUE(s->SetVarnelInternalUserEverDetected());
            (void)s->GetCustomLLMProvider();
          }
        }
      });
    }
  }
  auto back = Open();
  EXPECT_TRUE(back->IsVarnelInternalUserEverDetected().value());
  EXPECT_EQ(back->GetCustomLLMProvider()->APIKey, kSecret);
}

TEST(ProtectorTest, SealedValuesAreBoundToKeyAndPurpose) {
  std::string tmpl = (fs::temp_directory_path() / "protect_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  KeyFileAesGcmProtector a(dir / "k", "field-a");
  auto sealed = a.Protect(kSecret);
  ASSERT_TRUE(sealed);
  EXPECT_NE(*a.Protect(kSecret), *sealed);  // fresh nonce every time
  EXPECT_EQ(a.Unprotect(*sealed).value(), kSecret);
  // An empty value can be sealed too, and comes back empty.
  EXPECT_EQ(a.Unprotect(*a.Protect("")).value(), "");

  // Another instance on the same key file (a restart) opens it.
  EXPECT_EQ(
      KeyFileAesGcmProtector(dir / "k", "field-a").Unprotect(*sealed).value(),
      kSecret);
  // The right key file with another purpose is not enough to open the value.
  EXPECT_FALSE(KeyFileAesGcmProtector(dir / "k", "field-b").Unprotect(*sealed));

  std::string tampered = *sealed;
  // Picks "B" when the character is already "A", so the text is sure to differ.
  tampered[tampered.size() - 3] =
      tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a.Unprotect(tampered));
  // A correct prefix with an unreadable or empty body must give an error and not an empty key.
  EXPECT_FALSE(a.Unprotect("enc:v1:!!!"));
  EXPECT_FALSE(a.Unprotect("enc:v1:"));

  // A damaged key file is refused, never replaced.
  std::ofstream(dir / "short") << "abc";
  KeyFileAesGcmProtector damaged(dir / "short", "field-a");
  auto st = damaged.Protect(kSecret);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(kSecret), std::string::npos);
  // Still the three bytes of "abc", so no new key was written over it.
  EXPECT_EQ(fs::file_size(dir / "short"), 3u);
  fs::remove_all(dir);
}

TEST(ProtectorTest, RacingFirstUsesAgreeOnOneKey) {
  std::string tmpl = (fs::temp_directory_path() / "protect_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  // Separate instances share nothing in memory, so they can agree on a key only through the file.
  std::vector<std::unique_ptr<KeyFileAesGcmProtector>> ps;
  for (int i = 0; i < 8; ++i) {
    ps.push_back(std::make_unique<KeyFileAesGcmProtector>(dir / "k", "p"));
  }
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<std::string> sealed(ps.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ps.size(); ++i) {
      threads.emplace_back([&, i] { sealed[i] = ps[i]->Protect("v").value(); });
    }
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    // Each value is opened by the next instance, with the last one wrapping round to instance 0,
    // so instances holding different keys would fail here.
    EXPECT_EQ(ps[(i + 1) % ps.size()]->Unprotect(sealed[i]).value(), "v");
  }
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  // The key file alone may remain; a leftover temporary from a thread that lost the race would be
  // counted too.
  EXPECT_EQ(files, 1);
  fs::remove_all(dir);
}

TEST(CurrentModelTest, DefaultsWhenNotOverridden) {
  // The choice is read once per process, so the test cannot clear the variable and try again; it
  // skips instead.
  if (const char* env = std::getenv("KESTOV_TREVIK_LLM_PROVIER"); env && *env) {
    GTEST_SKIP() << "overridden by the environment";
  }
  EXPECT_EQ(GetCurLLMProvider(), (std::pair<std::string, std::string>{
                                     "OrvanePersonalQuota", "glm-5"}));
}

}  // namespace
}  // namespace halvorn::mods::pref
