/*
 * Tests the seed generator at two levels: the generated texts are searched and parsed as YAML, and
 * finished volumes are listed with isoinfo and unpacked with bsdtar, so both tools must be on the
 * PATH. Each test works in a temporary folder of its own, which the fixture removes afterwards.
 * The volume test reuses one configuration and one output path for several volumes, so it clears
 * its sources and the unpacked copy between rounds.
 */
#include "corbith/internal/cloudinit/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "testing/process/process.h"

namespace corbith::internal::cloudinit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a shell command and returns its standard output; standard error is not captured. A non-zero
// exit is a non-fatal failure, so the caller goes on with whatever was read. For a pipeline the
// shell reports the last command's status: with "isoinfo ... | sort", a failing isoinfo shows only
// in the compared listing.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? ::pclose(p) : -1, 0) << cmd;
  return out;
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-seed-");
  }
  // The environment belongs to the whole process, so a password variable left set would reach the
  // next test. Clearing it here also covers a test that an ASSERT ended early.
  void TearDown() override {
    ::unsetenv("CORBITH_ROOT_PASSWORD");
    fs::remove_all(dir_);
  }
  // The stream is a temporary, closed at the end of its statement, so the data is in the file
  // before the generator reads it.
  void Put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::path dir_;
};

TEST_F(SeedTest, UserDataFollowsSSHMode) {
  SeedConfig c = DefaultSeedConfig("kestov-vm");
  // The whole id must match: the VM id, a dash and 14 digits, of which the first two are fixed as
  // the century.
  EXPECT_TRUE(
      std::regex_match(c.InstanceID, std::regex("kestov-vm-20[0-9]{12}")))
      << c.InstanceID;
  EXPECT_EQ(c.Hostname, "ubuntu-vm");
  EXPECT_FALSE(c.EnableSSH);
  c.RootPassword = "qwerty";

  std::string off = generateUserData(c);
  EXPECT_TRUE(off.starts_with("#cloud-config\n"));
  // The root password appears twice: as the top-level key directly before chpasswd, and indented
  // as the entry of a user. The exact line breaks and indentation tell the two places apart.
  EXPECT_THAT(off, HasSubstr("password: qwerty\nchpasswd:"));
  EXPECT_THAT(off, HasSubstr("      password: qwerty\n      type: text\n"));
  EXPECT_THAT(off, HasSubstr("ssh_pwauth: false\n"));
  EXPECT_THAT(off, HasSubstr("systemctl disable ssh --now"));
  EXPECT_THAT(off, Not(HasSubstr("hvsock-ssh-proxy")));
  EXPECT_THAT(off, Not(HasSubstr("99-vm-sandbox.conf")));

  c.EnableSSH = true;
  std::string on = generateUserData(c);
  EXPECT_THAT(on, HasSubstr("ssh_pwauth: true\n"));
  for (const char* s :
       {"/etc/ssh/sshd_config.d/99-vm-sandbox.conf",
        "/usr/local/bin/hvsock-ssh-proxy.pl",
        "/etc/systemd/system/hvsock-ssh-proxy.service",
        "systemctl restart ssh || systemctl restart sshd || true",
        "systemctl start hvsock-ssh-proxy.service"}) {
    EXPECT_THAT(on, HasSubstr(s));
  }
  EXPECT_THAT(on, Not(HasSubstr("systemctl disable ssh")));
  // Both texts are YAML documents of the expected shape.
  for (const auto& [text, files] : {std::pair{off, 4u}, std::pair{on, 7u}}) {
    YAML::Node d = YAML::Load(text);
    EXPECT_EQ(d["chpasswd"]["users"][0]["name"].as<std::string>(), "root");
    EXPECT_EQ(d["password"].as<std::string>(), "qwerty");
    // SSH adds three entries to write_files, from 4 to 7. Parsing also catches an indentation
    // error that the substring checks would pass.
    EXPECT_EQ(d["write_files"].size(), files);
    EXPECT_TRUE(d["runcmd"].IsSequence());
  }
  EXPECT_EQ(generateMetaData("i-1", "h"),
            "instance-id: i-1\nlocal-hostname: h\n");
}

TEST_F(SeedTest, IdentifierRules) {
  struct Case {
    std::string name;
    bool folder;
    std::string want;
  };
  // With or without an ending, a file name comes to at most 28 characters: "longext" has 7, which
  // leaves 27 - 7 = 20 for the stem, and the dot makes 28. Only the last dot separates an ending,
  // so "a.b.c" becomes "a_b.c".
  const Case cases[] = {
      {"Tool.BIN", false, "tool.bin"},
      {"a.b.c", false, "a_b.c"},
      {"meta-data", false, "meta-data"},
      {"we ird#name", false, "we_ird_name"},
      {"x.abcdefghij", false, "x.abcdefgh"},
      {std::string(40, 'n'), false, std::string(28, 'n')},
      {"deps-migration", true, "deps-migration"},
      {std::string(40, 'd'), true, std::string(31, 'd')},
      // The stem keeps 27 less the ending's length.
      {std::string(30, 's') + ".longext", false,
       std::string(20, 's') + ".longext"},
  };
  for (const Case& c : cases) EXPECT_EQ(isoName(c.name, c.folder), c.want);
}

TEST_F(SeedTest, VolumeHoldsExactlyTheSeedFiles) {
  Put(dir_ / "tools" / "tamsen", "ELF-tamsen");
  Put(dir_ / "tools" / "Tool.BIN", "tool");
  fs::create_directories(dir_ / "tools" / "sub");  // folders are skipped
  for (const char* s : {"001.sh", "002.sh", "010.sh", "a1.sh", "notes.txt"})
    Put(dir_ / "deps" / s, std::string("echo ") + s);
  SeedConfig c = DefaultSeedConfig("vm1");
  c.RootPassword = "secret";
  c.VMToolsDir = (dir_ / "tools").string();
  c.DepsMigrationDir = (dir_ / "deps").string();
  fs::path iso = dir_ / "seed.iso";
  ASSERT_TRUE(GenerateSeedISO(iso.string(), c));
  // Only the owner may read the volume, since the user-data inside holds the root password in
  // plain text.
  EXPECT_EQ(fs::status(iso).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // cloud-init's NoCloud source finds its volume by this label.
  std::string pvd = Sh("isoinfo -d -i '" + iso.string() + "'");
  EXPECT_THAT(pvd, HasSubstr("Volume id: cidata"));
  // -R lists the Rock Ridge names and -f prints full paths. Sorting makes the comparison
  // independent of the order of the directory records.
  std::string listing = Sh("isoinfo -R -f -i '" + iso.string() + "' | sort");
  // Comparing the full listing also proves what is left out: notes.txt and the folder "sub" are
  // absent. The "current" file has no source in the deps folder; the generator adds it.
  EXPECT_EQ(listing,
            "/cidata\n"
            "/cidata/deps-migration\n"
            "/cidata/deps-migration/001.sh\n"
            "/cidata/deps-migration/002.sh\n"
            "/cidata/deps-migration/010.sh\n"
            "/cidata/deps-migration/a1.sh\n"
            "/cidata/deps-migration/current\n"
            "/meta-data\n"
            "/user-data\n"
            "/vm-tools\n"
            "/vm-tools/tamsen\n"
            "/vm-tools/tool.bin\n");
  fs::path x = dir_ / "x";
  fs::create_directories(x);
  Sh("cd '" + x.string() + "' && bsdtar -xf '" + iso.string() + "'");
  // Of the all-digit names 001, 002 and 010 the last one wins; a1 sorts after them but does not
  // count.
  EXPECT_EQ(*base::ReadFile(x / "cidata/deps-migration/current"), "010\n");
  EXPECT_EQ(*base::ReadFile(x / "vm-tools/tamsen"), "ELF-tamsen");
  EXPECT_THAT(*base::ReadFile(x / "meta-data"), HasSubstr("instance-id: vm1-"));
  EXPECT_THAT(*base::ReadFile(x / "user-data"), HasSubstr("password: secret"));

  // 9 beats 10 by byte order; no all-digit script means no current file;
  // a vm-tools path naming a file gives a seed without vm-tools.
  struct Case {
    std::vector<const char*> scripts;
    const char* current;  // nullptr: none
  };
  const Case cases[] = {{{"9.sh", "10.sh"}, "9\n"},
                        {{"a1.sh", "b.sh"}, nullptr}};
  for (const Case& k : cases) {
    // Scripts of the round before would otherwise go into this volume too and could change which
    // one is current.
    fs::remove_all(dir_ / "deps");
    for (const char* s : k.scripts) Put(dir_ / "deps" / s, "x");
    c.VMToolsDir = (dir_ / "tools" / "tamsen").string();
    // The output path already holds the previous volume, so this also checks that an existing seed
    // is replaced.
    ASSERT_TRUE(GenerateSeedISO(iso.string(), c));
    std::string files = Sh("isoinfo -R -f -i '" + iso.string() + "'");
    EXPECT_THAT(files, Not(HasSubstr("vm-tools")));
    if (k.current) {
      // Starts from an empty folder, so that a "current" file unpacked earlier cannot satisfy the
      // check.
      fs::remove_all(x);
      fs::create_directories(x);
      Sh("cd '" + x.string() + "' && bsdtar -xf '" + iso.string() + "'");
      EXPECT_EQ(*base::ReadFile(x / "cidata/deps-migration/current"),
                k.current);
    } else {
      EXPECT_THAT(files, Not(HasSubstr("current")));
    }
  }
}

TEST_F(SeedTest, InstanceRootPassword) {
  ::setenv("CORBITH_ROOT_PASSWORD", "qelbux", 1);
  EXPECT_EQ(*InstanceRootPassword(dir_.string()), "qelbux");
  // A password taken from the environment is not stored with the instance.
  EXPECT_FALSE(fs::exists(dir_ / "root-password"));
  // Absent (or not six lower-case letters): one random password per
  // instance, kept for later reads.
  ::setenv("CORBITH_ROOT_PASSWORD", "Bad1", 1);
  auto made = InstanceRootPassword(dir_.string());
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::regex_match(*made, std::regex("[a-z]{6}")));
  EXPECT_EQ(fs::status(dir_ / "root-password").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ::unsetenv("CORBITH_ROOT_PASSWORD");
  // With the variable gone, the value can only come from the stored file: a fresh random one would
  // match by chance once in 26^6, about 309 million.
  EXPECT_EQ(*InstanceRootPassword(dir_.string()), *made);
}

}  // namespace
}  // namespace corbith::internal::cloudinit
