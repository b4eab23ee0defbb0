/*
 * Lends connections to coroutines on one event loop and keeps the number open within a limit. A
 * query acquires a connection, runs on it, releases it and is then logged, whether it succeeded or
 * not. Acquiring tries the idle queue, then a free slot, and otherwise queues a waiter that a
 * release, a failed open or the trimmer wakes. The queues need no lock because their users share
 * the loop's thread; the counters are atomic for readers elsewhere.
 */
#include "db/async_pool.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace artshow::db {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

AsyncPool::AsyncPool(asio::any_io_executor executor, ConnectParams params, PoolLimits limits, StatementLog& log)
    : executor_(std::move(executor)),
      params_(std::move(params)),
      limits_(limits),
      log_(log),
      alive_(std::make_shared<bool>(true)) {
  asio::co_spawn(executor_, TrimLoop(), asio::detached);
}

AsyncPool::~AsyncPool() {
  // The loop has stopped: the trimmer, still suspended, must not come back.
  *alive_ = false;
}

PoolStats AsyncPool::Stats() const {
  // Each counter is loaded separately, so the figures may come from slightly different moments.
  return {open_.load(std::memory_order_relaxed), idle_count_.load(std::memory_order_relaxed), 0,
          opened_total_.load(std::memory_order_relaxed), waits_.load(std::memory_order_relaxed)};
}

bool AsyncPool::Expired(const AsyncConnection& conn) const {
  return Clock::now() - conn.OpenedAt() >= limits_.lifetime;
}

void AsyncPool::Close(std::unique_ptr<AsyncConnection> conn) {
  // The session ends before its slot is given back, so the count does not drop while the
  // connection still exists.
  conn.reset();
  open_.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<Result<Rows>> AsyncPool::Query(std::string_view sql, const Params& params, std::source_location where) {
  const auto start = Clock::now();
  // Wrapping acquire and read in one coroutine brings both outcomes to the single log call, so the
  // logged time includes any wait for a connection.
  Result<Rows> result = co_await [&]() -> asio::awaitable<Result<Rows>> {
    auto conn = co_await Acquire();
    if (!conn) co_return Fail(conn.error());
    auto rows = co_await (*conn)->Query(sql, params);
    Release(std::move(*conn));
    co_return rows;
  }();
  log_.Record(sql, params, where, Clock::now() - start, result ? static_cast<std::int64_t>(result->RowCount()) : -1,
              result ? nullptr : &result.error());
  co_return result;
}

asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> AsyncPool::Acquire() {
  bool counted_wait = false;
  for (;;) {
    while (!idle_.empty()) {
      // Taking the most recently returned connection lets the ones at the front age until the
      // trimmer can close them.
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      idle_count_.fetch_sub(1, std::memory_order_relaxed);
      // A session the server ended while it sat idle would fail the call.
      if (!Expired(*conn) && !conn->HungUp()) co_return conn;
      Close(std::move(conn));
    }
    if (open_.load(std::memory_order_relaxed) < limits_.max_open) break;
    if (!counted_wait) {
      waits_.fetch_add(1, std::memory_order_relaxed);
      counted_wait = true;
    }
    // The timer never expires in practice, so only a cancel ends this wait. Woken without a
    // connection, the call loops and checks again, since another call may have taken the slot
    // first.
    Waiter waiter{asio::steady_timer(executor_, Clock::time_point::max()), nullptr};
    waiters_.push_back(&waiter);
    boost::system::error_code ec;
    co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter.handed) co_return std::move(waiter.handed);
  }
  // The slot is taken before the connect, so concurrent opens stay within
  // max_open.
  open_.fetch_add(1, std::memory_order_relaxed);
  auto opened = co_await AsyncConnection::Open(
      executor_, params_,
      ConnectionLimits{static_cast<std::size_t>(std::max(0, limits_.statement_cache)), limits_.max_reply_bytes});
  if (!opened) {
    // The reserved slot must be returned and a waiter woken, or that waiter could sleep on beside
    // a free slot.
    open_.fetch_sub(1, std::memory_order_relaxed);
    WakeOne();
    co_return Fail(opened.error());
  }
  opened_total_.fetch_add(1, std::memory_order_relaxed);
  co_return opened;
}

void AsyncPool::WakeOne() {
  if (waiters_.empty()) return;
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->wake.cancel();
}

void AsyncPool::Release(std::unique_ptr<AsyncConnection> conn) {
  if (conn->Broken() || Expired(*conn)) {
    Close(std::move(conn));
    WakeOne();
    return;
  }
  // A handed-over connection skips the idle queue, so a newcomer cannot take it, and the open
  // count stays as it was.
  if (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->handed = std::move(conn);
    waiter->wake.cancel();
    return;
  }
  idle_.push_back({std::move(conn), Clock::now()});
  idle_count_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> AsyncPool::TrimLoop() {
  std::shared_ptr<bool> alive = alive_;
  asio::steady_timer tick(executor_);
  const auto period = std::min<std::chrono::milliseconds>(limits_.idle_grace / 4, std::chrono::milliseconds(250));
  for (;;) {
    tick.expires_after(period);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before any member is touched, because the pool may be gone; the flag and timer
    // belong to this coroutine.
    if (!*alive) co_return;
    const auto now = Clock::now();
    // Oldest idle first: those are at the front.
    for (auto it = idle_.begin(); it != idle_.end();) {
      // The size is read afresh after each erase: with five idle past their grace and max_idle 2,
      // the first three close and two stay.
      const bool surplus = static_cast<int>(idle_.size()) > limits_.max_idle && now - it->since >= limits_.idle_grace;
      if (surplus || Expired(*it->conn)) {
        Close(std::move(it->conn));
        it = idle_.erase(it);
        idle_count_.fetch_sub(1, std::memory_order_relaxed);
        WakeOne();
      } else {
        ++it;
      }
    }
  }
}

}  // namespace artshow::db
