#include "db/coalescer.h"

#include <exception>
#include <new>

namespace artshow::db {
namespace {

void AppendNumber(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

}  // namespace

std::string CoalescingKey(std::string_view sql, const Params& params) {
  std::string key;
  key.reserve(sql.size() + 1 + params.size() * 16);
  AppendNumber(key, sql.size());
  key += sql;
  // Each value with its kind, strings with their length: no two different
  // value lists give the same text.
  for (const Value& v : params) {
    if (std::holds_alternative<Null>(v)) {
      key += 'N';
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      key += 'I';
      AppendNumber(key, static_cast<std::uint64_t>(*n));
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      key += 'S';
      AppendNumber(key, s->size());
      key += *s;
    } else {
      key += 'T';
      AppendNumber(key, static_cast<std::uint64_t>(std::get<model::Time>(v).time_since_epoch().count()));
    }
  }
  return key;
}

Result<std::shared_ptr<const Rows>> Coalescer::Query(std::string_view sql, const Params& params, Deadline deadline,
                                                     std::source_location where) {
  const std::string key = CoalescingKey(sql, params);
  auto fresh = std::make_shared<Execution>();  // allocated before the slot exists
  std::unique_lock lock(mu_);
  ++calls_;
  Slot& slot = slots_[key];  // elements of an unordered_map stay where they are

  if (!slot.running) {
    // Nothing runs: start at once, with whoever waits for the next execution.
    std::shared_ptr<Execution> next = slot.next ? std::move(slot.next) : fresh;
    slot.next.reset();
    return Run(lock, key, next, sql, params, deadline, where);
  }
  // One is running that started before this call: its rows may predate the
  // call. Join the next execution, opening it if need be; whichever of its
  // callers sees the running one end first starts it.
  if (!slot.next) slot.next = fresh;
  std::shared_ptr<Execution> mine = slot.next;
  ++mine->waiters;
  for (;;) {
    if (mine->done) {
      --mine->waiters;
      Shared result = mine->result;
      // An execution ended by its runner's budget says nothing of the
      // data: a caller with budget left reads again.
      if (!result && IsBudgetSpent(result.error()) && !deadline.Spent()) {
        lock.unlock();
        return Query(sql, params, deadline, where);
      }
      return result;
    }
    // Until it starts, `mine` is slot.next and the slot exists.
    if (!mine->started && !slot.running) {
      --mine->waiters;
      slot.next.reset();
      return Run(lock, key, mine, sql, params, deadline, where);
    }
    const bool woken = changed_.WaitUntil(lock, deadline.Bounded() ? deadline.At() : Deadline::Clock::time_point::max());
    if (!woken && !mine->done && !(!mine->started && !slot.running)) {
      --mine->waiters;
      if (!mine->started && mine->waiters == 0) {
        // Nobody else waits for it: it is not run.
        slot.next.reset();
      }
      return std::unexpected(BudgetSpent("a shared read"));
    }
  }
}

Coalescer::Shared Coalescer::Run(std::unique_lock<std::mutex>& lock, const std::string& key,
                                 const std::shared_ptr<Execution>& execution, std::string_view sql,
                                 const Params& params, Deadline deadline, std::source_location where) {
  slots_[key].running = execution;
  execution->started = true;
  ++executions_;
  lock.unlock();
  // However the execution ends, its waiters are answered and the slot freed:
  // a call never waits for an execution that will not end.
  struct Ending {
    Coalescer& coalescer;
    const std::string& key;
    Execution& execution;
    ~Ending() { coalescer.End(key, execution); }
  } ending{*this, key, *execution};
  // Only this thread writes the result, and only before End publishes it.
  try {
    auto rows = handle_.QueryWithin(sql, params, deadline, where);
    if (rows) {
      execution->result = std::make_shared<const Rows>(std::move(*rows));
    } else {
      execution->result = std::unexpected(std::move(rows.error()));
    }
  } catch (const std::bad_alloc&) {
    execution->result = std::unexpected(Error("out of memory", ErrorCode::kResourceExhausted));
  } catch (const std::exception& e) {
    execution->result = std::unexpected(Error(std::string("read failed: ") + e.what(), ErrorCode::kInternal));
  }
  return execution->result;
}

void Coalescer::End(const std::string& key, Execution& execution) noexcept {
  {
    std::lock_guard lock(mu_);
    execution.done = true;
    if (auto it = slots_.find(key); it != slots_.end()) {
      it->second.running.reset();
      if (!it->second.next) slots_.erase(it);
    }
  }
  changed_.NotifyAll();
}

std::uint64_t Coalescer::Executions() const {
  std::lock_guard lock(mu_);
  return executions_;
}

std::uint64_t Coalescer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace artshow::db
