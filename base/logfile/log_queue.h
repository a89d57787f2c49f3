// Background writing for log lines: callers push finished lines and return at
// once; one thread hands them, in order and in batches, to a sink (usually a
// fan-out over RotatingFile::WriteLines, rotating_file.h).
//
//   base::logfile::LogQueue q(
//       [&file](std::span<const LogLine> batch) { ... file.WriteLines(...); },
//       {.linger = std::chrono::milliseconds(2)});
//   q.Push({std::move(line)});
//   q.Flush();  // everything pushed so far has reached the sink
//
// The thread starts with the first line and is joined by Stop or the
// destructor, after everything queued has been written; lines pushed after
// Stop go to the sink on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace base::logfile {

struct LogLine {
  std::string text;
  std::chrono::system_clock::time_point time{};
  int tag = 0;  // the user's own routing mark (a category, a file)
};

class LogQueue {
 public:
  struct Options {
    // How long a batch keeps gathering after its first line; a line reaches
    // the sink at most this late (plus the sink's own time). After a batch
    // the writer also waits this long for the next before it sleeps: while
    // lines keep coming, Push never has to wake it.
    std::chrono::milliseconds linger{0};
    // A batch with this many lines or bytes goes at once.
    size_t batch_lines = 512;
    size_t batch_bytes = size_t{1} << 20;
    // Lines waiting at most before Push waits for room; 0: no bound.
    size_t capacity = 0;
    // The writer thread's name (at most 15 characters), for ps and gdb.
    const char* thread_name = "log-writer";
  };
  // Called on the queue's thread, one batch at a time.
  using Sink = std::function<void(std::span<const LogLine>)>;

  explicit LogQueue(Sink sink);
  LogQueue(Sink sink, Options options);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  void Push(LogLine line);
  // Waits until every line pushed before the call has reached the sink.
  void Flush();
  // Writes what is queued and joins the thread.
  void Stop();
  // Undoes Stop: the next line starts a thread again.
  void Restart();

 private:
  void Run();
  bool BatchFullLocked() const;

  Sink sink_;
  Options options_;

  std::mutex mu_;
  std::condition_variable wake_;      // the writer: lines or a flush
  std::condition_variable progress_;  // Flush and Push waiting for room
  std::vector<LogLine> pending_;
  size_t pending_bytes_ = 0;
  uint64_t queued_ = 0;   // lines pushed
  uint64_t written_ = 0;  // lines handed to the sink
  bool writer_waiting_ = false;
  bool flush_requested_ = false;
  bool stopped_ = false;
  bool joined_ = false;   // the thread has finished (or never started)
  std::mutex direct_mu_;  // serialises sink calls after Stop
  std::jthread thread_;   // last: joined before the members above go
};

}  // namespace base::logfile
