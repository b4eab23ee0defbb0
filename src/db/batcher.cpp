#include "db/batcher.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <unordered_set>

namespace artshow::db {
namespace {

// Runs a read on `handle`; an exception it throws becomes the failure, so
// that a batch always ends and answers its calls.
Result<Rows> Guarded(Handle& handle, std::string_view sql, const Params& params, Deadline deadline,
                     std::source_location where) {
  try {
    return handle.QueryWithin(sql, params, deadline, where);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory", ErrorCode::kResourceExhausted));
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("read failed: ") + e.what(), ErrorCode::kInternal));
  }
}

std::string_view WithoutTrailingSpaces(std::string_view text) {
  while (text.ends_with(' ')) text.remove_suffix(1);
  return text;
}

char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether every row's key is one this batch can compare.
bool KeysBatchable(const Rows& rows, std::size_t column) {
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    const auto& cell = rows.At(r, column);
    if (cell && !BatchableKey(*cell)) return false;
  }
  return true;
}

}  // namespace

bool BatchableKey(std::string_view key) {
  return std::ranges::all_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

RowsByKey::RowsByKey(const Rows& rows, std::size_t column) : rows_(rows) {
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    if (const auto& cell = rows.At(r, column)) index_[ComparedForm(*cell)].push_back(r);
  }
}

Rows RowsByKey::Of(const std::vector<std::string>& keys) const {
  std::vector<std::size_t> picked;
  std::unordered_set<std::string> seen;
  for (const std::string& key : keys) {
    std::string form = ComparedForm(key);
    if (!seen.insert(form).second) continue;
    if (auto it = index_.find(form); it != index_.end()) picked.insert(picked.end(), it->second.begin(), it->second.end());
  }
  std::ranges::sort(picked);  // the batch's order
  std::vector<std::optional<std::string>> cells;
  cells.reserve(picked.size() * rows_.ColumnCount());
  for (std::size_t r : picked) {
    for (std::size_t c = 0; c < rows_.ColumnCount(); ++c) cells.push_back(rows_.At(r, c));
  }
  return Rows(rows_.Columns(), std::move(cells));
}

std::string ComparedForm(std::string_view key) {
  key = WithoutTrailingSpaces(key);
  std::string form(key);
  for (char& c : form) c = Folded(c);
  return form;
}

Result<Rows> Batcher::ReadAlone(const BatchedRead& read, const std::vector<std::string>& keys, Deadline deadline,
                                std::source_location where) {
  if (keys.size() == 1) return Guarded(handle_, read.single, {keys.front()}, deadline, where);
  Params params;
  AppendInList(params, keys);
  return Guarded(handle_, read.many(keys.size()), params, deadline, where);
}

Result<Rows> Batcher::Query(const BatchedRead& read, std::vector<std::string> keys, Deadline deadline,
                            std::source_location where) {
  if (keys.empty()) return Rows();
  std::unique_lock lock(mu_);
  Kind& kind = kinds_[&read];  // elements of an unordered_map stay where they are
  ++calls_;
  if (!std::ranges::all_of(keys, [](const std::string& k) { return BatchableKey(k); })) {
    ++statements_;
    lock.unlock();
    return ReadAlone(read, keys, deadline, where);
  }
  if (!kind.running) {
    // Nothing of this kind runs: no reason to wait for company.
    kind.running = true;
    ++statements_;
    lock.unlock();
    Result<Rows> rows = ReadAlone(read, keys, deadline, where);
    lock.lock();
    Finish(kind);
    return rows;
  }

  auto me = std::make_shared<Waiter>();
  me->keys = std::move(keys);
  me->deadline = deadline;
  kind.pending.push_back(me);
  for (;;) {
    if (me->done.load(std::memory_order_acquire)) {
      lock.unlock();
      return Answer(read, *me, deadline, where);
    }
    if (!me->taken && !kind.running) {
      // The statement before has ended: lead the next batch, this call first.
      std::erase(kind.pending, me);
      kind.pending.insert(kind.pending.begin(), me);
      std::vector<std::shared_ptr<Waiter>> batch = TakeBatch(kind);
      kind.running = true;
      ++statements_;
      RunBatch(lock, read, batch, deadline, where);
      Finish(kind);
      continue;  // answered with the others
    }
    lock.unlock();
    const bool woken = !deadline.Bounded() ? (me->wake.Wait(), true) : me->wake.WaitUntil(deadline.At());
    // The common wake-up: the batch has answered, and the rows are taken
    // without the lock.
    if (woken && me->done.load(std::memory_order_acquire)) return Answer(read, *me, deadline, where);
    lock.lock();
    if (!woken && !me->done.load(std::memory_order_acquire) && !(!me->taken && !kind.running)) {
      if (!me->taken) {
        std::erase(kind.pending, me);
        // This call may have been woken to lead as it gave up: pass it on.
        if (!kind.running) Finish(kind);
      }
      // A batch that took this call answers into `me`, which it shares.
      return std::unexpected(BudgetSpent("a batched read"));
    }
  }
}

Result<Rows> Batcher::Answer(const BatchedRead& read, Waiter& me, Deadline deadline, std::source_location where) {
  if (me.read_alone) return ReadAlone(read, me.keys, deadline, where);
  Result<Rows> result = std::move(me.result);
  // A batch ended by its leader's budget says nothing of the data, and
  // one whose rows could not all be read may hold this key's alone: a
  // call with budget left reads again, by itself if need be.
  if (!result && IsBudgetSpent(result.error()) && !deadline.Spent()) return Query(read, me.keys, deadline, where);
  if (!result && result.error().code == ErrorCode::kResourceExhausted && me.alone_again) {
    return ReadAlone(read, me.keys, deadline, where);
  }
  return result;
}

std::vector<std::shared_ptr<Batcher::Waiter>> Batcher::TakeBatch(Kind& kind) {
  std::vector<std::shared_ptr<Waiter>> batch;
  std::unordered_set<std::string_view> keys;
  std::size_t taken = 0;
  for (; taken < kind.pending.size(); ++taken) {
    const auto& waiter = kind.pending[taken];
    const std::size_t added =
        static_cast<std::size_t>(std::ranges::count_if(waiter->keys, [&](const auto& k) { return !keys.contains(k); }));
    if (taken > 0 && added > 0 && keys.size() + added > std::max<std::size_t>(1, max_keys_)) break;
    keys.insert(waiter->keys.begin(), waiter->keys.end());
    waiter->taken = true;
    batch.push_back(waiter);
  }
  kind.pending.erase(kind.pending.begin(), kind.pending.begin() + static_cast<std::ptrdiff_t>(taken));
  return batch;
}

void Batcher::RunBatch(std::unique_lock<std::mutex>& lock, const BatchedRead& read,
                       const std::vector<std::shared_ptr<Waiter>>& batch, Deadline deadline,
                       std::source_location where) {
  // The union of the keys, each once; a batch of one call runs its own
  // statement, with its keys as it gave them.
  std::vector<std::string> keys;
  std::unordered_set<std::string_view> seen;
  for (const auto& waiter : batch) {
    for (const auto& key : waiter->keys) {
      if (batch.size() == 1 || seen.insert(key).second) keys.push_back(key);
    }
  }
  lock.unlock();
  Result<Rows> rows = ReadAlone(read, keys, deadline, where);
  std::size_t column = 0;
  bool found = false;
  bool batchable = true;
  if (rows) {
    const auto& columns = rows->Columns();
    const auto it = std::ranges::find(columns, read.key_column);
    found = it != columns.end();
    column = static_cast<std::size_t>(it - columns.begin());
    batchable = batch.size() == 1 || !found || KeysBatchable(*rows, column);
  }
  // Each call's rows are picked from an index of the batch's, built once.
  std::optional<RowsByKey> by_key;
  if (rows && found && batchable && batch.size() > 1) by_key.emplace(*rows, column);
  lock.lock();
  for (const auto& waiter : batch) {
    if (!rows) {
      waiter->result = std::unexpected(rows.error());
      waiter->alone_again = batch.size() > 1;
    } else if (!batchable) {
      waiter->read_alone = true;
    } else if (!found) {
      waiter->result = rows->Empty() ? Result<Rows>(*rows)
                                     : std::unexpected(Error("batched read has no column " +
                                                                 std::string(read.key_column),
                                                             ErrorCode::kInternal));
    } else {
      waiter->result = batch.size() == 1 ? *rows : by_key->Of(waiter->keys);
    }
    waiter->done.store(true, std::memory_order_release);
  }
  // Woken outside the lock: an answered waiter returns without taking it.
  lock.unlock();
  for (const auto& waiter : batch) waiter->wake.Notify();
  lock.lock();
}

void Batcher::Finish(Kind& kind) {
  kind.running = false;
  if (!kind.pending.empty()) kind.pending.front()->wake.Notify();
}

std::uint64_t Batcher::Statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

std::uint64_t Batcher::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace artshow::db
