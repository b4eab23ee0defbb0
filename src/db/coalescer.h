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
// The calls that share an execution share its rows too: nobody gets a copy.
// However an execution ends, with rows, an error or an exception thrown by
// the handle, every call sharing it is answered and its slot let go.
//
// Only for reads outside transactions: rows read inside a transaction belong
// to that transaction.
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/signal.h"
#include "db/deadline.h"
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
  // it, with the same error; an exception thrown by the handle fails them
  // (the one that ran it included) with its text.
  //
  // Waiting for the next execution ends at `deadline` (a budget-spent
  // failure); an execution ended by the budget of the call that ran it is
  // read again by a caller whose own budget is not spent.
  Result<std::shared_ptr<const Rows>> Query(std::string_view sql, const Params& params, Deadline deadline = {},
                                            std::source_location where = std::source_location::current());

  // Executions started so far, and calls answered so far (for tests and
  // measurements): calls beyond executions shared another's rows.
  std::uint64_t Executions() const;
  std::uint64_t Calls() const;

 private:
  using Shared = Result<std::shared_ptr<const Rows>>;
  struct Execution {
    bool started = false;
    bool done = false;
    int waiters = 0;  // callers waiting for it to start or end, besides its runner
    // Failed until the execution records its outcome, so that one ended by
    // an exception never answers with rows. (Short enough not to allocate.)
    Shared result = std::unexpected(Error("read failed", ErrorCode::kInternal));
  };
  // Per statement and values: the execution running, if any, and the next
  // one, collecting the calls that arrived while it ran.
  struct Slot {
    std::shared_ptr<Execution> running;
    std::shared_ptr<Execution> next;
  };

  // Makes `execution` the slot's running one and runs the statement for it;
  // the lock is released and stays so. Afterwards the slot is removed when
  // nothing else uses it.
  Shared Run(std::unique_lock<std::mutex>& lock, const std::string& key, const std::shared_ptr<Execution>& execution,
             std::string_view sql, const Params& params, Deadline deadline, std::source_location where);
  // Marks the execution done, wakes its waiters and lets go of the slot.
  void End(const std::string& key, Execution& execution) noexcept;

  Handle& handle_;
  mutable std::mutex mu_;
  WaitList changed_;  // threads and read-loop fibers alike
  std::unordered_map<std::string, Slot> slots_;  // by statement and values
  std::uint64_t executions_ = 0;
  std::uint64_t calls_ = 0;
};

// The text that identifies a statement with its values.
std::string CoalescingKey(std::string_view sql, const Params& params);

}  // namespace artshow::db
