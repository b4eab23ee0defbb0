#include "db/mysql_binding.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/read_loop.h"

namespace artshow::db::binding {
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

}  // namespace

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

bool SessionUnusable(unsigned int code) {
  // ER_UNKNOWN_COM_ERROR, which Galera answers with "WSREP has not yet
  // prepared node for application use".
  constexpr unsigned int kErNodeNotReady = 1047;
  return LinkLost(code) || code == kErNodeNotReady;
}

Error LastError(MYSQL* mysql) {
  Error e(mysql_error(mysql));
  e.db_errno = mysql_errno(mysql);
  return e;
}

Error LastError(MYSQL_STMT* stmt) {
  Error e(mysql_stmt_error(stmt));
  e.db_errno = mysql_stmt_errno(stmt);
  return e;
}

namespace {

// The client's TLS options for `p.ssl_mode`; none at all when it is
// DISABLED, so that a plain connection costs what it always did.
void SetTls(MYSQL* mysql, const ConnectParams& p) {
  if (p.ssl_mode == SslMode::kDisabled) return;
  if (!p.ssl_ca.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CA, p.ssl_ca.c_str());
  if (!p.ssl_cert.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CERT, p.ssl_cert.c_str());
  if (!p.ssl_key.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_KEY, p.ssl_key.c_str());
  // The client tries TLS only when some TLS option names a file or a
  // cipher: without files, the default ciphers ask for it.
  if (p.ssl_ca.empty() && p.ssl_cert.empty()) mysql_optionsv(mysql, MYSQL_OPT_SSL_CIPHER, "DEFAULT");
  // REQUIRED and beyond: a server that does not offer TLS is refused.
  my_bool enforce = p.ssl_mode >= SslMode::kRequired ? 1 : 0;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
  my_bool verify = p.ssl_mode == SslMode::kVerifyIdentity ? 1 : 0;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

}  // namespace

MYSQL* NewSession(const ConnectParams& p, unsigned int connect_timeout_s, unsigned int io_timeout_s) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return nullptr;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_s);
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout_s);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_s);
  // The client reads this option as an unsigned int: a narrower value would
  // leave the rest to whatever lies beside it.
  unsigned int no_local_infile = 0;
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  // Run by the client right after the handshake; a failure fails the connect.
  mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kSqlModeCommand);
  mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kIsolationCommand);
  if (p.wsrep_sync_wait) {
    // A number the settings checked, 0 to 15: no text of a caller's. The
    // client keeps its own copy of the command.
    const std::string sync_wait = "SET SESSION wsrep_sync_wait = " + std::to_string(*p.wsrep_sync_wait);
    mysql_optionsv(mysql, MYSQL_INIT_COMMAND, sync_wait.c_str());
  }
  SetTls(mysql, p);
  return mysql;
}

namespace {

// AwaitSocket on a fiber of the read loop: the fiber waits, not the thread.
int AwaitOnFiber(MYSQL* mysql, int status, std::chrono::steady_clock::time_point until) {
  const bool client_timer = (status & MYSQL_WAIT_TIMEOUT) != 0;
  auto wait_until = until;
  if (client_timer) {
    wait_until = std::min(wait_until, std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
  }
  std::uint32_t events = 0;
  if ((status & MYSQL_WAIT_READ) != 0) events |= EPOLLIN;
  if ((status & MYSQL_WAIT_WRITE) != 0) events |= EPOLLOUT;
  if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= EPOLLPRI;
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd < 0) return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);  // no socket: the client finds out
  if (events == 0) {
    (void)ReadLoop::Suspend(wait_until);  // the client's timer alone
    return client_timer ? MYSQL_WAIT_TIMEOUT : 0;
  }
  const std::uint32_t ready = ReadLoop::AwaitFd(fd, events, wait_until);
  if (ready == 0) return client_timer && std::chrono::steady_clock::now() < until ? MYSQL_WAIT_TIMEOUT : 0;
  int out = 0;
  if ((ready & EPOLLIN) != 0) out |= MYSQL_WAIT_READ;
  if ((ready & EPOLLOUT) != 0) out |= MYSQL_WAIT_WRITE;
  if ((ready & EPOLLPRI) != 0) out |= MYSQL_WAIT_EXCEPT;
  // A failed socket: let the client read or write it and find out.
  if ((ready & (EPOLLERR | EPOLLHUP)) != 0) out |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return out;
}

}  // namespace

int AwaitSocket(MYSQL* mysql, int status, std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto until = limit >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                                 : now + limit;
  if (ReadLoop::OnFiber()) return AwaitOnFiber(mysql, status, until);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    int timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    const bool client_timer = (status & MYSQL_WAIT_TIMEOUT) != 0;
    if (client_timer) timeout_ms = std::min<int>(timeout_ms, static_cast<int>(mysql_get_timeout_value_ms(mysql)));
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql));
    if ((status & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
    if ((status & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
    if ((status & MYSQL_WAIT_EXCEPT) != 0) p.events |= POLLPRI;
    const int n = ::poll(&p, p.fd >= 0 && p.events != 0 ? 1 : 0, timeout_ms);
    if (n > 0) {
      int ready = 0;
      if ((p.revents & POLLIN) != 0) ready |= MYSQL_WAIT_READ;
      if ((p.revents & POLLOUT) != 0) ready |= MYSQL_WAIT_WRITE;
      if ((p.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
      // A failed socket: let the client read or write it and find out.
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
      if (ready != 0) return ready;
    } else if (n == 0 && client_timer && std::chrono::steady_clock::now() < until) {
      return MYSQL_WAIT_TIMEOUT;  // the client's own timer ran out first
    }
  }
}

namespace {

// One client call: blocking, or its _start and _cont steps with the fiber
// waiting for the socket in between.
template <class R, class Blocking, class Start, class Cont>
R Call(MYSQL* mysql, Blocking blocking, Start start, Cont cont) {
  if (mysql == nullptr || !ReadLoop::OnFiber()) return blocking();
  R ret{};
  int status = start(&ret);
  while (status != 0) status = cont(&ret, AwaitSocket(mysql, status, std::chrono::steady_clock::duration::max()));
  return ret;
}

}  // namespace

int StmtPrepare(MYSQL_STMT* stmt, std::string_view sql) {
  return Call<int>(
      stmt->mysql, [&] { return mysql_stmt_prepare(stmt, sql.data(), sql.size()); },
      [&](int* r) { return mysql_stmt_prepare_start(r, stmt, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_stmt_prepare_cont(r, stmt, ready); });
}

int StmtExecute(MYSQL_STMT* stmt) {
  return Call<int>(
      stmt->mysql, [&] { return mysql_stmt_execute(stmt); }, [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
      [&](int* r, int ready) { return mysql_stmt_execute_cont(r, stmt, ready); });
}

int StmtFetch(MYSQL_STMT* stmt) {
  return Call<int>(
      stmt->mysql, [&] { return mysql_stmt_fetch(stmt); }, [&](int* r) { return mysql_stmt_fetch_start(r, stmt); },
      [&](int* r, int ready) { return mysql_stmt_fetch_cont(r, stmt, ready); });
}

void StmtFreeResult(MYSQL_STMT* stmt) {
  (void)Call<my_bool>(
      stmt->mysql, [&] { return mysql_stmt_free_result(stmt); },
      [&](my_bool* r) { return mysql_stmt_free_result_start(r, stmt); },
      [&](my_bool* r, int ready) { return mysql_stmt_free_result_cont(r, stmt, ready); });
}

void StmtClose(MYSQL_STMT* stmt) {
  (void)Call<my_bool>(
      stmt->mysql, [&] { return mysql_stmt_close(stmt); }, [&](my_bool* r) { return mysql_stmt_close_start(r, stmt); },
      [&](my_bool* r, int ready) { return mysql_stmt_close_cont(r, stmt, ready); });
}

int RealQuery(MYSQL* mysql, std::string_view sql) {
  return Call<int>(
      mysql, [&] { return mysql_real_query(mysql, sql.data(), sql.size()); },
      [&](int* r) { return mysql_real_query_start(r, mysql, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_real_query_cont(r, mysql, ready); });
}

MYSQL_RES* StoreResult(MYSQL* mysql) {
  return Call<MYSQL_RES*>(
      mysql, [&] { return mysql_store_result(mysql); }, [&](MYSQL_RES** r) { return mysql_store_result_start(r, mysql); },
      [&](MYSQL_RES** r, int ready) { return mysql_store_result_cont(r, mysql, ready); });
}

int NextResult(MYSQL* mysql) {
  return Call<int>(
      mysql, [&] { return mysql_next_result(mysql); }, [&](int* r) { return mysql_next_result_start(r, mysql); },
      [&](int* r, int ready) { return mysql_next_result_cont(r, mysql, ready); });
}

int Ping(MYSQL* mysql) {
  return Call<int>(
      mysql, [&] { return mysql_ping(mysql); }, [&](int* r) { return mysql_ping_start(r, mysql); },
      [&](int* r, int ready) { return mysql_ping_cont(r, mysql, ready); });
}

void Close(MYSQL* mysql) {
  (void)Call<int>(
      mysql, [&] { return mysql_close(mysql), 0; }, [&](int*) { return mysql_close_start(mysql); },
      [&](int*, int ready) { return mysql_close_cont(mysql, ready); });
}

BoundParams::BoundParams(const Params& params) : binds(params.size()), times(params.size()), lengths(params.size()) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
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
}

// Past read_limit bytes of cells the reply cannot fit in max_reply_bytes: it
// holds every text at full length and every number in at least half its
// decimal digits.
RowReader::RowReader(MYSQL_STMT* stmt, std::size_t max_reply_bytes)
    : stmt_(stmt),
      read_limit_(max_reply_bytes > std::numeric_limits<std::size_t>::max() / 3
                      ? std::numeric_limits<std::size_t>::max()
                      : max_reply_bytes * 3) {}

bool RowReader::Bind(MYSQL_RES* meta) {
  const unsigned int ncols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns_.resize(ncols);
  buffers_.resize(ncols);
  binds_.resize(ncols);
  lengths_.resize(ncols);
  nulls_.resize(ncols);
  errors_.resize(ncols);
  for (unsigned int c = 0; c < ncols; ++c) {
    columns_[c].assign(fields[c].name, fields[c].name_length);
    buffers_[c].resize(std::clamp<unsigned long>(fields[c].length, 64, kInlineCellBytes) + 1);
    std::memset(&binds_[c], 0, sizeof binds_[c]);
    binds_[c].buffer_type = MYSQL_TYPE_STRING;
    binds_[c].buffer = buffers_[c].data();
    binds_[c].buffer_length = buffers_[c].size();
    binds_[c].length = &lengths_[c];
    binds_[c].is_null = &nulls_[c];
    binds_[c].error = &errors_[c];
  }
  mysql_free_result(meta);
  return mysql_stmt_bind_result(stmt_, binds_.data()) == 0;
}

bool RowReader::TakeRow() {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (nulls_[c]) {
      cells_.emplace_back();
      continue;
    }
    if (lengths_[c] > read_limit_ - read_) return false;
    read_ += lengths_[c];
    if (lengths_[c] <= buffers_[c].size()) {
      cells_.emplace_back(std::in_place, buffers_[c].data(), lengths_[c]);
    } else {  // longer than the row buffer: fetch the whole value (already read, no round trip)
      std::string whole(lengths_[c], '\0');
      MYSQL_BIND b{};
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      b.length = &len;
      mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(c), 0);
      whole.resize(std::min<unsigned long>(len, whole.size()));
      cells_.emplace_back(std::move(whole));
    }
  }
  return true;
}

}  // namespace artshow::db::binding
