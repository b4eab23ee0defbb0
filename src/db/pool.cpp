#include "db/pool.h"

#include <algorithm>
#include <atomic>

#include "common/read_loop.h"
#include "db/mysql_binding.h"

namespace artshow::db {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::int64_t RowCount(const Result<T>& r) {
  if (!r) return -1;
  if constexpr (std::is_same_v<T, Rows>) {
    return static_cast<std::int64_t>(r->RowCount());
  } else {
    return static_cast<std::int64_t>(r->affected_rows);
  }
}

// Runs one statement on a connection and writes it to the statement log.
template <class Run>
auto Logged(StatementLog& log, std::string_view sql, const Params& params, std::source_location where, Run&& run) {
  const auto start = Clock::now();
  auto result = run();
  log.Record(sql, params, where, Clock::now() - start, RowCount(result), result ? nullptr : &result.error());
  return result;
}

// Errors after which the connection is of no use (the link is gone, or its
// server left the cluster): a read, or a transaction that has not yet
// written, may run again on a new one.
bool Dropped(const Error& e) { return !IsBudgetSpent(e) && binding::SessionUnusable(e.db_errno); }

}  // namespace

// ---------------------------------------------------------------------------
// Tx

Tx::~Tx() {
  if (conn_) (void)Rollback(std::source_location::current());
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params, std::source_location where) {
  if (!conn_) return Fail("transaction has already been committed or rolled back");
  return Logged(pool_.log_, sql, params, where, [&] { return conn_->Exec(sql, params, deadline_); });
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params, std::source_location where) {
  if (!conn_) return Fail("transaction has already been committed or rolled back");
  return Logged(pool_.log_, sql, params, where, [&] { return conn_->Query(sql, params, deadline_); });
}

Status Tx::Commit(std::source_location where) {
  if (conn_ && deadline_.Spent()) {
    // The caller has been told the call failed: nothing of it may land.
    Abandon();
    return Fail(BudgetSpent("the commit"));
  }
  // Once sent, a COMMIT may land whenever the server gets to it: cutting the
  // wait at the budget would report a failure for a write that stays. Its
  // answer is awaited for the read timeout, and what happened is reported.
  const auto answer_by = Deadline::In(pool_.limits_.io_timeout);
  auto committed = Finish(statements_.commit, answer_by, where);
  if (committed || !(IsBudgetSpent(committed.error()) || binding::LinkLost(committed.error().db_errno))) {
    return committed;
  }
  Error unknown("the database did not answer the COMMIT within " + std::to_string(pool_.limits_.io_timeout.count()) +
                " s (dubbo.database.io-timeout): the call's writes may or may not have been applied");
  unknown.cause = committed.error().message;
  unknown.db_errno = committed.error().db_errno;
  unknown.outcome_unknown = true;
  return Fail(std::move(unknown));
}

Status Tx::Rollback(std::source_location where) {
  if (conn_ && deadline_.Spent()) {
    Abandon();
    return Ok();
  }
  return Finish(statements_.rollback, deadline_, where);
}

void Tx::Abandon() {
  // No time is left to wait for an answer: closing the connection ends the
  // transaction on the server just as well, and frees its row locks.
  conn_->MarkBroken();
  pool_.Release(std::move(conn_), /*from_tx=*/true);
}

Status Tx::Finish(std::string_view command, Deadline answer_by, std::source_location where) {
  if (!conn_) return Fail("transaction has already been committed or rolled back");
  auto status = Logged(pool_.log_, command, {}, where, [&]() -> Result<ExecResult> {
    auto s = conn_->Command(command, answer_by);
    if (!s) return Fail(s.error());
    return ExecResult{};
  });
  // Whether the transaction is still open on a session whose end failed is
  // unknown: it is closed, which ends it on the server.
  if (!status) conn_->MarkBroken();
  pool_.Release(std::move(conn_), /*from_tx=*/true);
  if (!status) return Fail(status.error());
  return Ok();
}

// ---------------------------------------------------------------------------
// Pool

Pool::Pool(ConnectParams params, PoolLimits limits, StatementLog& log)
    : params_(std::move(params)),
      limits_(limits),
      log_(log),
      statement_cache_(static_cast<std::size_t>(std::max(0, limits.statement_cache))),
      trimmer_([this] { TrimLoop(); }) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  trimmer_.join();
}

Status Pool::Verify() {
  auto conn = Acquire(false, Deadline());
  if (!conn) return Fail(conn.error());
  Status ok = CheckServer(**conn);
  Release(std::move(*conn), false);
  return ok;
}

Status Pool::CheckServer(Connection& conn) {
  if (auto version = conn.ServerVersion(); !version) return Fail(version.error());
  if (auto ping = conn.Ping(); !ping) return ping;
  // Every client of the server shares its prepared statement budget: this
  // pool keeps at most a quarter of it, whatever it was configured with.
  auto budget = conn.Query("SELECT @@max_prepared_stmt_count", {});
  if (!budget) return Fail(budget.error());
  server_statement_max_.store(budget->Empty() ? 0 : ToUint64(budget->At(0, 0)), std::memory_order_relaxed);
  SizeStatementCaches();
  return Ok();
}

void Pool::SizeStatementCaches() {
  const std::uint64_t server_max = server_statement_max_.load(std::memory_order_relaxed);
  const std::uint64_t per_connection = server_max / 4 / static_cast<std::uint64_t>(std::max(1, limits_.max_open));
  const std::uint64_t configured =
      static_cast<std::uint64_t>(std::max(0, limits_.statement_cache));
  statement_cache_.store(static_cast<std::size_t>(std::min(configured, per_connection)), std::memory_order_relaxed);
}

// A write outside a transaction is not run again: the server may have
// applied it before the link failed.
Result<ExecResult> Pool::Exec(std::string_view sql, const Params& params, Deadline deadline,
                              std::source_location where) {
  return Logged(log_, sql, params, where, [&]() -> Result<ExecResult> {
    auto conn = Acquire(false, deadline);
    if (!conn) return Fail(conn.error());
    auto r = (*conn)->Exec(sql, params, deadline);
    if (!r && Dropped(r.error())) DropIdle();
    Release(std::move(*conn), false);
    return r;
  });
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params, Deadline deadline, std::source_location where) {
  return Logged(log_, sql, params, where, [&]() -> Result<Rows> {
    Result<Rows> r;
    for (bool fresh : {false, true}) {
      auto conn = Acquire(false, deadline, fresh);
      if (!conn) return Fail(conn.error());
      r = (*conn)->Query(sql, params, deadline);
      Release(std::move(*conn), false);
      if (r || !Dropped(r.error())) break;
      DropIdle();
    }
    return r;
  });
}

Result<std::unique_ptr<Tx>> Pool::Begin(const TxStatements& statements, Deadline deadline,
                                        std::source_location where) {
  Result<std::unique_ptr<Connection>> conn;
  auto begun = Logged(log_, statements.begin, {}, where, [&]() -> Result<ExecResult> {
    Status s;
    // The begin is the first exchange on the connection: one the server has
    // dropped fails here, with nothing written yet.
    for (bool fresh : {false, true}) {
      conn = Acquire(true, deadline, fresh);
      if (!conn) return Fail(conn.error());
      s = (*conn)->Command(statements.begin, deadline);
      if (s || !Dropped(s.error())) break;
      Release(std::move(*conn), true);
      DropIdle();
    }
    if (!s) return Fail(s.error());
    return ExecResult{};
  });
  if (!begun) {
    if (conn && *conn) Release(std::move(*conn), true);
    return Fail(begun.error());
  }
  return std::unique_ptr<Tx>(new Tx(*this, statements, std::move(*conn), deadline));
}

bool Pool::Expired(const Connection& conn) const { return Clock::now() - conn.OpenedAt() >= limits_.lifetime; }

ConnectionLimits Pool::LimitsOfNewConnections() const {
  ConnectionLimits limits;
  limits.statement_cache = StatementCache();
  limits.max_reply_bytes = MaxReplyBytes();
  limits.watchdog = const_cast<Watchdog*>(&watchdog_);
  limits.io_timeout = limits_.io_timeout;
  return limits;
}

Result<std::unique_ptr<Connection>> Pool::Acquire(bool for_tx, Deadline deadline, bool fresh) {
  if (ReadLoop::OnFiber()) return AcquireOnLoop(deadline, fresh);
  std::vector<std::unique_ptr<Connection>> closing;  // closed outside the lock
  std::unique_lock lock(mu_);
  const int tx_limit = std::max(1, limits_.max_open - limits_.tx_reserve);
  bool counted_wait = false;
  for (;;) {
    const bool tx_allowed = !for_tx || in_tx_ < tx_limit;
    if (tx_allowed) {
      while (!idle_.empty() && !fresh) {
        auto conn = std::move(idle_.back().conn);
        idle_.pop_back();
        if (!Expired(*conn) && conn->LooksAlive()) {
          if (for_tx) ++in_tx_;
          lock.unlock();
          return conn;
        }
        --open_;
        closing.push_back(std::move(conn));
      }
      if (fresh && !idle_.empty() && open_ >= limits_.max_open) {
        // Room for a new connection is made by closing an idle one.
        closing.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
        --open_;
      }
      if (open_ < limits_.max_open) break;
    }
    if (!counted_wait) {
      ++waits_;
      counted_wait = true;
    }
    ++waiting_;
    bool spent = false;
    if (!deadline.Bounded()) {
      freed_.wait(lock);
    } else {
      spent = freed_.wait_until(lock, deadline.At()) == std::cv_status::timeout;
    }
    --waiting_;
    if (spent) {
      lock.unlock();
      return Fail(BudgetSpent("a database connection"));
    }
  }
  // Open a new connection outside the lock; the slot is reserved meanwhile.
  ++open_;
  if (for_tx) ++in_tx_;
  lock.unlock();
  closing.clear();
  auto opened = Connection::Open(params_, LimitsOfNewConnections(), deadline);
  lock.lock();
  if (!opened) {
    --open_;
    if (for_tx) --in_tx_;
    freed_.notify_one();
    return opened;
  }
  ++opened_total_;
  return opened;
}

void Pool::Release(std::unique_ptr<Connection> conn, bool from_tx) {
  // A connection opened before Verify sized the caches keeps no more than
  // the others from now on.
  conn->SetStatementCache(StatementCache());
  conn->SetMaxReplyBytes(MaxReplyBytes());
  if (ReadLoop::OnFiber()) return ReleaseOnLoop(std::move(conn));
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mu_);
    if (from_tx) --in_tx_;
    if (conn->Broken() || Expired(*conn)) {
      --open_;
      closing = std::move(conn);
    } else {
      idle_.push_back({std::move(conn), Clock::now()});
    }
  }
  // A waiter may want a transaction slot or a connection; wake all so the
  // right one finds it (waiters re-check their own condition).
  freed_.notify_all();
}

Result<std::unique_ptr<Connection>> Pool::AcquireOnLoop(Deadline deadline, bool fresh) {
  const int max_open = std::max(1, limits_.read_connections);
  for (;;) {
    std::vector<std::unique_ptr<Connection>> closing;  // closed outside the lock: closing waits
    std::unique_lock lock(loop_mu_);
    while (!loop_idle_.empty() && !fresh) {
      auto conn = std::move(loop_idle_.back());
      loop_idle_.pop_back();
      if (!Expired(*conn) && conn->LooksAlive()) return conn;
      --loop_open_;
      closing.push_back(std::move(conn));
    }
    if (fresh && !loop_idle_.empty() && loop_open_ >= max_open) {
      closing.push_back(std::move(loop_idle_.front()));
      loop_idle_.erase(loop_idle_.begin());
      --loop_open_;
    }
    if (loop_open_ < max_open) {
      ++loop_open_;
      lock.unlock();
      closing.clear();
      auto opened = Connection::Open(params_, LimitsOfNewConnections(), deadline);
      if (opened) {
        std::lock_guard counted(mu_);
        ++opened_total_;
        return opened;
      }
      lock.lock();
      --loop_open_;
      auto next = NextOnLoop();
      lock.unlock();
      if (next) next->Notify();
      return opened;
    }
    auto me = std::make_shared<Signal>();
    loop_waiting_.push_back(me);
    lock.unlock();
    closing.clear();
    if (!me->WaitUntil(deadline.At())) {
      lock.lock();
      // Not yet taken by a release: gone from the line. Taken: its turn came
      // as the time ran out, and the next in line gets it instead.
      auto next = std::erase(loop_waiting_, me) == 0 ? NextOnLoop() : nullptr;
      lock.unlock();
      if (next) next->Notify();
      return Fail(BudgetSpent("a database connection"));
    }
  }
}

std::shared_ptr<Signal> Pool::NextOnLoop() {
  if (loop_waiting_.empty()) return nullptr;
  auto next = std::move(loop_waiting_.front());
  loop_waiting_.pop_front();
  return next;
}

void Pool::ReleaseOnLoop(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> closing;
  std::shared_ptr<Signal> next;
  {
    std::lock_guard lock(loop_mu_);
    if (conn->Broken() || Expired(*conn)) {
      --loop_open_;
      closing = std::move(conn);
    } else {
      loop_idle_.push_back(std::move(conn));
    }
    next = NextOnLoop();
  }
  if (next) next->Notify();
}

void Pool::DropIdle() {
  if (ReadLoop::OnFiber()) {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard lock(loop_mu_);
      closing.swap(loop_idle_);
      loop_open_ -= static_cast<int>(closing.size());
    }
    // The workers' connections are closed by the workers: only a session
    // opened on the loop steps through the client's non-blocking calls.
    return;
  }
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto& idle : idle_) closing.push_back(std::move(idle.conn));
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }
  freed_.notify_all();
}

void Pool::TrimLocked(std::vector<std::unique_ptr<Connection>>& closing) {
  const auto now = Clock::now();
  // Oldest idle first: those are at the front.
  for (auto it = idle_.begin(); it != idle_.end();) {
    const bool surplus = static_cast<int>(idle_.size()) > limits_.max_idle && now - it->since >= limits_.idle_grace;
    if (surplus || Expired(*it->conn)) {
      closing.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

void Pool::TrimLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lock,
                      std::min<std::chrono::milliseconds>(limits_.idle_grace / 4, std::chrono::milliseconds(250)));
    std::vector<std::unique_ptr<Connection>> closing;
    TrimLocked(closing);
    if (!closing.empty()) {
      lock.unlock();
      closing.clear();
      freed_.notify_all();
      lock.lock();
    }
  }
  std::vector<std::unique_ptr<Connection>> closing;
  for (auto& idle : idle_) closing.push_back(std::move(idle.conn));
  idle_.clear();
  lock.unlock();
}

PoolStats Pool::Stats() const {
  PoolStats stats;
  {
    std::lock_guard lock(mu_);
    stats.open = open_;
    stats.idle = static_cast<int>(idle_.size());
    stats.in_transactions = in_tx_;
    stats.opened_total = opened_total_;
    stats.waits = waits_;
    stats.waiting = waiting_;
  }
  // Outside the pool's lock: the coalescer has its own.
  stats.cut_off = watchdog_.Fired();
  stats.coalesced_calls = coalescer_.Calls();
  stats.coalesced_executions = coalescer_.Executions();
  {
    std::lock_guard lock(loop_mu_);
    stats.read_loop_open = loop_open_;
  }
  return stats;
}

}  // namespace artshow::db
