#include "db/coalescer.h"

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

Result<Rows> Coalescer::Query(std::string_view sql, const Params& params, std::source_location where) {
  const std::string key = CoalescingKey(sql, params);
  std::unique_lock lock(mu_);
  Slot& slot = slots_[key];  // elements of an unordered_map stay where they are

  if (slot.next) {
    // The next execution has not started yet: it will answer this call too.
    std::shared_ptr<Execution> shared = slot.next;
    changed_.wait(lock, [&] { return shared->done; });
    return shared->result;
  }
  if (!slot.running) {
    auto own = std::make_shared<Execution>();
    slot.running = own;
    return Run(lock, key, own, sql, params, where);
  }
  // One is running that started before this call: its rows may predate the
  // call. Open the next execution and start it when that one has ended.
  auto next = std::make_shared<Execution>();
  slot.next = next;
  changed_.wait(lock, [&] { return !slot.running; });
  slot.next.reset();
  slot.running = next;
  return Run(lock, key, next, sql, params, where);
}

Result<Rows> Coalescer::Run(std::unique_lock<std::mutex>& lock, const std::string& key,
                            const std::shared_ptr<Execution>& execution, std::string_view sql, const Params& params,
                            std::source_location where) {
  ++executions_;
  lock.unlock();
  Result<Rows> result = handle_.Query(sql, params, where);
  lock.lock();
  execution->result = result;
  execution->done = true;
  Slot& slot = slots_[key];
  slot.running.reset();
  if (!slot.next) slots_.erase(key);
  lock.unlock();
  changed_.notify_all();
  return result;
}

std::uint64_t Coalescer::Executions() const {
  std::lock_guard lock(mu_);
  return executions_;
}

}  // namespace artshow::db
