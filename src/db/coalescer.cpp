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

Result<std::shared_ptr<const Rows>> Coalescer::Query(std::string_view sql, const Params& params,
                                                     std::source_location where) {
  const std::string key = CoalescingKey(sql, params);
  auto fresh = std::make_shared<Execution>();  // allocated before the slot exists
  std::unique_lock lock(mu_);
  Slot& slot = slots_[key];  // elements of an unordered_map stay where they are

  if (slot.next) {
    // The next execution has not started yet: it will answer this call too.
    std::shared_ptr<Execution> shared = slot.next;
    changed_.wait(lock, [&] { return shared->done; });
    return shared->result;
  }
  if (!slot.running) {
    slot.running = fresh;
    return Run(lock, key, fresh, sql, params, where);
  }
  // One is running that started before this call: its rows may predate the
  // call. Open the next execution and start it when that one has ended.
  slot.next = fresh;
  changed_.wait(lock, [&] { return !slot.running; });
  slot.next.reset();
  slot.running = fresh;
  return Run(lock, key, fresh, sql, params, where);
}

Coalescer::Shared Coalescer::Run(std::unique_lock<std::mutex>& lock, const std::string& key,
                                 const std::shared_ptr<Execution>& execution, std::string_view sql,
                                 const Params& params, std::source_location where) {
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
    auto rows = handle_.Query(sql, params, where);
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
  changed_.notify_all();
}

std::uint64_t Coalescer::Executions() const {
  std::lock_guard lock(mu_);
  return executions_;
}

}  // namespace artshow::db
