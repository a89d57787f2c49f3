/*
 * Tests the server at two levels. ServerTest registers three small handlers and calls
 * HandleMessage directly, comparing whole reply strings. ConnTest builds on it with Serve running
 * on its own thread and a loopback client, to check line framing, reply order, the length limit
 * and how a connection ends.
 */
#include "tamsen/internal/jsonrpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tamsen::jsonrpc {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  // The handlers cover a fixed success, a result that depends on params, and a failure returned as
  // a value.
  ServerTest() {
    server_.Register("heartbeat", [](const base::Json*) -> Result {
      return base::OrderedJson{{"status", "ok"}};
    });
    server_.Register("echo_params", [](const base::Json* p) -> Result {
      // Answering nullptr with its own error lets a test tell absent params from any value that
      // was sent.
      if (p == nullptr) return std::unexpected(Error{-32602, "no params"});
      // Dumping and parsing again converts Json to the OrderedJson that Result needs. Keys come
      // back in Json's order, so {"b":1,"a":[true]} returns with "a" first.
      return base::OrderedJson::parse(p->dump());
    });
    server_.Register("fail", [](const base::Json*) -> Result {
      return std::unexpected(Error{-32603, "it broke"});
    });
  }
  // Being a base class member, it is destroyed after ConnTest's client_, serving_ and listener_,
  // so the client is gone before the server's destructor waits for its threads.
  Server server_;
};

TEST_F(ServerTest, AnswersPerLine) {
  struct Case {
    std::string line;
    // nullopt means that no reply may be produced at all, which differs from an empty one.
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"heartbeat","id":"a-1"})",
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":"a-1"})"},
      // The id comes back as sent, whatever its JSON form.
      {R"({"jsonrpc":"2.0","method":"heartbeat","id": 1.50})",
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1.50})"},
      {R"({"jsonrpc":"2.0","method":"heartbeat","id":{"k": [1, 2]}})",
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":{"k":[1,2]}})"},
      // Notifications get nothing, also for unknown methods and failures.
      {R"({"jsonrpc":"2.0","method":"heartbeat"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"heartbeat","id":null})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"fail"})", std::nullopt},
      // The envelope is refused even for notifications.
      {R"({"jsonrpc":"1.0","method":"heartbeat","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":7})"},
      {R"({"jsonrpc":"1.0","method":"heartbeat"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":3})"},
      {"null",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request"},"id":null})"},
      // Undecodable lines and members of the wrong type.
      {"not json",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":5,"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"heartbeat","id":1}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"executeInVM","id":"exec-1"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: executeInVM"},"id":"exec-1"})"},
      {R"({"jsonrpc":"2.0","method":"fail","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"it broke"},"id":2})"},
      // Params reach the handler undecoded; absent params are absent.
      {R"({"jsonrpc":"2.0","method":"echo_params","params":{"b":1,"a":[true]},"id":4})",
       R"({"jsonrpc":"2.0","result":{"a":[true],"b":1},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"echo_params","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"no params"},"id":5})"},
  };
  for (const Case& c : cases) {
    // Names the request line in a failure, since all cases share one expectation.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(server_.HandleMessage(c.line), c.reply);
  }
}

TEST_F(ServerTest, RegisterReplacesAnEarlierHandler) {
  // The fixture has already registered this name, so this call takes the overwrite path.
  server_.Register("heartbeat", [](const base::Json*) -> Result {
    return base::OrderedJson{{"status", "replaced"}};
  });
  EXPECT_EQ(
      server_.HandleMessage(R"({"jsonrpc":"2.0","method":"heartbeat","id":1})"),
      R"({"jsonrpc":"2.0","result":{"status":"replaced"},"id":1})");
}

// A client on a real loopback connection to the server.
class ConnTest : public ServerTest {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which the dial below reads back, so parallel runs
    // do not collide.
    auto l = base::net::Listener::Tcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    serving_ = std::jthread([this] { server_.Serve(*listener_); });
    auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                 static_cast<uint16_t>(listener_->port()),
                                 std::chrono::seconds(5));
    ASSERT_TRUE(fd);
    // The client's limit of 8 MiB is well above the server's kMaxLine of 1 MiB, so a long reply
    // does not fail on the reading side.
    client_ = std::make_unique<base::net::LineConn>(
        std::move(*fd), base::net::LineOptions{.max_line = 8 << 20});
  }
  void TearDown() override {
    // Closing must come first: it makes the pending Accept fail, which ends Serve. Joining before
    // that would wait forever.
    listener_->Close();
    serving_.join();
  }
  void Send(std::string_view bytes) {
    // One send call must take all the bytes. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE that would kill the test process.
    ASSERT_EQ(::send(client_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string Reply() {
    auto line = client_->ReadLine();
    // A read error becomes text in angle brackets, so a test can expect the end of the connection
    // with the same EXPECT_EQ as a reply.
    return line ? std::string(*line) : "<" + line.error().message() + ">";
  }

  std::unique_ptr<base::net::Listener> listener_;
  std::jthread serving_;
  std::unique_ptr<base::net::LineConn> client_;
};

TEST_F(ConnTest, RepliesInOrderAndBadLinesDoNotEndTheConnection) {
  // One send carries four non-blank lines but earns three replies: the blank lines are skipped,
  // "garbage" gets a parse error, and the request without an id stays silent. The mix of CRLF and
  // LF checks that both endings are accepted.
  Send(
      "{\"jsonrpc\":\"2.0\",\"method\":\"heartbeat\",\"id\":1}\r\n"
      "\r\n\n"
      "garbage\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"heartbeat\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"heartbeat\",\"id\":2}\r\n");
  EXPECT_EQ(Reply(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})");
  EXPECT_EQ(
      Reply(),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})");
  EXPECT_EQ(Reply(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":2})");
  // A last line without LF is still answered when the client half-closes.
  Send(R"({"jsonrpc":"2.0","method":"heartbeat","id":3})");
  ::shutdown(client_->fd(), SHUT_WR);
  EXPECT_EQ(Reply(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":3})");
  // After the last reply the server reads the end of input and closes its side, which the client
  // sees as EOF.
  EXPECT_EQ(Reply(), "<EOF>");
}

TEST_F(ConnTest, AnOverLongLineEndsTheConnectionWithoutAReply) {
  // The value alone fills kMaxLine, so the envelope around it pushes the line over the limit.
  std::string params(kMaxLine, 'x');
  // Sending from a second thread leaves this one free to read while the send may still be blocked.
  // The thread is declared after params, so it is joined before the string it refers to is
  // destroyed.
  std::jthread sender([&] {
    // The server closes before reading all of it: the send may fail.
    std::string line =
        R"({"jsonrpc":"2.0","method":"echo_params","id":1,"params":")" +
        params + "\"}\n";
    (void)::send(client_->fd(), line.data(), line.size(), MSG_NOSIGNAL);
  });
  auto line = client_->ReadLine();
  ASSERT_FALSE(line);
  // Closing a socket with unread input can reset the connection, so the client may see an I/O
  // error in place of a clean EOF.
  EXPECT_TRUE(line.error().Is(base::kEof) || line.error().Is(base::kIo))
      << line.error().message();
}

TEST_F(ConnTest, ALineJustUnderTheLimitIsServed) {
  std::string head =
      R"({"jsonrpc":"2.0","method":"echo_params","id":1,"params":")";
  // The 3 stands for the closing quote, the brace and the LF. With a head of 57 bytes, params gets
  // 1048576 - 57 - 3 = 1048516, and the whole line is exactly kMaxLine long, the longest one
  // allowed.
  std::string params(kMaxLine - head.size() - 3, 'x');  // "}, LF
  Send(head + params + "\"}\n");
  EXPECT_EQ(Reply(),
            R"({"jsonrpc":"2.0","result":")" + params + R"(","id":1})");
}

}  // namespace
}  // namespace tamsen::jsonrpc
