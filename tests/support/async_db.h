#pragma once
// The event-loop side of the database for tests: a loop and an AsyncPool on
// it, stopped in the right order, and a way to run a coroutine on the loop
// and wait for its result.
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "db.h"
#include "db/async_pool.h"
#include "host/event_loop.h"

namespace artshow::test {

// The second account that scripts/test creates on the test database. The
// event-loop pools of the tests connect with it, so that a test can end
// their sessions (KILL) without touching those of the shared pool.
inline db::ConnectParams AsyncTestParams() {
  db::ConnectParams params = db::ToConnectParams(TestSettings());
  params.user = "artshow_colon";
  params.password = "p:a@ss:w@rd";
  return params;
}

struct AsyncDb {
  explicit AsyncDb(db::PoolLimits limits = {}, db::ConnectParams params = AsyncTestParams())
      : pool(std::make_unique<db::AsyncPool>(loop.Executor(), std::move(params), limits, log.log)) {}
  // The pool may only go once nothing runs on the loop.
  ~AsyncDb() {
    loop.Stop();
    pool.reset();
  }

  // Runs `coroutine` on the loop and waits for what it returns.
  template <class T>
  T Run(boost::asio::awaitable<T> coroutine) {
    return boost::asio::co_spawn(loop.Executor(), std::move(coroutine), boost::asio::use_future).get();
  }

  CapturedLog log;
  host::EventLoop loop;
  std::unique_ptr<db::AsyncPool> pool;
};

}  // namespace artshow::test
