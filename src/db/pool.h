#pragma once
// The shared connection: a pool of MariaDB connections. Every statement gets
// a connection of its own for its duration; a transaction holds one from
// begin to commit or rollback.
//
// Reads that guard a write run on its transaction. One operation still
// reads on the pool while holding a transaction (clearing an application's
// links reads them as they stood before it), so if every connection were
// held by a transaction that waits for a read, nothing would move.
// Transactions may therefore hold at most max_open - tx_reserve
// connections; the reserve always serves plain statements.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/limits.h"
#include "common/signal.h"
#include "db/batcher.h"
#include "db/coalescer.h"
#include "db/connection.h"
#include "db/deadline.h"
#include "db/handle.h"
#include "db/statement_log.h"
#include "db/watchdog.h"

namespace artshow::db {

class Pool;

// The statements that open and end a transaction. The stores name them
// beside their own statements (dao/transaction.h); the texts must outlive
// every transaction begun with them (constants do).
struct TxStatements {
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
};

// A transaction on one pooled connection, within the budget of its call:
// each statement is bounded by the deadline, and a transaction whose budget
// is spent does not commit. Rolled back if it is destroyed without a commit.
class Tx final : public Handle {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<ExecResult> Exec(std::string_view sql, const Params& params,
                          std::source_location where = std::source_location::current()) override;
  Result<Rows> Query(std::string_view sql, const Params& params,
                     std::source_location where = std::source_location::current()) override;
  // Commits, unless the budget is spent: then it rolls back and fails with
  // ErrorCode::kDeadlineExceeded, as the caller has been told already. A
  // COMMIT sent is waited for up to the read timeout (io_timeout), past the
  // budget if need be; no answer by then fails with Error::outcome_unknown.
  Status Commit(std::source_location where = std::source_location::current());
  Status Rollback(std::source_location where = std::source_location::current());

  Deadline deadline() const { return deadline_; }

 private:
  friend class Pool;
  Tx(Pool& pool, const TxStatements& statements, std::unique_ptr<Connection> conn, Deadline deadline)
      : pool_(pool), statements_(statements), conn_(std::move(conn)), deadline_(deadline) {}
  // Sends `command` (the commit or the rollback) and waits for its answer
  // until `answer_by`.
  Status Finish(std::string_view command, Deadline answer_by, std::source_location where);
  // Ends the transaction without waiting for the server: its connection is
  // closed, which rolls it back.
  void Abandon();

  Pool& pool_;
  const TxStatements statements_;
  std::unique_ptr<Connection> conn_;  // empty once finished
  const Deadline deadline_;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int in_transactions = 0;
  std::uint64_t opened_total = 0;
  std::uint64_t waits = 0;
  int waiting = 0;  // statements waiting for a connection now
  std::uint64_t cut_off = 0;  // statements the watchdog ended at their deadline
  std::uint64_t coalesced_calls = 0;       // reads that asked to share an execution
  std::uint64_t coalesced_executions = 0;  // executions those reads ran
  int read_loop_open = 0;  // the read loop's connections
};

class Pool final : public Handle {
 public:
  Pool(ConnectParams params, PoolLimits limits, StatementLog& log);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens one connection, asks the server's version, pings it and reads its
  // max_prepared_stmt_count to size the statement caches: the check made
  // once at start-up.
  Status Verify();

  // Without a budget (start-up, tools, tests).
  Result<ExecResult> Exec(std::string_view sql, const Params& params,
                          std::source_location where = std::source_location::current()) override {
    return Exec(sql, params, Deadline(), where);
  }
  Result<Rows> Query(std::string_view sql, const Params& params,
                     std::source_location where = std::source_location::current()) override {
    return Query(sql, params, Deadline(), where);
  }
  Result<std::unique_ptr<Tx>> Begin(const TxStatements& statements,
                                    std::source_location where = std::source_location::current()) {
    return Begin(statements, Deadline(), where);
  }

  // Within a call's budget: the wait for a connection and the statement end
  // by `deadline`. A read that meets a connection the server has dropped runs
  // again once on a new one; so does a transaction's begin.
  Result<ExecResult> Exec(std::string_view sql, const Params& params, Deadline deadline,
                          std::source_location where = std::source_location::current());
  Result<Rows> Query(std::string_view sql, const Params& params, Deadline deadline,
                     std::source_location where = std::source_location::current());
  Result<std::unique_ptr<Tx>> Begin(const TxStatements& statements, Deadline deadline,
                                    std::source_location where = std::source_location::current());
  Result<Rows> QueryWithin(std::string_view sql, const Params& params, Deadline deadline,
                           std::source_location where = std::source_location::current()) override {
    return Query(sql, params, deadline, where);
  }

  // A read that calls running at the same moment may share: the rows come
  // from an execution that started after this call arrived, possibly run
  // for another call too (db/coalescer.h).
  Result<std::shared_ptr<const Rows>> QueryCoalesced(std::string_view sql, const Params& params,
                                                     Deadline deadline = {},
                                                     std::source_location where = std::source_location::current()) {
    return coalescer_.Query(sql, params, deadline, where);
  }

  // A point read that reads at once, or in one statement with the point
  // reads of the same kind that wait meanwhile (db/batcher.h).
  Result<Rows> QueryBatched(const BatchedRead& read, const std::string& key, Deadline deadline = {},
                            std::source_location where = std::source_location::current()) {
    return batcher_.Query(read, key, deadline, where);
  }
  Result<Rows> QueryBatched(const BatchedRead& read, std::vector<std::string> keys, Deadline deadline = {},
                            std::source_location where = std::source_location::current()) {
    return batcher_.Query(read, std::move(keys), deadline, where);
  }
  const Batcher& Batches() const { return batcher_; }

  PoolStats Stats() const;
  // Prepared statements each connection keeps: PoolLimits::statement_cache,
  // or less after Verify.
  std::size_t StatementCache() const { return statement_cache_.load(std::memory_order_relaxed); }
  StatementLog& Log() { return log_; }
  const ConnectParams& ConnectionParams() const { return params_; }

  // PoolLimits::max_reply_bytes.
  std::size_t MaxReplyBytes() const { return limits_.max_reply_bytes; }

  // PoolLimits::transaction_retries.
  int TransactionRetries() const { return limits_.transaction_retries; }

 private:
  friend class Tx;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  // A connection by `deadline`: an idle one that still looks alive, unless
  // `fresh`, else a new one once the limits allow. On a fiber of the read
  // loop, one of the loop's.
  Result<std::unique_ptr<Connection>> Acquire(bool for_tx, Deadline deadline, bool fresh = false);
  void Release(std::unique_ptr<Connection> conn, bool from_tx);
  Result<std::unique_ptr<Connection>> AcquireOnLoop(Deadline deadline, bool fresh);
  void ReleaseOnLoop(std::unique_ptr<Connection> conn);
  // Takes the first of the loop's waiting line, if any; loop_mu_ is held.
  std::shared_ptr<Signal> NextOnLoop();
  // Closes every idle connection: after one was found dropped by the
  // server (it restarted, say), the others most likely were too.
  void DropIdle();
  ConnectionLimits LimitsOfNewConnections() const;
  bool Expired(const Connection& conn) const;
  void TrimLoop();
  void TrimLocked(std::vector<std::unique_ptr<Connection>>& closing);
  Status CheckServer(Connection& conn);
  // statement_cache_ from the configured size and the server's budget.
  void SizeStatementCaches();

  const ConnectParams params_;
  const PoolLimits limits_;
  StatementLog& log_;
  std::atomic<std::size_t> statement_cache_;
  std::atomic<std::uint64_t> server_statement_max_{0};  // 0: not read yet

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable stop_cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int open_ = 0;           // idle + in use + being opened
  int in_tx_ = 0;
  std::uint64_t opened_total_ = 0;
  std::uint64_t waits_ = 0;
  int waiting_ = 0;
  bool stopping_ = false;
  Watchdog watchdog_;  // ends statements still waiting for the server at their deadline
  std::thread trimmer_;
  // The read loop's connections. Its fibers wait for one on a Signal, and
  // loop_mu_ is never held across a wait.
  mutable std::mutex loop_mu_;
  std::vector<std::unique_ptr<Connection>> loop_idle_;
  int loop_open_ = 0;
  std::deque<std::shared_ptr<Signal>> loop_waiting_;
  Coalescer coalescer_{*this};
  Batcher batcher_{*this, limits_.batch_keys};
};

}  // namespace artshow::db
