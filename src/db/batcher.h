#pragma once
// Batching of point reads. Many calls read the rows of a few keys each with
// the same statement (the status of some packages, the artworks of one
// package); while one such statement runs, the calls that arrive wait, and
// as soon as it ends one of them runs a single statement over the union of
// their keys and hands each call exactly the rows of its own keys, in the
// order the statement returned them.
//
// A call that finds nothing of its kind running runs its own statement at
// once, with no added wait. The rows of a call's keys come out of the
// batched statement in the order the call's own statement returns them: both
// read the keys' rows through the same index (the statement names it where
// the optimizer might choose another), whose entries are in key order and,
// within one key, in the order of their primary key.
//
// Which rows belong to which call is decided as the table compares keys
// (utf8mb4_general_ci: "ABC" and "abc " find the rows of "abc"), so that a
// call's reply never depends on what else is in flight. Keys are matched
// here only within ASCII, where that comparison is exact: letters without
// case, trailing spaces ignored. A key beyond ASCII is read alone, and a
// batch whose rows hold a key beyond ASCII (which the collation may fold
// onto an ASCII one, "é" onto "e") has each of its calls read alone.
//
// Only for reads outside transactions.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/signal.h"
#include "db/deadline.h"
#include "db/handle.h"

namespace artshow::db {

// One kind of point read.
struct BatchedRead {
  // The statement of one key: one "?" for it.
  std::string_view single;
  // The statement over `n` keys, written with InList(n): that of a call of
  // several keys, and of a batch.
  std::string (*many)(std::size_t n);
  // The column of the rows that holds the key.
  std::string_view key_column;
};

class Batcher {
 public:
  // Statements run on `handle`, which must outlive this; a batch holds at
  // most `max_keys` keys.
  Batcher(Handle& handle, std::size_t max_keys) : handle_(handle), max_keys_(max_keys) {}
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // The rows of `keys`, as the call's own statement would return them
  // (read.single for one key, read.many for more). The wait for a batch to
  // start ends at `deadline`.
  Result<Rows> Query(const BatchedRead& read, std::vector<std::string> keys, Deadline deadline,
                     std::source_location where = std::source_location::current());
  Result<Rows> Query(const BatchedRead& read, const std::string& key, Deadline deadline,
                     std::source_location where = std::source_location::current()) {
    return Query(read, std::vector<std::string>{key}, deadline, where);
  }

  // Statements run so far, and calls they answered (for tests and figures).
  std::uint64_t Statements() const;
  std::uint64_t Calls() const;

 private:
  struct Waiter {
    std::vector<std::string> keys;
    Deadline deadline;
    bool taken = false;  // in a batch that runs
    // Set, with `result` and `alone_again` before it, once the batch has
    // answered; read without the lock by the woken waiter.
    std::atomic<bool> done{false};
    bool alone_again = false;  // the batch failed as a whole: read these keys alone
    bool read_alone = false;   // the batch's rows cannot be told apart here
    Result<Rows> result;
    // Each waiter is woken on its own: when its batch has answered, or when
    // it is first in line as the statement before ends. Waking them all at
    // each end would cost every waiter a context switch per statement, and
    // a condition variable would wake each into the batcher's mutex; an
    // answered waiter takes its rows without it. A waiter may be woken more
    // than once (to lead, then answered) and looks again each time.
    Signal wake;
  };
  struct Kind {
    bool running = false;
    std::vector<std::shared_ptr<Waiter>> pending;  // not yet taken, in arrival order
  };

  // Runs the batch of `batch` (taken from kind.pending) with the leader's
  // budget and answers each of them; the lock is released meanwhile.
  void RunBatch(std::unique_lock<std::mutex>& lock, const BatchedRead& read,
                const std::vector<std::shared_ptr<Waiter>>& batch, Deadline deadline, std::source_location where);
  // The call's own statement, run by itself.
  Result<Rows> ReadAlone(const BatchedRead& read, const std::vector<std::string>& keys, Deadline deadline,
                         std::source_location where);
  // The reply of a waiter whose batch has answered: its rows, or a read
  // again when the batch's failure says nothing of this call's keys.
  Result<Rows> Answer(const BatchedRead& read, Waiter& me, Deadline deadline, std::source_location where);
  // The next batch: pending waiters in arrival order, up to max_keys_ keys
  // (the first whatever its number).
  std::vector<std::shared_ptr<Waiter>> TakeBatch(Kind& kind);
  // Ends a statement of `kind`: the first in line may start the next.
  static void Finish(Kind& kind);

  Handle& handle_;
  const std::size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<const BatchedRead*, Kind> kinds_;
  std::uint64_t statements_ = 0;
  std::uint64_t calls_ = 0;
};

// Whether the batch can tell the rows of `key` apart: ASCII only.
bool BatchableKey(std::string_view key);

// A batchable key as the tables compare it: ASCII letters in one case,
// trailing spaces dropped. Two batchable keys are equal as the tables
// compare them when their forms are.
std::string ComparedForm(std::string_view key);

// The rows of a batch by the key in their `column`, to hand each call its
// own; `rows` must outlive this.
class RowsByKey {
 public:
  RowsByKey(const Rows& rows, std::size_t column);
  // The rows whose key compares equal to one of `keys`, in the batch's order.
  Rows Of(const std::vector<std::string>& keys) const;

 private:
  const Rows& rows_;
  std::unordered_map<std::string, std::vector<std::size_t>> index_;
};

}  // namespace artshow::db
