#pragma once
// One MariaDB connection driven through the client's non-blocking calls from
// an Asio event loop: while the server works on a statement, the call that
// asked for it is suspended on the connection's socket and holds no thread.
//
// Sessions, bound values, the prepared-statement cache, the reply limit and
// the error texts are those of db::Connection. Not thread-safe: it is used
// by one coroutine at a time, on the loop's thread.
#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/connection.h"
#include "db/handle.h"

namespace artshow::db {

namespace asio = boost::asio;

class AsyncConnection {
 public:
  // Connects without blocking the loop; the connect timeout of
  // db::Connection applies.
  static asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> Open(asio::any_io_executor executor,
                                                                        const ConnectParams& params,
                                                                        ConnectionLimits limits);
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  asio::awaitable<Result<Rows>> Query(std::string_view sql, const Params& params);

  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }
  // A connection whose link to the server failed is closed, not reused.
  bool Broken() const { return broken_; }
  // True when the server has written or hung up while no statement was
  // running: a killed session or a restarted server. Such a connection is
  // retired before a call would fail on it.
  bool HungUp() const;

 private:
  struct Cached {
    std::string sql;
    MYSQL_STMT* stmt;
  };
  // A prepared statement in use; a one-shot one is closed after its query.
  struct Statement {
    MYSQL_STMT* stmt;
    bool one_shot;
  };

  AsyncConnection(asio::any_io_executor executor, MYSQL* mysql, ConnectionLimits limits);

  // Suspends until the socket is ready as `status` (MYSQL_WAIT_*) asks, or
  // until the client's own timeout passes; returns what happened, for the
  // matching _cont call.
  asio::awaitable<int> Wait(int status);
  // Runs a non-blocking call to its end: `cont(ready)` until it reports 0.
  template <class Cont>
  asio::awaitable<void> Finish(int status, Cont cont);

  asio::awaitable<Result<Statement>> Prepare(std::string_view sql);
  asio::awaitable<Result<MYSQL_STMT*>> PrepareNew(std::string_view sql);
  asio::awaitable<void> CloseStatement(MYSQL_STMT* stmt);
  asio::awaitable<void> FreeResult(MYSQL_STMT* stmt);
  asio::awaitable<void> CloseCachedStatements();
  asio::awaitable<void> EvictLeastRecentlyUsed();
  void Discard(std::string_view sql, Statement& statement);
  Error StatementError(MYSQL_STMT* stmt);
  Error ConnectionError();
  // Points the descriptor at the client's current socket (the connect may
  // move to another one).
  void Track();

  MYSQL* mysql_;
  ConnectionLimits limits_;
  std::chrono::steady_clock::time_point opened_at_;
  bool broken_ = false;
  asio::posix::stream_descriptor socket_;
  int fd_ = -1;  // the descriptor socket_ watches, -1 when none
  asio::steady_timer timer_;
  // Most recently used at the front; the index keys view the texts held in
  // the list, whose nodes never move.
  std::list<Cached> statements_;
  std::unordered_map<std::string_view, std::list<Cached>::iterator> statement_index_;
};

}  // namespace artshow::db
