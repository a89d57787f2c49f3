/*
 * Blocking loopback TCP helpers and /proc readers for load measurements. TimeRequest chains
 * Connect, SendAll and ReadUntil against a single start time. Failures come back as -1, false or
 * text without the marker.
 */
#include "bench/streams/load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/fd.h"

namespace bench::streams {

long Status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon and the match at position 0 demand the whole field name; stol skips the blanks and
    // stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int Descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  // With the error_code overloads a vanished or unreadable process ends the loop instead of
  // throwing, leaving the count so far, possibly 0.
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/fd", ec),
       end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

int Connect(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would otherwise
    // end the process.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadUntil(int fd, const std::string& marker,
                      Clock::time_point until) {
  std::string got;
  // Searching all of the text so far finds a marker split across two reads.
  while (got.find(marker) == std::string::npos) {
    // Recomputed on each pass, so a peer that trickles bytes cannot extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return got;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

double TimeRequest(int port, const std::string& request,
                   std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  base::Fd fd(Connect(port));
  if (!fd.valid() || !SendAll(fd.get(), request)) return -1;
  if (ReadUntil(fd.get(), "\r\n\r\n", t0 + limit).find("\r\n\r\n") ==
      std::string::npos) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string Spread::Text(int precision) const {
  if (v.empty()) return "-";
  auto s = v;
  std::sort(s.begin(), s.end());
  char buf[96];
  // An even count takes the upper middle value: 1, 2, 3, 4 prints "1.0/3.0/4.0" at precision 1.
  std::snprintf(buf, sizeof buf, "%.*f/%.*f/%.*f", precision, s.front(),
                precision, s[s.size() / 2], precision, s.back());
  return buf;
}

}  // namespace bench::streams
