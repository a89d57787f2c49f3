/*
 * Tests how DeviceStore keeps the device id and the device facts in files, and how the facts are
 * turned into JSON. The fixture gives a test a fake system root and a separate data directory that
 * doesn't exist yet. Restarts are played by building another DeviceStore over the same directory,
 * so what it returns must come from the files or be worked out again. Tests that need to tell
 * those two apart point the platform at a root without a machine id, where a newly made id is
 * random.
 */
#include "halvorn/mods/statistics/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"

namespace halvorn::mods::statistics {
namespace {

namespace fs = std::filesystem;

class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("devstore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    // The etc directory starts without a machine-id file, so ids are random until SetMachineID is
    // called.
    fs::create_directories(tmp_ / "root/etc");
    dir_ = tmp_ / "user/data/sts";
    // The member starts out on the live root "/"; it must be redirected before a test uses it.
    platform_ = device_info::LinuxPlatform(tmp_ / "root");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  void SetMachineID(const std::string& id) {
    std::ofstream(tmp_ / "root/etc/machine-id") << id;
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << text;
  }
  std::string Read(const std::string& name) {
    // A missing file reads as empty text, so a comparison fails with a message instead of
    // throwing.
    return base::ReadFile(dir_ / name).value_or("");
  }

  fs::path tmp_, dir_;
  device_info::LinuxPlatform platform_;
};

TEST_F(DeviceStoreTest, MachineBasedIdSurvivesRestartAndFileLoss) {
  SetMachineID("0123456789abcdef0123456789abcdef\n");
  std::string first;
  {
    // The inner scope ends this store before the file is deleted, so nothing it holds in memory
    // can help the later one.
    DeviceStore store(dir_, platform_);
    auto id = store.GetOrCreateDeviceID();
    ASSERT_TRUE(id) << id.error().message();
    first = *id;
  }
  EXPECT_TRUE(first.starts_with("1|linux.")) << first;
  EXPECT_EQ(Read(kDeviceIDFile), "{\"device_id\":\"" + first + "\"}");
  // Owner may do everything, group and others may read and enter: mode 0755.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read |
                fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_FALSE(fs::exists(dir_ / "device_id.json.tmp"));

  // With the file gone, the same id can come back only by deriving it from the machine id again.
  fs::remove(dir_ / kDeviceIDFile);
  DeviceStore restarted(dir_, platform_);
  EXPECT_EQ(restarted.GetOrCreateDeviceID().value(), first);
}

TEST_F(DeviceStoreTest, RandomIdIsKeptOnceWritten) {
  platform_ = device_info::LinuxPlatform(tmp_ / "no-root");
  std::string first =
      DeviceStore(dir_, platform_).GetOrCreateDeviceID().value();
  EXPECT_TRUE(first.starts_with("1|linux.ran_")) << first;
  EXPECT_EQ(DeviceStore(dir_, platform_).GetOrCreateDeviceID().value(), first);
  // Asking the platform directly yields a different random id, which proves the match above came
  // from the file.
  EXPECT_NE(device_info::DeviceIDV1(platform_), first);
}

TEST_F(DeviceStoreTest, UnusableIdFilesAreReplaced) {
  platform_ = device_info::LinuxPlatform(tmp_ / "no-root");
  // In order: an empty id, a value that is not a string, an array instead of an object, and JSON
  // that is cut off.
  for (const char* text : {R"({"device_id":""})", R"({"device_id":"x","n":1})",
                           R"(["x"])", "{trunc"}) {
    Write(kDeviceIDFile, text);
    auto id = DeviceStore(dir_, platform_).GetOrCreateDeviceID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("1|linux.ran_")) << text;
    EXPECT_EQ(Read(kDeviceIDFile), "{\"device_id\":\"" + *id + "\"}");
  }
  // An extra field is accepted when its value is a string, unlike the number in the second case
  // above.
  Write(kDeviceIDFile, R"({"device_id":"1|linux.kept","other":"s"})");
  EXPECT_EQ(DeviceStore(dir_, platform_).GetOrCreateDeviceID().value(),
            "1|linux.kept");
}

TEST_F(DeviceStoreTest, WriteFailureIsReturnedAndRetriedNextCall) {
  fs::create_directories(dir_.parent_path());
  // A regular file in the directory's place makes creating it fail whatever the user's permissions
  // are.
  std::ofstream(dir_) << "a file where the directory should be";
  DeviceStore store(dir_, platform_);
  EXPECT_FALSE(store.GetOrCreateDeviceID());
  EXPECT_FALSE(store.GetDeviceInfo());
  fs::remove(dir_);
  // The same store is asked again: the earlier failure must not have been remembered.
  auto id = store.GetOrCreateDeviceID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(store.GetDeviceInfo());
}

TEST_F(DeviceStoreTest, ConcurrentFirstCallsMakeOneId) {
  // With a machine id, all threads would get equal ids even if each made its own, and the test
  // would prove nothing.
  platform_ = device_info::LinuxPlatform(tmp_ / "no-root");  // random ids
  DeviceStore store(dir_, platform_);
  // Sized up front, so the references the threads hold to their slots stay valid.
  std::vector<std::string> ids(8);
  {
    // The jthreads join when this scope closes, so the ids are complete before they are compared.
    std::vector<std::jthread> threads;
    for (auto& slot : ids) {
      threads.emplace_back(
          [&store, &slot] { slot = store.GetOrCreateDeviceID().value(); });
    }
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST_F(DeviceStoreTest, FactsFileIsWrittenIndentedAndNeverRefreshed) {
  DeviceStore store(dir_, platform_);
  auto info = store.GetDeviceInfo();
  ASSERT_TRUE(info) << info.error().message();
  std::string text = Read(kDeviceInfoFile);
  EXPECT_TRUE(text.starts_with("{\n  \"os\": \"linux\",\n  \"os_version\": "))
      << text;
  EXPECT_NE(text.find("\"cpu\": {\n    \"model_name\": "), std::string::npos)
      << text;
  // The fake root has no meminfo, so the total is 0, written without a fraction.
  EXPECT_NE(text.find("\"memory\": {\n    \"total_gb\": 0\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // A hand-written file with only "os" is used as is.
  Write(kDeviceInfoFile, R"({"os":"hand"})");
  // A new store has to read the file; fields missing there keep their defaults, and the file must
  // be left as it was.
  DeviceStore restarted(dir_, platform_);
  types::DeviceInfo want;
  want.OS = "hand";
  EXPECT_EQ(restarted.GetDeviceInfo().value(), want);
  EXPECT_EQ(Read(kDeviceInfoFile), R"({"os":"hand"})");

  // A file of the wrong shape is replaced by collected facts.
  Write(kDeviceInfoFile, R"({"os":"hand","cpu":{"cores":"two"}})");
  // One field of the wrong type rejects the whole file: "hand" must not survive although it was
  // valid by itself.
  EXPECT_EQ(DeviceStore(dir_, platform_).GetDeviceInfo().value().OS, "linux");
}

TEST(DeviceInfoJsonTest, WholeNumbersHaveNoFraction) {
  types::DeviceInfo d;
  d.CPU.Mhz = 2400;
  d.Memory.TotalGB = 14.9;
  std::string text = types::ToJson(d).dump();
  // The closing brace in the search text is what excludes "2400.0".
  EXPECT_NE(text.find("\"mhz\":2400}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"total_gb\":14.9}"), std::string::npos) << text;
  auto back = types::DeviceInfoFromJson(base::Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace halvorn::mods::statistics
