#include "halvorn/apis/webservice/body_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "testing/process/process.h"

namespace halvorn::apis::webservice::body_store_test {
namespace {

namespace ts = testing_support;
using Load = BodyBudget::Load;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kPage = 4096;

std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

std::string readAll(BodyStore& store) {
  std::string out(store.size(), '\0');
  for (uint64_t at = 0; at < store.size();) {
    auto n = store.ReadAt(out.data() + at, out.size() - at, at);
    if (!n || *n == 0) return "<read failed>";
    at += *n;
  }
  return out;
}

struct TempDir {
  std::filesystem::path path = ts::MakeTempDir("body-store");
  ~TempDir() { std::filesystem::remove_all(path); }
  size_t Entries() const {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(path),
                      std::filesystem::directory_iterator()));
  }
};

// A body in memory takes what its bytes fill: a small one a heap buffer
// at most twice its size, a larger one the pages of its mapping; it gives
// back the pages read, and everything goes back with it.
TEST(BodyStoreTest, MemoryFollowsTheBytes) {
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  BodyBudget budget(1 << 20, 1 << 20, 8, false);
  const std::string body = pattern(3 * kMiB / 4);
  {
    BodyStore store(budget, spill_dir);
    ASSERT_FALSE(store.Append(body.substr(0, 10)));
    EXPECT_EQ(budget.load(), (Load{kKiB, 0, 0}));
    for (size_t at = 10; at < body.size(); at += 1000) {
      ASSERT_FALSE(store.Append(body.substr(at, 1000)));
      EXPECT_LE(store.memory(), std::max<uint64_t>(2 * store.size(), kKiB));
    }
    EXPECT_EQ(store.memory(), (body.size() + kPage - 1) / kPage * kPage);
    EXPECT_EQ(budget.load().memory, store.memory());
    EXPECT_FALSE(store.spilled());
    EXPECT_EQ(store.Whole().value_or(""), body);
    store.Release(body.size());
    EXPECT_EQ(budget.load(), Load{});
    // Emptied, it starts again from nothing, in the mapping it has.
    store.Clear();
    EXPECT_EQ(budget.load(), Load{});
    ASSERT_FALSE(store.Append("again"));
    EXPECT_EQ(readAll(store), "again");
    EXPECT_EQ(budget.load(), (Load{kPage, 0, 0}));
  }
  // A relay's parts pass through one heap buffer: rewound, it keeps its
  // place for the next part, not a new allocation for each.
  {
    BodyStore store(budget, spill_dir);
    ASSERT_FALSE(store.Append(body.substr(0, 4 * kKiB)));
    const uint64_t held = store.memory();
    for (int part = 0; part < 3; ++part) {
      store.Rewind();
      EXPECT_EQ(store.size(), 0u);
      EXPECT_EQ(budget.load().memory, held);
      ASSERT_FALSE(store.Append(body.substr(0, 4 * kKiB)));
      EXPECT_EQ(readAll(store), body.substr(0, 4 * kKiB));
      EXPECT_EQ(store.memory(), held);
    }
    store.Clear();
    EXPECT_EQ(budget.load(), Load{});
  }
  EXPECT_EQ(budget.load(), Load{});
  EXPECT_EQ(dir.Entries(), 0u);
}

// Bytes that find no room in memory take the body to its file, all of it:
// it is read back in parts, or whole into memory granted for it; past the
// file bound the body fails, and a stalled body moves out on its own.
TEST(BodyStoreTest, BytesWithoutRoomGoToTheFile) {
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  BodyBudget budget(64 * kKiB, 512 * kKiB, 8, false);
  const std::string body = pattern(300 * kKiB);
  {
    BodyStore store(budget, spill_dir);
    for (size_t at = 0; at < body.size(); at += 4 * kKiB)
      ASSERT_FALSE(store.Append(body.substr(at, 4 * kKiB)));
    EXPECT_TRUE(store.spilled());
    EXPECT_EQ(budget.load(), (Load{0, body.size(), 0, 1}));
    EXPECT_EQ(readAll(store), body);
    // Whole only with memory for it.
    EXPECT_FALSE(store.Whole().has_value());
    EXPECT_EQ(store.MemoryForWhole(), body.size());
    // More than the whole budget: granted while nothing else is held.
    BodyBudget::Waiter waiter;
    ASSERT_TRUE(budget.Wait(waiter, body.size(), [] {}));
    store.Adopt(body.size());
    auto whole = store.Whole();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, body);
    EXPECT_EQ(budget.load(), (Load{body.size(), 0, 0}));
  }
  EXPECT_EQ(budget.load(), Load{});
  {
    BodyStore store(budget, spill_dir);
    ASSERT_FALSE(store.Append(pattern(10 * kKiB)));
    ASSERT_TRUE(store.Spill());
    EXPECT_EQ(budget.load(), (Load{0, 10 * kKiB, 0, 1}));
    EXPECT_EQ(readAll(store), pattern(10 * kKiB));
    EXPECT_EQ(store.Append(pattern(600 * kKiB)),
              std::make_error_code(std::errc::not_enough_memory));
    EXPECT_EQ(store.size(), 10 * kKiB);
  }
  EXPECT_EQ(budget.load(), Load{});
  EXPECT_EQ(dir.Entries(), 0u);
}

// Spill files keep to their share of the descriptors: a body that needs
// one more fails, keeping its bytes in memory, and gets one once another
// body has given its file back.
TEST(BodyStoreTest, SpillFilesKeepToTheirShare) {
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  BodyBudget budget(1 << 20, 1 << 20, 1, false);
  auto first = std::make_unique<BodyStore>(budget, spill_dir);
  BodyStore second(budget, spill_dir);
  ASSERT_FALSE(first->Append(pattern(kKiB)));
  ASSERT_FALSE(second.Append(pattern(kKiB)));
  ASSERT_TRUE(first->Spill());
  EXPECT_FALSE(second.Spill());
  EXPECT_FALSE(second.spilled());
  EXPECT_EQ(budget.load(), (Load{kKiB, kKiB, 0, 1}));
  EXPECT_EQ(readAll(second), pattern(kKiB));
  first.reset();
  EXPECT_TRUE(second.Spill());
  EXPECT_EQ(budget.load(), (Load{0, kKiB, 0, 1}));
  second.Clear();
  EXPECT_EQ(budget.load(), Load{});
}

// A body that grows is never copied: a 64 MiB one raises the peak by its
// own size, not by the two sizes a copy on growing would hold at once.
TEST(BodyStoreTest, AGrowingBodyIsNeverCopied) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer shadows what is copied";
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  BodyBudget budget(1 << 30, 0, 8, false);
  const std::string piece = pattern(4 * kKiB);
  ts::ResetPeakMemory();
  const int64_t before = ts::ResidentKiB();
  {
    BodyStore store(budget, spill_dir);
    for (uint64_t n = 0; n < 64 * kMiB; n += piece.size())
      ASSERT_FALSE(store.Append(piece));
  }
  EXPECT_LT(ts::PeakResidentKiB() - before, int64_t{64 + 8} << 10);
}

// Runs `body` in a child process (which may then change what the whole
// process sees); its exit code, 0 for good.
template <class Body>
int inChild(Body body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes open with O_TMPFILE fail as on a file system without unnamed files.
bool withoutUnnamedFiles() {
  // The kernel's own O_TMPFILE bit (glibc's __O_TMPFILE adds O_DIRECTORY).
  constexpr uint32_t kUnnamed = 020000000;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where the folder makes no unnamed files, the body goes to a named one,
// unlinked at once: nothing stays in the folder.
TEST(BodyStoreTest, AFolderWithoutUnnamedFilesGetsAnUnlinkedNamedOne) {
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  int code = inChild([&] {
    if (!withoutUnnamedFiles()) return 1;
    if (::open(spill_dir.c_str(), O_TMPFILE | O_RDWR, 0600) >= 0 ||
        errno != EOPNOTSUPP)
      return 2;
    BodyBudget budget(0, 1 << 20, 8, false);
    BodyStore store(budget, spill_dir);
    const std::string body = pattern(100 * kKiB);
    if (store.Append(body) || !store.spilled()) return 3;
    if (dir.Entries() != 0) return 4;
    if (readAll(store) != body) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dir.Entries(), 0u);
}

// A write to the file that fails fails the body and is logged.
TEST(BodyStoreTest, AFailedWriteIsLogged) {
  TempDir dir;
  const std::string spill_dir = dir.path.string();
  const auto log = dir.path / "stderr";
  int code = inChild([&] {
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) return 1;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{64 * kKiB, 64 * kKiB};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    BodyBudget budget(0, 1 << 30, 8, false);
    BodyStore store(budget, spill_dir);
    if (store.Append(pattern(32 * kKiB))) return 3;
    if (store.Append(pattern(64 * kKiB)) !=
        std::make_error_code(std::errc::io_error))
      return 4;
    if (store.Append(pattern(64 * kKiB)) !=
        std::make_error_code(std::errc::io_error))
      return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  auto logged = base::ReadFile(log).value_or("");
  EXPECT_EQ(logged, "http: request body: cannot write its spill file in " +
                        spill_dir + ": File too large\n");
}

}  // namespace
}  // namespace halvorn::apis::webservice::body_store_test
