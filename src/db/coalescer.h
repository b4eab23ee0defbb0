#pragma once
// Coalescing of identical reads. Listings run the same expensive counts for
// every caller (the totals of status 2, for one); when many calls ask for the
// same statement with the same values at the same moment, one execution can
// answer them all.
//
// A call only ever shares an execution that starts after the call arrived,
// so its rows are never older than the call itself, exactly as if it had
// run the statement on its own at that moment:
//   - nothing of the kind running: the call runs the statement at once;
//   - one running, which started before the call arrived: the call does not
//     take its rows; it waits for it to end and then runs the statement once
//     more, together with every call that arrived in the meantime;
//   - such a next execution already waiting to start: the call joins it.
// So at most one execution of a statement with given values runs at a time,
// and a call waits at most for the end of the one before its own.
//
// Only for reads outside transactions: rows read inside a transaction belong
// to that transaction.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/handle.h"

namespace artshow::db {

class Coalescer {
 public:
  // Statements run on `handle`, which must outlive this.
  explicit Coalescer(Handle& handle) : handle_(handle) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // The rows of `sql` with `params`, from an execution that started no
  // earlier than this call. A failed execution fails every call that shares
  // it, with the same error.
  Result<Rows> Query(std::string_view sql, const Params& params,
                     std::source_location where = std::source_location::current());

  // Executions started so far (for tests and measurements).
  std::uint64_t Executions() const;

 private:
  struct Execution {
    bool done = false;
    Result<Rows> result;
  };
  // Per statement and values: the execution running, if any, and the next
  // one, collecting the calls that arrived while it ran.
  struct Slot {
    std::shared_ptr<Execution> running;
    std::shared_ptr<Execution> next;
  };

  // Runs the statement for `execution`, which is `slot.running`; the lock is
  // released meanwhile. Afterwards the slot is removed when nothing else
  // uses it.
  Result<Rows> Run(std::unique_lock<std::mutex>& lock, const std::string& key,
                   const std::shared_ptr<Execution>& execution, std::string_view sql, const Params& params,
                   std::source_location where);

  Handle& handle_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Slot> slots_;  // by statement and values
  std::uint64_t executions_ = 0;
};

// The text that identifies a statement with its values.
std::string CoalescingKey(std::string_view sql, const Params& params);

}  // namespace artshow::db
