#include "db/async_connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/mysql_binding.h"

namespace artshow::db {
namespace {

using binding::LastError;
using binding::LinkLost;

// The client runs each non-blocking call on a stack of its own. The
// sanitizers' interceptors run on it too, so it gets more than the
// client's default.
constexpr std::size_t kClientStackBytes = 128 * 1024;

}  // namespace

AsyncConnection::AsyncConnection(asio::any_io_executor executor, MYSQL* mysql, ConnectionLimits limits)
    : mysql_(mysql),
      limits_(limits),
      opened_at_(std::chrono::steady_clock::now()),
      socket_(executor),
      timer_(executor) {}

AsyncConnection::~AsyncConnection() {
  // The descriptor belongs to the client, which closes it with the session.
  if (socket_.is_open()) socket_.release();
  // Neither call waits for an answer: COM_STMT_CLOSE and COM_QUIT have none.
  for (Cached& c : statements_) mysql_stmt_close(c.stmt);
  mysql_close(mysql_);
}

asio::awaitable<Result<std::unique_ptr<AsyncConnection>>> AsyncConnection::Open(asio::any_io_executor executor,
                                                                                const ConnectParams& p,
                                                                                ConnectionLimits limits) {
  auto port = binding::ParsePort(p.port);
  if (!port) co_return Fail(port.error());
  if (p.host.empty()) co_return Fail("missing database host: DbHost is empty");
  MYSQL* mysql = binding::NewSession(p);
  if (mysql == nullptr) co_return Fail("cannot allocate a database connection");
  std::size_t stack = kClientStackBytes;
  mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, &stack);
  // Owned from here on, so that every way out closes the session.
  std::unique_ptr<AsyncConnection> conn(new AsyncConnection(std::move(executor), mysql, limits));

  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(&connected, mysql, p.host.c_str(), p.user.c_str(), p.password.c_str(), database,
                                        *port, nullptr, 0);
  co_await conn->Finish(status, [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
  if (connected == nullptr) {
    co_return Fail(LastError(mysql));
  }
  conn->Track();
  conn->opened_at_ = std::chrono::steady_clock::now();
  co_return conn;
}

void AsyncConnection::Track() {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (socket_.is_open() && socket_.native_handle() == fd) return;
  if (socket_.is_open()) socket_.release();
  fd_ = -1;
  if (fd >= 0) {
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    if (!ec) fd_ = fd;
  }
}

bool AsyncConnection::HungUp() const {
  if (!socket_.is_open()) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

asio::awaitable<int> AsyncConnection::Wait(int status) {
  Track();
  boost::system::error_code ec;
  const bool io = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) != 0 && socket_.is_open();
  if ((status & MYSQL_WAIT_TIMEOUT) == 0) {
    if (!io) co_return status;  // nothing to wait for: let the client find out
    // A wait for both is a wait for writing: a write side that is ready
    // is noticed at once, and the client asks again for what it still needs.
    co_await socket_.async_wait((status & MYSQL_WAIT_WRITE) != 0 ? asio::posix::stream_descriptor::wait_write
                                                                 : asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return status&(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  }

  timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
  if (!io) {
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return MYSQL_WAIT_TIMEOUT;
  }
  // The timer cancels the socket wait when it fires first. Its handler may
  // run after this wait is over (and the connection gone), so what it
  // shares with the wait lives on its own.
  struct Race {
    bool over = false;
    bool timed_out = false;
  };
  auto race = std::make_shared<Race>();
  timer_.async_wait([race, socket = &socket_](const boost::system::error_code& e) {
    if (e || race->over) return;
    race->timed_out = true;
    socket->cancel();
  });
  co_await socket_.async_wait((status & MYSQL_WAIT_WRITE) != 0 ? asio::posix::stream_descriptor::wait_write
                                                               : asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  race->over = true;
  if (race->timed_out) co_return MYSQL_WAIT_TIMEOUT;
  timer_.cancel();
  co_return status&(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
}

template <class Cont>
asio::awaitable<void> AsyncConnection::Finish(int status, Cont cont) {
  while (status != 0) status = cont(co_await Wait(status));
}

Error AsyncConnection::ConnectionError() {
  Error e = LastError(mysql_);
  if (LinkLost(e.db_errno)) broken_ = true;
  return e;
}

Error AsyncConnection::StatementError(MYSQL_STMT* stmt) {
  Error e = LastError(stmt);
  if (LinkLost(e.db_errno)) broken_ = true;
  return e;
}

asio::awaitable<void> AsyncConnection::CloseStatement(MYSQL_STMT* stmt) {
  my_bool failed = 0;
  int status = mysql_stmt_close_start(&failed, stmt);
  co_await Finish(status, [&](int ready) { return mysql_stmt_close_cont(&failed, stmt, ready); });
}

asio::awaitable<void> AsyncConnection::FreeResult(MYSQL_STMT* stmt) {
  my_bool failed = 0;
  int status = mysql_stmt_free_result_start(&failed, stmt);
  co_await Finish(status, [&](int ready) { return mysql_stmt_free_result_cont(&failed, stmt, ready); });
}

asio::awaitable<void> AsyncConnection::EvictLeastRecentlyUsed() {
  Cached oldest = std::move(statements_.back());
  statement_index_.erase(statements_.back().sql);
  statements_.pop_back();
  co_await CloseStatement(oldest.stmt);
}

asio::awaitable<void> AsyncConnection::CloseCachedStatements() {
  statement_index_.clear();
  std::list<Cached> closing = std::move(statements_);
  statements_.clear();
  for (Cached& c : closing) co_await CloseStatement(c.stmt);
}

void AsyncConnection::Discard(std::string_view sql, Statement& statement) {
  if (statement.one_shot) return;
  if (auto it = statement_index_.find(sql); it != statement_index_.end()) {
    statements_.erase(it->second);
    statement_index_.erase(it);
  }
  statement.one_shot = true;
}

asio::awaitable<Result<MYSQL_STMT*>> AsyncConnection::PrepareNew(std::string_view sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Fail(ConnectionError());
  int rc = 0;
  int status = mysql_stmt_prepare_start(&rc, stmt, sql.data(), static_cast<unsigned long>(sql.size()));
  co_await Finish(status, [&](int ready) { return mysql_stmt_prepare_cont(&rc, stmt, ready); });
  if (rc != 0) {
    Error e = StatementError(stmt);
    co_await CloseStatement(stmt);
    co_return Fail(std::move(e));
  }
  co_return stmt;
}

asio::awaitable<Result<AsyncConnection::Statement>> AsyncConnection::Prepare(std::string_view sql) {
  if (auto it = statement_index_.find(sql); it != statement_index_.end()) {
    statements_.splice(statements_.begin(), statements_, it->second);
    co_return Statement{it->second->stmt, false};
  }
  // Make room first, so that this connection never holds more statements on
  // the server than its cache allows.
  const std::size_t capacity = limits_.statement_cache;
  while (capacity > 0 && statements_.size() >= capacity) co_await EvictLeastRecentlyUsed();

  auto stmt = co_await PrepareNew(sql);
  if (!stmt && stmt.error().db_errno == ER_MAX_PREPARED_STMT_COUNT_REACHED) {
    // The server's statement budget, shared by all its clients, is spent:
    // give back what this connection holds and run this one on its own.
    co_await CloseCachedStatements();
    stmt = co_await PrepareNew(sql);
    if (!stmt) co_return Fail(stmt.error());
    co_return Statement{*stmt, true};
  }
  if (!stmt) co_return Fail(stmt.error());
  if (capacity == 0) co_return Statement{*stmt, true};
  statements_.push_front(Cached{std::string(sql), *stmt});
  statement_index_.emplace(statements_.front().sql, statements_.begin());
  co_return Statement{*stmt, false};
}

// As db::Connection::Query: rows are read one at a time, not stored by the
// client first, so that a result too large to send back is never held whole.
asio::awaitable<Result<Rows>> AsyncConnection::Query(std::string_view sql, const Params& params) {
  auto prepared = co_await Prepare(sql);
  if (!prepared) co_return Fail(prepared.error());
  Statement statement = *prepared;
  MYSQL_STMT* stmt = statement.stmt;
  Result<Rows> out = co_await [&]() -> asio::awaitable<Result<Rows>> {
    if (mysql_stmt_param_count(stmt) != params.size()) {
      co_return Fail("statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " values, got " +
                     std::to_string(params.size()));
    }
    binding::BoundParams bound(params);
    int rc = 0;
    if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) {
      rc = 1;
    } else {
      int status = mysql_stmt_execute_start(&rc, stmt);
      co_await Finish(status, [&](int ready) { return mysql_stmt_execute_cont(&rc, stmt, ready); });
    }
    if (rc != 0) {
      Error e = StatementError(stmt);
      Discard(sql, statement);
      co_return Fail(std::move(e));
    }

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      co_await FreeResult(stmt);
      co_return Rows();
    }
    binding::RowReader reader(stmt, limits_.max_reply_bytes);
    if (!reader.Bind(meta)) {
      Error e = StatementError(stmt);
      co_await FreeResult(stmt);
      co_return Fail(std::move(e));
    }
    for (;;) {
      int fetched = 0;
      int status = mysql_stmt_fetch_start(&fetched, stmt);
      co_await Finish(status, [&](int ready) { return mysql_stmt_fetch_cont(&fetched, stmt, ready); });
      if (fetched == MYSQL_NO_DATA) break;
      if (fetched == 1) {
        Error e = StatementError(stmt);
        co_await FreeResult(stmt);
        co_return Fail(std::move(e));
      }
      if (!reader.TakeRow()) {
        co_await FreeResult(stmt);  // reads and drops the rest of the rows
        co_return Fail(ReplyTooLarge(limits_.max_reply_bytes));
      }
    }
    co_await FreeResult(stmt);
    co_return reader.Take();
  }();
  if (statement.one_shot) co_await CloseStatement(stmt);
  co_return out;
}

}  // namespace artshow::db
