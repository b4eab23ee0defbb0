#include "db/connection.h"

#include <errmsg.h>

#include <charconv>
#include <cstring>

namespace artshow::db {
namespace {

// Prepared statements kept per connection; IN lists of many lengths could
// otherwise grow the cache (and the server's statement count) without bound.
constexpr std::size_t kMaxCachedStatements = 256;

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

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectParams& p) {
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

  const char* database = p.database.empty() ? nullptr : p.database.c_str();
  if (mysql_real_connect(mysql, p.host.c_str(), p.user.c_str(), p.password.c_str(), database, *port,
                         nullptr, 0) == nullptr) {
    std::string reason = mysql_error(mysql);
    mysql_close(mysql);
    return Fail(reason);
  }
  return std::unique_ptr<Connection>(new Connection(mysql));
}

Connection::Connection(MYSQL* mysql) : mysql_(mysql), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

Error Connection::ConnectionError() {
  if (LinkLost(mysql_errno(mysql_))) broken_ = true;
  return Error(mysql_error(mysql_));
}

Error Connection::StatementError(MYSQL_STMT* stmt) {
  if (LinkLost(mysql_stmt_errno(stmt))) broken_ = true;
  return Error(mysql_stmt_error(stmt));
}

void Connection::DropStatement(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second);
  statements_.erase(it);
}

Result<MYSQL_STMT*> Connection::Prepare(std::string_view sql) {
  if (auto it = statements_.find(std::string(sql)); it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
    statements_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Fail(ConnectionError());
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e = StatementError(stmt);
    mysql_stmt_close(stmt);
    return Fail(std::move(e));
  }
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

Result<MYSQL_STMT*> Connection::Execute(std::string_view sql, const Params& params) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt;
  if (mysql_stmt_param_count(*stmt) != params.size()) {
    return Fail("statement expects " + std::to_string(mysql_stmt_param_count(*stmt)) + " values, got " +
                std::to_string(params.size()));
  }
  BoundParams bound(params);
  if ((!params.empty() && mysql_stmt_bind_param(*stmt, bound.binds.data()) != 0) ||
      mysql_stmt_execute(*stmt) != 0) {
    Error e = StatementError(*stmt);
    DropStatement(sql);  // its state is unknown after a failure
    return Fail(std::move(e));
  }
  return stmt;
}

Result<ExecResult> Connection::Exec(std::string_view sql, const Params& params) {
  auto stmt = Execute(sql, params);
  if (!stmt) return Fail(stmt.error());
  ExecResult out{mysql_stmt_affected_rows(*stmt), mysql_stmt_insert_id(*stmt)};
  mysql_stmt_free_result(*stmt);
  return out;
}

Result<Rows> Connection::Query(std::string_view sql, const Params& params) {
  auto executed = Execute(sql, params);
  if (!executed) return Fail(executed.error());
  MYSQL_STMT* stmt = *executed;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return Rows();

  my_bool update_max = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_store_result(stmt) != 0) {
    mysql_free_result(meta);
    Error e = StatementError(stmt);
    DropStatement(sql);
    return Fail(std::move(e));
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
    buffers[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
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

  std::vector<std::optional<std::string>> cells;
  cells.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(stmt)) * ncols);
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
      } else if (lengths[c] <= buffers[c].size()) {
        cells.emplace_back(std::in_place, buffers[c].data(), lengths[c]);
      } else {  // longer than the reported maximum: fetch the whole value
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
