#pragma once
// One MariaDB connection with its prepared statements, reused per statement
// text. Not thread-safe: the pool hands it to one user at a time.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/limits.h"
#include "db/deadline.h"
#include "db/handle.h"
#include "db/watchdog.h"

namespace artshow::db {

// TLS to the database, in MySQL's terms: DISABLED (plain), PREFERRED (TLS
// when the server offers it), REQUIRED (TLS or no connection), VERIFY_CA
// (and the server's certificate signed by the CA), VERIFY_IDENTITY (and
// issued for the host connected to).
enum class SslMode { kDisabled, kPreferred, kRequired, kVerifyCa, kVerifyIdentity };

// The mode named `text` (case ignored), or nullopt.
std::optional<SslMode> ParseSslMode(std::string_view text);

// A database server's address.
struct Endpoint {
  std::string host;
  std::string port;
};

// "host:port, host:port" as a list, read as every comma list of the
// settings is (blanks trimmed, empty parts dropped); empty text, an empty list.
Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text);

// Which of a server list accepted the last connection, shared by every
// connection opened with the same parameters (the pool's, the probe's).
struct PreferredEndpoint {
  std::atomic<std::size_t> index{0};
};

struct ConnectParams {
  std::string host;
  std::string port;  // text as configured; checked when opening
  // Tried in order after host:port when a connection is refused or times
  // out. New connections go where the last one was accepted, so that the
  // connections of one process use one server while it answers: a read then
  // sees what the process wrote before.
  std::vector<Endpoint> failover;
  std::shared_ptr<PreferredEndpoint> preferred = std::make_shared<PreferredEndpoint>();
  // The session's wsrep_sync_wait on a Galera node (reads wait until the
  // node has applied every write the cluster committed before them); none:
  // the server's.
  std::optional<int> wsrep_sync_wait;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  SslMode ssl_mode = SslMode::kDisabled;
  std::string ssl_ca;    // PEM file of the CA that signed the server's certificate
  std::string ssl_cert;  // the client's certificate and key, when the server asks for one
  std::string ssl_key;
};

struct ConnectionLimits {
  // Prepared statements kept open for reuse, least recently used dropped
  // first. Every one of them counts against the server's
  // max_prepared_stmt_count, which all its clients share. 0: each statement
  // is prepared, executed and closed.
  std::size_t statement_cache = 32;
  // A query fails once the cells it has read pass three times this: no
  // reply of at most this many bytes can hold them.
  std::size_t max_reply_bytes = kDefaultMaxMessageBytes;
  // Cuts off a statement still waiting for the server at its deadline; none:
  // the client's own read and write timeouts are the only bound.
  Watchdog* watchdog = nullptr;
  // The client's read and write timeouts: the last bound on a server that
  // stops answering, for exchanges that no deadline covers.
  std::chrono::seconds io_timeout{60};
};

class Connection {
 public:
  // Every session starts with the same strict sql_mode and REPEATABLE READ,
  // whatever the server's defaults are. Connecting waits at most 10 s, and
  // no longer than `deadline` allows (whole seconds, at least one).
  // A connection to the first server of `params` that accepts one, from
  // the one that accepted the last (see ConnectParams::failover).
  static Result<std::unique_ptr<Connection>> Open(const ConnectParams& params, ConnectionLimits limits = {},
                                                  Deadline deadline = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement with a bounded deadline runs under server-side limits that
  // end it, its row-lock and its metadata-lock waits not much later than the
  // deadline (max_statement_time, innodb_lock_wait_timeout,
  // lock_wait_timeout), and is cut off by the watchdog at the deadline
  // itself. One whose deadline has passed is not sent. Either way it fails
  // with ErrorCode::kDeadlineExceeded; a connection cut off is broken.
  Result<ExecResult> Exec(std::string_view sql, const Params& params, Deadline deadline = {});
  Result<Rows> Query(std::string_view sql, const Params& params, Deadline deadline = {});
  // Plain text command without values: BEGIN, COMMIT, ROLLBACK, SELECT VERSION().
  Status Command(std::string_view sql, Deadline deadline = {});
  Result<std::string> ServerVersion();
  Status Ping();

  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }
  // A connection whose link to the server failed is closed, not reused.
  bool Broken() const { return broken_; }
  // False when the server has closed the link of this idle connection (it
  // restarted, or dropped an idle session): a check without a round trip.
  bool LooksAlive() const;
  void MarkBroken() { broken_ = true; }

  // Shrinks (or grows) the statement cache; statements beyond it are closed.
  void SetStatementCache(std::size_t capacity);
  void SetMaxReplyBytes(std::size_t bytes) { limits_.max_reply_bytes = bytes; }

 private:
  static Result<std::unique_ptr<Connection>> OpenAt(const ConnectParams& params, const Endpoint& at,
                                                    ConnectionLimits limits, Deadline deadline);
  // Fails unless the server takes statements: a Galera node must be Synced
  // in the primary component; a server without Galera always passes.
  Status CheckClusterReady(const Endpoint& at, Deadline deadline);
  // A prepared statement in use. One from the cache stays open for the next
  // use; a one-shot statement is closed when this ends.
  class Statement {
   public:
    Statement(MYSQL_STMT* stmt, bool one_shot) : stmt_(stmt), one_shot_(one_shot) {}
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), one_shot_(other.one_shot_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();
    MYSQL_STMT* get() const { return stmt_; }

   private:
    friend class Connection;
    MYSQL_STMT* stmt_;
    bool one_shot_;
  };
  struct Cached {
    std::string sql;
    MYSQL_STMT* stmt;
  };

  Connection(MYSQL* mysql, ConnectionLimits limits);
  Result<Statement> Prepare(std::string_view sql);
  Result<MYSQL_STMT*> PrepareNew(std::string_view sql);
  // Runs the statement within the session limits that `deadline` asks for.
  Result<Statement> Execute(std::string_view sql, const Params& params, Deadline deadline);
  // Prepares (or takes from the cache), binds and executes the statement.
  Result<Statement> Run(std::string_view sql, const Params& params);
  // Sets the session's server-side limits for a statement due by `deadline`
  // when those in force do not fit it.
  Status FitSessionLimits(Deadline deadline);
  Result<Rows> ReadRows(std::string_view sql, const Params& params, Deadline deadline);
  // Arms the watchdog for one exchange on this connection's socket.
  Watchdog::Guard Watch(Deadline deadline);
  // The error of an exchange begun at `sent` that the watchdog cut off
  // (`cut`), that outlasted the client's read timeout, or `e`.
  Error Outcome(Error e, bool cut, std::chrono::steady_clock::time_point sent);
  Error StatementError(MYSQL_STMT* stmt);
  Error ConnectionError();
  // Takes a cached statement out of the cache: it is closed once the caller
  // is done with it, as its state is unknown after a failure.
  void Discard(std::string_view sql, Statement& statement);
  void CloseCachedStatements();
  void EvictLeastRecentlyUsed();

  MYSQL* mysql_;
  ConnectionLimits limits_;
  std::chrono::steady_clock::time_point opened_at_;
  bool broken_ = false;
  // The server-side limits in force, in seconds; 0: the server's defaults.
  std::int64_t session_limit_s_ = 0;
  // Most recently used at the front; the index keys view the texts held in
  // the list, whose nodes never move.
  std::list<Cached> statements_;
  std::unordered_map<std::string_view, std::list<Cached>::iterator> statement_index_;
};

}  // namespace artshow::db
