/*
 * Runs LineConn over Unix socket pairs, with raw writes or a second LineConn at the other end. A
 * shared helper reads until the first failure, so most tests compare both the lines and the kind
 * of error that ended them. The rest check what a local close and a vanished peer report.
 */
#include "base/net/line_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace base::net {
namespace {

struct Pair {
  Fd a, b;
};

Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

void Send(const Fd& fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

// Every line the connection yields until it fails, and the failure's kind.
std::pair<std::vector<std::string>, const ErrorKind*> ReadAll(LineConn& conn) {
  std::vector<std::string> lines;
  while (true) {
    auto line = conn.ReadLine();
    if (!line) return {lines, line.error().kind()};
    // Copied, because the view is valid only until the next ReadLine.
    lines.emplace_back(*line);
  }
}

TEST(LineConnTest, SplitsLinesPerOptions) {
  struct Case {
    const char* name;
    LineOptions options;
    std::string input;
    std::vector<std::string> lines;
    const ErrorKind* end;
  };
  // In the first case the final "c\r" has no LF, yet it counts as a line and still loses its CR.
  // In the last, "abcdef" fills the 4-byte limit before the end of the stream is seen, so it ends
  // in kLineTooLong instead of a kept tail.
  const Case cases[] = {
      {"cr dropped, tail kept",
       {},
       "a\r\n\nb\r\nc\r",
       {"a", "", "b", "c"},
       &kEof},
      {"cr kept", {.drop_cr = false}, "\r\nb\n", {"\r", "b"}, &kEof},
      {"tail dropped", {.keep_unterminated = false}, "a\nb", {"a"}, &kEof},
      // The limit counts the LF: 4 bytes fit, 5 do not.
      {"at the limit", {.max_line = 4}, "abc\nabcd\n", {"abc"}, &kLineTooLong},
      {"tail over the limit", {.max_line = 4}, "abcdef", {}, &kLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = SocketPair();
    Send(p.b, c.input);
    // Ends the stream after the input, so that ReadAll stops with kEof.
    p.b.Reset();
    LineConn conn(std::move(p.a), c.options);
    auto [lines, end] = ReadAll(conn);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(end, c.end);
  }
}

TEST(LineConnTest, LinesSplitAcrossWritesAndManyInOneWrite) {
  Pair p = SocketPair();
  LineConn conn(std::move(p.a));
  std::string big(200000, 'x');
  // Writes from its own thread, since a blocking write of the big line may have to wait for the
  // reader to make room.
  std::jthread writer([&] {
    Send(p.b, "one\ntw");
    Send(p.b, "o\n" + big.substr(0, 100000));
    Send(p.b, big.substr(100000) + "\nlast\n");
    p.b.Reset();
  });
  auto [lines, end] = ReadAll(conn);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", big, "last"}));
  EXPECT_EQ(end, &kEof);
}

TEST(LineConnTest, ConcurrentWritersNeverInterleave) {
  Pair p = SocketPair();
  LineConn writer(std::move(p.a));
  LineConn reader(std::move(p.b), {.max_line = 1 << 20});
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Length and letter both follow from `t`: thread 2 sends 5002 times 'c'. The reader can
        // thus check a line's length from its first byte, and a mix of two threads' bytes shows
        // up.
        std::string line(5000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(writer.WriteLine(line));
      });
    }
    // Ends the stream only after the writers are done. This needs a thread of its own because
    // ReadAll must drain about 4 MB meanwhile, or the writers could block for good.
    std::jthread closer([&] {
      for (auto& t : threads) t.join();
      ::shutdown(writer.fd(), SHUT_WR);
    });
    auto [lines, end] = ReadAll(reader);
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    for (const auto& l : lines) {
      ASSERT_EQ(l.size(), 5000u + (l[0] - 'a'));
      EXPECT_EQ(l.find_first_not_of(l[0]), std::string::npos);
    }
  }
}

// `p.b` stays open throughout, so the read can end only through Close, and must report kClosed
// rather than kEof.
TEST(LineConnTest, CloseEndsABlockedReadAndLaterWrites) {
  Pair p = SocketPair();
  LineConn conn(std::move(p.a));
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.Close();
  });
  auto line = conn.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(kClosed));
  auto w = conn.WriteLine("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kClosed));
}

// The connection itself was not closed, so the error is kIo. Asio sends with MSG_NOSIGNAL on
// Linux, which turns the broken pipe into an error code instead of a SIGPIPE.
TEST(LineConnTest, WriteToAGonePeerFails) {
  Pair p = SocketPair();
  LineConn conn(std::move(p.a));
  p.b.Reset();
  auto w = conn.WriteLine("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kIo)) << w.error().message();
}

}  // namespace
}  // namespace base::net
