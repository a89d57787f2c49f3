/*
 * Checks IsPortAvailable against a real loopback listener, first while it holds a port and then
 * after it closes, and against numbers outside 0 to 65535.
 */
#include "halvorn/infra/helpers/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorn::infra::helpers {
namespace {

TEST(IsPortAvailableTest, BusyWhileAnotherListenerHoldsThePort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, so no fixed number can clash; getsockname reads the
  // choice back.
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  EXPECT_FALSE(IsPortAvailable(port));
  close(fd);
  EXPECT_TRUE(IsPortAvailable(port));
}

TEST(IsPortAvailableTest, OutOfRangePortIsNotAvailable) {
  EXPECT_FALSE(IsPortAvailable(-1));
  EXPECT_FALSE(IsPortAvailable(70000));
}

}  // namespace
}  // namespace halvorn::infra::helpers
