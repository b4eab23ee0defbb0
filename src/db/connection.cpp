#include "db/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace artshow::db {
namespace {

// The session settings every connection starts with. Strict mode makes a
// value that does not fit its column an error instead of a silently cut or
// changed value; nothing here changes what a query returns.
constexpr const char* kSqlModeCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";
// The stores' locking reads rely on REPEATABLE READ (gap locks, one snapshot
// per transaction).
constexpr const char* kIsolationCommand = "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";

// Cells up to this long are read into the row buffers; longer ones are
// fetched on their own, at their exact length.
constexpr unsigned long kInlineCellBytes = 512;

Result<unsigned int> ParsePort(const std::string& text) {
  unsigned int port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    return Fail("invalid database port \"" + text + "\": a TCP port from 1 to 65535 is required");
  }
  return port;
}

bool LinkLost(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

MYSQL_TIME ToMysqlTime(model::Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(hms.hours().count());
  out.minute = static_cast<unsigned>(hms.minutes().count());
  out.second = static_cast<unsigned>(hms.seconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// Bind buffers must outlive mysql_stmt_execute; they live here.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit BoundParams(const Params& params)
      : binds(params.size()), times(params.size()), lengths(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) Bind(i, params[i]);
  }

  void Bind(std::size_t i, const Value& v) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<Null>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(n);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      lengths[i] = s->size();
      b.buffer_length = s->size();
      b.length = &lengths[i];
    } else {
      times[i] = ToMysqlTime(std::get<model::Time>(v));
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &times[i];
    }
  }
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectParams& p, ConnectionLimits limits) {
  auto port = ParsePort(p.port);
  if (!port) return Fail(port.error());
  if (p.host.empty()) return Fail("missing database host: DbHost is empty");

  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Fail("cannot allocate a database connection");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  unsigned int timeout = 10;
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool no_local_infile = 0;
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  // Run by the client right after the handshake; a failure fails the connect.
  mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kSqlModeCommand);
  mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kIsolationCommand);

  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  if (mysql_real_connect(mysql, p.host.c_str(), p.user.c_str(), p.password.c_str(), database, *port,
                         nullptr, 0) == nullptr) {
    Error e(mysql_error(mysql));
    e.db_errno = mysql_errno(mysql);
    mysql_close(mysql);
    return Fail(std::move(e));
  }
  return std::unique_ptr<Connection>(new Connection(mysql, limits));
}

Connection::Connection(MYSQL* mysql, ConnectionLimits limits)
    : mysql_(mysql), limits_(limits), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  CloseCachedStatements();
  mysql_close(mysql_);
}

Error Connection::ConnectionError() {
  Error e(mysql_error(mysql_));
  e.db_errno = mysql_errno(mysql_);
  if (LinkLost(e.db_errno)) broken_ = true;
  return e;
}

Error Connection::StatementError(MYSQL_STMT* stmt) {
  Error e(mysql_stmt_error(stmt));
  e.db_errno = mysql_stmt_errno(stmt);
  if (LinkLost(e.db_errno)) broken_ = true;
  return e;
}

void Connection::SetStatementCache(std::size_t capacity) {
  limits_.statement_cache = capacity;
  while (statements_.size() > capacity) EvictLeastRecentlyUsed();
}

void Connection::EvictLeastRecentlyUsed() {
  Cached& oldest = statements_.back();
  statement_index_.erase(oldest.sql);
  mysql_stmt_close(oldest.stmt);
  statements_.pop_back();
}

void Connection::CloseCachedStatements() {
  statement_index_.clear();
  for (Cached& c : statements_) mysql_stmt_close(c.stmt);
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
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e = StatementError(stmt);
    mysql_stmt_close(stmt);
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

Result<Connection::Statement> Connection::Execute(std::string_view sql, const Params& params) {
  auto prepared = Prepare(sql);
  if (!prepared) return Fail(prepared.error());
  Statement statement = std::move(*prepared);
  MYSQL_STMT* stmt = statement.get();
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Fail("statement expects " + std::to_string(mysql_stmt_param_count(stmt)) + " values, got " +
                std::to_string(params.size()));
  }
  BoundParams bound(params);
  if ((!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) ||
      mysql_stmt_execute(stmt) != 0) {
    Error e = StatementError(stmt);
    Discard(sql, statement);
    return Fail(std::move(e));
  }
  return statement;
}

Result<ExecResult> Connection::Exec(std::string_view sql, const Params& params) {
  auto statement = Execute(sql, params);
  if (!statement) return Fail(statement.error());
  MYSQL_STMT* stmt = statement->get();
  ExecResult out{mysql_stmt_affected_rows(stmt), mysql_stmt_insert_id(stmt)};
  mysql_stmt_free_result(stmt);
  return out;
}

// Rows are read from the server one at a time, not stored by the client
// first, so that a result too large to send back is never held whole.
Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  auto executed = Execute(sql, params);
  if (!executed) return Fail(executed.error());
  MYSQL_STMT* stmt = executed->get();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    mysql_stmt_free_result(stmt);
    return Rows();
  }

  const unsigned int ncols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> columns(ncols);
  std::vector<std::string> buffers(ncols);
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols), errors(ncols);
  for (unsigned int c = 0; c < ncols; ++c) {
    columns[c].assign(fields[c].name, fields[c].name_length);
    buffers[c].resize(std::clamp<unsigned long>(fields[c].length, 64, kInlineCellBytes) + 1);
    std::memset(&binds[c], 0, sizeof binds[c]);
    binds[c].buffer_type = MYSQL_TYPE_STRING;
    binds[c].buffer = buffers[c].data();
    binds[c].buffer_length = buffers[c].size();
    binds[c].length = &lengths[c];
    binds[c].is_null = &nulls[c];
    binds[c].error = &errors[c];
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
    Error e = StatementError(stmt);
    mysql_stmt_free_result(stmt);
    return Fail(std::move(e));
  }

  // Past this many bytes of cells the reply cannot fit in max_reply_bytes:
  // it holds every text at full length and every number in at least half
  // its decimal digits.
  const std::size_t max_reply = limits_.max_reply_bytes;
  const std::size_t read_limit =
      max_reply > std::numeric_limits<std::size_t>::max() / 3 ? std::numeric_limits<std::size_t>::max() : max_reply * 3;
  std::size_t read = 0;
  auto too_large = [&] {
    mysql_stmt_free_result(stmt);  // reads and drops the rest of the rows
    return Fail(Error("reply exceeds " + std::to_string(max_reply) + " bytes; use a smaller page",
                      ErrorCode::kResourceExhausted));
  };

  std::vector<std::optional<std::string>> cells;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      Error e = StatementError(stmt);
      mysql_stmt_free_result(stmt);
      return Fail(std::move(e));
    }
    for (unsigned int c = 0; c < ncols; ++c) {
      if (nulls[c]) {
        cells.emplace_back();
        continue;
      }
      if (lengths[c] > read_limit - read) return too_large();
      read += lengths[c];
      if (lengths[c] <= buffers[c].size()) {
        cells.emplace_back(std::in_place, buffers[c].data(), lengths[c]);
      } else {  // longer than the row buffer: fetch the whole value
        std::string whole(lengths[c], '\0');
        MYSQL_BIND b{};
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &len;
        mysql_stmt_fetch_column(stmt, &b, c, 0);
        whole.resize(std::min<unsigned long>(len, whole.size()));
        cells.emplace_back(std::move(whole));
      }
    }
  }
  mysql_stmt_free_result(stmt);
  return Rows(std::move(columns), std::move(cells));
}

Status Connection::Command(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return Fail(ConnectionError());
  if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
  return Ok();
}

Result<std::string> Connection::ServerVersion() {
  static constexpr std::string_view kSql = "SELECT VERSION()";
  if (mysql_real_query(mysql_, kSql.data(), kSql.size()) != 0) return Fail(ConnectionError());
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr) return Fail(ConnectionError());
  std::string version;
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) version = row[0];
  mysql_free_result(res);
  return version;
}

Status Connection::Ping() {
  if (mysql_ping(mysql_) != 0) return Fail(ConnectionError());
  return Ok();
}

}  // namespace artshow::db
