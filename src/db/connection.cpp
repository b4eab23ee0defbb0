#include "db/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>

#include "common/read_loop.h"
#include "common/text.h"
#include "db/mysql_binding.h"

namespace artshow::db {
namespace {

// The server-side limits of a statement with a deadline, all three in whole
// seconds: how long it may run, and wait for a row lock or a metadata lock.
constexpr std::string_view kFitLimitsSql =
    "SET SESSION max_statement_time = ?, innodb_lock_wait_timeout = ?, lock_wait_timeout = ?";
constexpr std::string_view kDefaultLimitsSql =
    "SET SESSION max_statement_time = DEFAULT, innodb_lock_wait_timeout = DEFAULT, lock_wait_timeout = DEFAULT";
// What the server answers when max_statement_time ends a statement.
constexpr unsigned int kErStatementTimeout = 1969;
constexpr std::int64_t kConnectTimeoutSeconds = 10;
// The client runs a step-by-step handshake on a stack of its own; the
// authentication plugins need room. Only the pages it touches take memory.
constexpr std::size_t kHandshakeStackBytes = 128 * 1024;

std::int64_t CeilSeconds(Deadline::Clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

}  // namespace

std::optional<SslMode> ParseSslMode(std::string_view text) {
  const std::string mode = AsciiLower(text);
  if (mode == "disabled") return SslMode::kDisabled;
  if (mode == "preferred") return SslMode::kPreferred;
  if (mode == "required") return SslMode::kRequired;
  if (mode == "verify_ca") return SslMode::kVerifyCa;
  if (mode == "verify_identity") return SslMode::kVerifyIdentity;
  return std::nullopt;
}

using binding::BoundParams;
using binding::LastError;
using binding::LinkLost;

Result<std::unique_ptr<Connection>> Connection::OpenAt(const ConnectParams& p, const Endpoint& at,
                                                       ConnectionLimits limits, Deadline deadline) {
  auto port = binding::ParsePort(at.port);
  if (!port) return Fail(port.error());
  if (at.host.empty()) return Fail("missing database host: DbHost is empty");
  if (deadline.Spent()) return Fail(BudgetSpent("a database connection"));

  // The client counts its connect timeout in whole seconds.
  const std::int64_t connect_s =
      deadline.Bounded() ? std::clamp<std::int64_t>(CeilSeconds(deadline.Remaining()), 1, kConnectTimeoutSeconds)
                         : kConnectTimeoutSeconds;
  MYSQL* mysql = binding::NewSession(p, static_cast<unsigned int>(connect_s),
                                     static_cast<unsigned int>(std::max<std::int64_t>(1, limits.io_timeout.count())));
  if (mysql == nullptr) return Fail("cannot allocate a database connection");

  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  if (!deadline.Bounded() && !ReadLoop::OnFiber()) {
    if (mysql_real_connect(mysql, at.host.c_str(), p.user.c_str(), p.password.c_str(), database, *port, nullptr, 0) ==
        nullptr) {
      Error e = LastError(mysql);
      mysql_close(mysql);
      return Fail(std::move(e));
    }
    return std::unique_ptr<Connection>(new Connection(mysql, limits));
  }
  // With a budget the handshake runs step by step, each wait for the server
  // bounded by what remains (the client's own timeouts count whole seconds);
  // so does every handshake on a fiber of the read loop, whose connections
  // go on step by step.
  std::size_t stack = kHandshakeStackBytes;
  mysql_optionsv(mysql, MYSQL_OPT_NONBLOCK, &stack);
  MYSQL* connected = nullptr;
  int status = mysql_real_connect_start(&connected, mysql, at.host.c_str(), p.user.c_str(), p.password.c_str(), database,
                                        *port, nullptr, 0);
  while (status != 0) {
    const int ready = binding::AwaitSocket(mysql, status, deadline.Remaining());
    if (ready == 0) {
      binding::Close(mysql);  // abandons the handshake in progress
      return Fail(BudgetSpent("a database connection"));
    }
    status = mysql_real_connect_cont(&connected, mysql, ready);
  }
  if (connected == nullptr) {
    Error e = LastError(mysql);
    binding::Close(mysql);
    return Fail(std::move(e));
  }
  return std::unique_ptr<Connection>(new Connection(mysql, limits));
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectParams& p, ConnectionLimits limits,
                                                     Deadline deadline) {
  if (p.failover.empty()) return OpenAt(p, {p.host, p.port}, limits, deadline);
  std::vector<Endpoint> servers{{p.host, p.port}};
  servers.insert(servers.end(), p.failover.begin(), p.failover.end());
  // From the server that accepted the last connection on, round the list.
  const std::size_t first = p.preferred->index.load(std::memory_order_relaxed) % servers.size();
  Error last("no database server to connect to");
  for (std::size_t tried = 0; tried < servers.size(); ++tried) {
    const std::size_t i = (first + tried) % servers.size();
    auto opened = OpenAt(p, servers[i], limits, deadline);
    if (opened) {
      if (auto ready = (*opened)->CheckClusterReady(servers[i], deadline); !ready) opened = Fail(ready.error());
    }
    if (opened) {
      p.preferred->index.store(i, std::memory_order_relaxed);
      return opened;
    }
    last = std::move(opened.error());
    if (IsBudgetSpent(last)) break;
  }
  return Fail(std::move(last));
}

Status Connection::CheckClusterReady(const Endpoint& at, Deadline deadline) {
  auto rows = Query(
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment', 'wsrep_cluster_status')",
      {}, deadline);
  if (!rows) return Fail(rows.error());
  std::string ready, state, component;
  for (std::size_t r = 0; r < rows->RowCount(); ++r) {
    const std::string name = ToText(rows->At(r, 0));
    if (name == "wsrep_ready") ready = ToText(rows->At(r, 1));
    if (name == "wsrep_local_state_comment") state = ToText(rows->At(r, 1));
    if (name == "wsrep_cluster_status") component = ToText(rows->At(r, 1));
  }
  // A server without Galera reports no local state.
  if (state.empty() || (ready == "ON" && state == "Synced" && component == "Primary")) return Ok();
  return Fail("database server " + at.host + ":" + at.port + " is not ready in its cluster (" + component + ", " +
              state + ")");
}

Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text) {
  std::vector<Endpoint> endpoints;
  for (std::string_view entry : SplitCommaList(text)) {
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !binding::ParsePort(std::string(entry.substr(colon + 1)))) {
      return Fail("DbFailoverHosts: \"" + std::string(entry) + "\" is not host:port");
    }
    endpoints.push_back({std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))});
  }
  return endpoints;
}

Connection::Statement::~Statement() {
  if (one_shot_ && stmt_ != nullptr) binding::StmtClose(stmt_);
}

Connection::Connection(MYSQL* mysql, ConnectionLimits limits)
    : mysql_(mysql), limits_(limits), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  CloseCachedStatements();
  binding::Close(mysql_);
}

Error Connection::ConnectionError() {
  Error e = LastError(mysql_);
  if (binding::SessionUnusable(e.db_errno)) broken_ = true;
  return e;
}

Error Connection::StatementError(MYSQL_STMT* stmt) {
  // An error that arrives while the rows of a statement are read is kept on
  // the session, not on the statement.
  Error e = mysql_stmt_errno(stmt) != 0 ? LastError(stmt) : LastError(mysql_);
  if (binding::SessionUnusable(e.db_errno)) broken_ = true;
  return e;
}

Error Connection::Outcome(Error e, bool cut, std::chrono::steady_clock::time_point sent) {
  if (cut) {
    // Whatever the client saw, the link was cut off under it.
    broken_ = true;
    Error spent = BudgetSpent("the database to answer");
    spent.cause = e.message;
    return spent;
  }
  if (LinkLost(e.db_errno) && std::chrono::steady_clock::now() - sent >= limits_.io_timeout) {
    // The client gave up waiting, with the statement possibly still running
    // on the server: not a link that was found dropped, and never run again.
    Error silent(
        "the database did not answer within the read timeout of " + std::to_string(limits_.io_timeout.count()) + " s",
        ErrorCode::kDeadlineExceeded);
    silent.cause = e.message;
    silent.db_errno = e.db_errno;
    return silent;
  }
  if (e.db_errno == kErStatementTimeout) e.code = ErrorCode::kDeadlineExceeded;
  return e;
}

bool Connection::LooksAlive() const {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql_));
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // An idle connection has nothing to read: readable means the server closed
  // it (end of file), sent an error before closing, or the link failed.
  return ::poll(&p, 1, 0) == 0;
}

Status Connection::FitSessionLimits(Deadline deadline) {
  if (!deadline.Bounded()) {
    if (session_limit_s_ == 0) return Ok();
    // A use without a budget runs under the server's own limits again.
    if (auto reset = Run(kDefaultLimitsSql, {}); !reset) return Fail(reset.error());
    session_limit_s_ = 0;
    return Ok();
  }
  // The limits may exceed what remains, never fall short of it: a statement
  // is never ended before its deadline. Up to twice what remains is kept, so
  // that the calls of one budget that follow each other on a connection
  // rarely pay a round trip to change them.
  const std::int64_t needed = std::max<std::int64_t>(1, CeilSeconds(deadline.Remaining()));
  if (session_limit_s_ >= needed && session_limit_s_ <= 2 * needed) return Ok();
  if (auto set = Run(kFitLimitsSql, {needed, needed, needed}); !set) return Fail(set.error());
  session_limit_s_ = needed;
  return Ok();
}

void Connection::SetStatementCache(std::size_t capacity) {
  limits_.statement_cache = capacity;
  while (statements_.size() > capacity) EvictLeastRecentlyUsed();
}

void Connection::EvictLeastRecentlyUsed() {
  Cached& oldest = statements_.back();
  statement_index_.erase(oldest.sql);
  binding::StmtClose(oldest.stmt);
  statements_.pop_back();
}

void Connection::CloseCachedStatements() {
  statement_index_.clear();
  for (Cached& c : statements_) binding::StmtClose(c.stmt);
  statements_.clear();
}

void Connection::Discard(std::string_view sql, Statement& statement) {
  if (statement.one_shot_) return;
  if (auto it = statement_index_.find(sql); it != statement_index_.end()) {
    statements_.erase(it->second);
    statement_index_.erase(it);
  }
  statement.one_shot_ = true;
}

Result<MYSQL_STMT*> Connection::PrepareNew(std::string_view sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Fail(ConnectionError());
  if (binding::StmtPrepare(stmt, sql) != 0) {
    Error e = StatementError(stmt);
    binding::StmtClose(stmt);
    return Fail(std::move(e));
  }
  return stmt;
}

Result<Connection::Statement> Connection::Prepare(std::string_view sql) {
  if (auto it = statement_index_.find(sql); it != statement_index_.end()) {
    statements_.splice(statements_.begin(), statements_, it->second);
    return Statement(it->second->stmt, false);
  }
  // Make room first, so that this connection never holds more statements on
  // the server than its cache allows.
  const std::size_t capacity = limits_.statement_cache;
  while (capacity > 0 && statements_.size() >= capacity) EvictLeastRecentlyUsed();

  auto stmt = PrepareNew(sql);
  if (!stmt && stmt.error().db_errno == ER_MAX_PREPARED_STMT_COUNT_REACHED) {
    // The server's statement budget, shared by all its clients, is spent.
    // Give back what this connection holds and run this one statement on its
    // own; the values stay bound as always.
    CloseCachedStatements();
    stmt = PrepareNew(sql);
    if (!stmt) return Fail(stmt.error());
    return Statement(*stmt, true);
  }
  if (!stmt) return Fail(stmt.error());
  if (capacity == 0) return Statement(*stmt, true);
  statements_.push_front(Cached{std::string(sql), *stmt});
  statement_index_.emplace(statements_.front().sql, statements_.begin());
  return Statement(*stmt, false);
}

Result<Connection::Statement> Connection::Execute(std::string_view sql, const Params& params, Deadline deadline) {
  if (deadline.Spent()) return Fail(BudgetSpent("the database"));
  if (auto fit = FitSessionLimits(deadline); !fit) return Fail(fit.error());
  return Run(sql, params);
}

Result<Connection::Statement> Connection::Run(std::string_view sql, const Params& params) {
  auto prepared = Prepare(sql);
  if (!prepared) return Fail(prepared.error());
  Statement statement = std::move(*prepared);
  MYSQL_STMT* stmt = statement.get();
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Fail("statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " values, got " +
                std::to_string(params.size()));
  }
  BoundParams bound(params);
  if ((!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) || binding::StmtExecute(stmt) != 0) {
    Error e = StatementError(stmt);
    Discard(sql, statement);
    return Fail(std::move(e));
  }
  return statement;
}

Watchdog::Guard Connection::Watch(Deadline deadline) {
  if (limits_.watchdog == nullptr) return {};
  return limits_.watchdog->Arm(static_cast<int>(mysql_get_socket(mysql_)), deadline);
}

Result<ExecResult> Connection::Exec(std::string_view sql, const Params& params, Deadline deadline) {
  const auto sent = std::chrono::steady_clock::now();
  Watchdog::Guard guard = Watch(deadline);
  auto statement = Execute(sql, params, deadline);
  if (!statement) return Fail(Outcome(std::move(statement.error()), guard.Release(), sent));
  MYSQL_STMT* stmt = statement->get();
  ExecResult out{mysql_stmt_affected_rows(stmt), mysql_stmt_insert_id(stmt)};
  binding::StmtFreeResult(stmt);
  if (guard.Release()) {
    // Answered, but cut off before the watch ended: the link is unusable.
    broken_ = true;
  }
  return out;
}

// Rows are read from the server one at a time, not stored by the client
// first, so that a result too large to send back is never held whole.
Result<Rows> Connection::Query(std::string_view sql, const Params& params, Deadline deadline) {
  const auto sent = std::chrono::steady_clock::now();
  Watchdog::Guard guard = Watch(deadline);
  auto rows = ReadRows(sql, params, deadline);
  const bool cut = guard.Release();
  if (!rows) return Fail(Outcome(std::move(rows.error()), cut, sent));
  if (cut) broken_ = true;  // every row arrived, but the link is unusable
  return rows;
}

Result<Rows> Connection::ReadRows(std::string_view sql, const Params& params, Deadline deadline) {
  auto executed = Execute(sql, params, deadline);
  if (!executed) return Fail(executed.error());
  MYSQL_STMT* stmt = executed->get();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    binding::StmtFreeResult(stmt);
    return Rows();
  }
  binding::RowReader reader(stmt, limits_.max_reply_bytes);
  if (!reader.Bind(meta)) {
    Error e = StatementError(stmt);
    binding::StmtFreeResult(stmt);
    return Fail(std::move(e));
  }
  for (;;) {
    int rc = binding::StmtFetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      Error e = StatementError(stmt);
      binding::StmtFreeResult(stmt);
      return Fail(std::move(e));
    }
    if (!reader.TakeRow()) {
      binding::StmtFreeResult(stmt);  // reads and drops the rest of the rows
      return Fail(ReplyTooLarge(limits_.max_reply_bytes));
    }
  }
  binding::StmtFreeResult(stmt);
  return reader.Take();
}

Status Connection::Command(std::string_view sql, Deadline deadline) {
  if (deadline.Spent()) return Fail(BudgetSpent("the database"));
  const auto sent = std::chrono::steady_clock::now();
  Watchdog::Guard guard = Watch(deadline);
  if (binding::RealQuery(mysql_, sql) != 0) {
    Error e = ConnectionError();
    return Fail(Outcome(std::move(e), guard.Release(), sent));
  }
  if (MYSQL_RES* res = binding::StoreResult(mysql_)) mysql_free_result(res);
  // A compound statement ends with a status of its own after its results.
  while (mysql_more_results(mysql_)) {
    if (binding::NextResult(mysql_) > 0) {
      Error e = ConnectionError();
      return Fail(Outcome(std::move(e), guard.Release(), sent));
    }
    if (MYSQL_RES* res = binding::StoreResult(mysql_)) mysql_free_result(res);
  }
  if (guard.Release()) broken_ = true;
  return Ok();
}

Result<std::string> Connection::ServerVersion() {
  static constexpr std::string_view kSql = "SELECT VERSION()";
  if (binding::RealQuery(mysql_, kSql) != 0) return Fail(ConnectionError());
  MYSQL_RES* res = binding::StoreResult(mysql_);
  if (res == nullptr) return Fail(ConnectionError());
  std::string version;
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) version = row[0];
  mysql_free_result(res);
  return version;
}

Status Connection::Ping() {
  if (binding::Ping(mysql_) != 0) return Fail(ConnectionError());
  return Ok();
}

}  // namespace artshow::db
