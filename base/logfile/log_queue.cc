#include "base/logfile/log_queue.h"

#include <pthread.h>

#include "base/thread.h"

namespace base::logfile {

LogQueue::LogQueue(Sink sink) : LogQueue(std::move(sink), Options{}) {}

LogQueue::LogQueue(Sink sink, Options options)
    : sink_(std::move(sink)), options_(options) {}

LogQueue::~LogQueue() { Stop(); }

bool LogQueue::BatchFullLocked() const {
  return pending_.size() >= options_.batch_lines ||
         pending_bytes_ >= options_.batch_bytes;
}

void LogQueue::Push(LogLine line) {
  std::unique_lock l(mu_);
  if (options_.capacity > 0) {
    progress_.wait(
        l, [&] { return stopped_ || pending_.size() < options_.capacity; });
  }
  if (stopped_) {
    // After Stop: written here, once the thread has finished, so lines
    // still keep their order.
    progress_.wait(l, [&] { return joined_; });
    l.unlock();
    std::lock_guard d(direct_mu_);
    sink_(std::span<const LogLine>(&line, 1));
    return;
  }
  if (!thread_.joinable()) {
    auto writer = base::StartThread([this] { Run(); });
    if (!writer) {
      // No thread to spare for the writer: none has queued a line, so this
      // one is written here, and the next line tries again.
      l.unlock();
      std::lock_guard d(direct_mu_);
      sink_(std::span<const LogLine>(&line, 1));
      return;
    }
    thread_ = std::move(*writer);
  }
  pending_bytes_ += line.text.size();
  pending_.push_back(std::move(line));
  ++queued_;
  // The writer is woken only from its idle wait or for a full batch; while
  // it gathers a batch, further lines just join it.
  if (writer_waiting_ || BatchFullLocked()) {
    writer_waiting_ = false;
    l.unlock();
    wake_.notify_one();
  }
}

void LogQueue::Run() {
  if (options_.thread_name)
    ::pthread_setname_np(::pthread_self(), options_.thread_name);
  std::vector<LogLine> batch;
  std::unique_lock l(mu_);
  auto gathered = [&] {
    return flush_requested_ || stopped_ || BatchFullLocked();
  };
  bool busy = false;  // a batch was just written: more lines are likely
  for (;;) {
    if (busy && pending_.empty() && options_.linger.count() > 0) {
      // While lines keep coming, the next batch is gathered for one linger
      // without Push waking the writer, which would cost the pushing thread
      // a system call per batch.
      busy = false;
      wake_.wait_for(l, options_.linger, gathered);
      if (pending_.empty()) continue;
    } else {
      while (pending_.empty()) {
        if (stopped_) return;
        writer_waiting_ = true;
        wake_.wait(l);
      }
      writer_waiting_ = false;
      if (options_.linger.count() > 0) {
        wake_.wait_for(l, options_.linger, gathered);
      }
    }
    flush_requested_ = false;
    batch.swap(pending_);
    pending_bytes_ = 0;
    uint64_t upto = queued_;
    if (options_.capacity > 0) progress_.notify_all();  // room again
    l.unlock();
    {
      std::lock_guard d(direct_mu_);
      sink_(batch);
    }
    batch.clear();
    l.lock();
    written_ = upto;
    progress_.notify_all();
    busy = true;
  }
}

void LogQueue::Flush() {
  std::unique_lock l(mu_);
  uint64_t target = queued_;
  if (written_ >= target) return;
  flush_requested_ = true;
  wake_.notify_one();
  progress_.wait(l, [&] { return written_ >= target; });
}

void LogQueue::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wake_.notify_all();
  progress_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(mu_);
  joined_ = true;
  progress_.notify_all();
}

void LogQueue::Restart() {
  std::lock_guard l(mu_);
  if (!stopped_ || !joined_) return;
  stopped_ = false;
  joined_ = false;
}

}  // namespace base::logfile
