// Opens N keep-alive connections to 127.0.0.1:PORT that never send
// anything, and holds them until it is signalled; with --free-port prints a
// port that was free a moment ago; with --time-start PORT CMD... starts CMD
// and prints the milliseconds until 127.0.0.1:PORT accepts a connection and
// the process id (CMD keeps running). A helper of the HTTP benchmark script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--time-start") == 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[3], argv + 3);
      _exit(127);
    }
    if (pid < 0) return 1;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      close(fd);
      if (rc == 0) {
        std::printf("%.2f %d\n",
                    std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - t0)
                        .count(),
                    pid);
        return 0;
      }
      usleep(100);
    }
    std::printf("timeout %d\n", pid);
    return 1;
  }
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s PORT COUNT | --free-port | --time-start PORT "
                 "CMD...\n",
                 argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  int open = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    ++open;
  }
  std::printf("holding %d connections\n", open);
  std::fflush(stdout);
  pause();
  return 0;
}
