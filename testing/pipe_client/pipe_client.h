// A client of a line-oriented Unix-socket server (Corbith's control pipe), as
// the desktop shell uses it: write request lines, read answer lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class PipeClient {
 public:
  PipeClient() = default;
  ~PipeClient();
  PipeClient(PipeClient&& o) noexcept;
  PipeClient& operator=(PipeClient&&) = delete;

  // Connects to the socket at `path`; false when nothing accepts there.
  bool Connect(const std::string& path);
  // Writes all of `data`; false on a write error.
  bool Send(std::string_view data);
  // The next line without its line feed, or nullopt at the end of the stream,
  // on an error or when `timeout` passes.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `line` and a line feed and reads one answer line.
  std::optional<std::string> Call(std::string_view line);
  // Ends the write direction (the server sees the end of the stream).
  void CloseWrite();
  void Close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// Waits until something accepts connections at the socket `path`.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace testing_support
