/*
 * Starts threads that all run one io_context, and joins them after dropping the work guard that
 * keeps it running when idle.
 */
#include "base/net/worker_pool.h"

#include "base/net/try_asio.h"
#include "base/thread.h"

namespace base::net {

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int threads) {
  TRY(std::unique_ptr<WorkerPool> pool, TryAsio("worker pool", [threads] {
        return std::unique_ptr<WorkerPool>(new WorkerPool(threads));
      }));
  pool->threads_.reserve(size_t(threads));
  for (int i = 0; i < threads; ++i) {
    auto t = StartThread([io = &pool->io_] { io->run(); });
    if (!t) return std::unexpected(std::move(t).error());  // joins the others
    pool->threads_.push_back(std::move(*t));
  }
  return pool;
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Join() {
  // The guard goes first: while it stands, run() does not return on an idle context and the join
  // would hang.
  work_.reset();
  threads_.clear();  // joins, once each has run out of work
}

}  // namespace base::net
