#pragma once
// The pool of the event-loop path: AsyncConnections under the limits of
// db::Pool (max open, idle kept, lifetime). A call that finds every
// connection in use queues without holding a thread and gets the next one
// released.
//
// It lives on one event-loop thread: every member function but Stats runs
// there, so the pool takes no locks. Destroy it only once the loop has
// stopped running.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <source_location>
#include <string_view>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/async_connection.h"
#include "db/pool.h"
#include "db/statement_log.h"

namespace artshow::db {

class AsyncPool {
 public:
  // `limits.statement_cache` and `limits.max_reply_bytes` are taken as they
  // are: the caller sizes them as db::Pool does (its StatementCache after
  // Verify). Starts trimming idle connections on `executor`.
  AsyncPool(asio::any_io_executor executor, ConnectParams params, PoolLimits limits, StatementLog& log);
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // Runs one read on a connection of its own and writes it to the
  // statement log, as db::Pool::Query does.
  asio::awaitable<Result<Rows>> Query(std::string_view sql, const Params& params,
                                      std::source_location where = std::source_location::current());

  // Readable from any thread.
  PoolStats Stats() const;

 private:
  struct Idle {
    std::unique_ptr<AsyncConnection> conn;
    std::chrono::steady_clock::time_point since;
  };
  // A call waiting for a connection: woken by cancelling its timer, with a
  // connection handed over or a free slot to open one in.
  struct Waiter {
    asio::steady_timer wake;
    std::unique_ptr<AsyncConnection> handed;
  };

  asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> Acquire();
  void Release(std::unique_ptr<AsyncConnection> conn);
  // A slot was freed: the first waiter may open a connection in it.
  void WakeOne();
  bool Expired(const AsyncConnection& conn) const;
  asio::awaitable<void> TrimLoop();
  void Close(std::unique_ptr<AsyncConnection> conn);

  asio::any_io_executor executor_;
  const ConnectParams params_;
  const PoolLimits limits_;
  StatementLog& log_;
  std::deque<Idle> idle_;  // most recently returned at the back
  std::deque<Waiter*> waiters_;
  std::atomic<int> open_{0};  // idle + in use + being opened
  std::atomic<int> idle_count_{0};
  std::atomic<std::uint64_t> opened_total_{0};
  std::atomic<std::uint64_t> waits_{0};
  std::shared_ptr<bool> alive_;
};

}  // namespace artshow::db
