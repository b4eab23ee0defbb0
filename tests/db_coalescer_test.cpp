// Coalescing of identical reads: who shares an execution, and that nobody
// ever gets rows of an execution that started before the call arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/coalescer.h"
#include "support/db.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;

// A handle whose every execution answers one row holding the number of the
// execution (1, 2, ...), and which can hold executions until released or
// make one of them throw.
class FakeHandle final : public db::Handle {
 public:
  // Succeeds with an empty result and touches neither the counter nor the gate, so only reads
  // count as executions.
  Result<db::ExecResult> Exec(std::string_view, const db::Params&, std::source_location) override {
    return db::ExecResult{};
  }

  // The number is taken before the gate, so Started() already includes an execution that is held
  // there. The two failure switches are looked at only after the gate, so a test can hold an
  // execution first and then decide that it fails.
  Result<db::Rows> Query(std::string_view sql, const db::Params&, std::source_location) override {
    const int number = ++started_;
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      waiting_changed_.notify_all();
      gate_changed_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    // Numbers start at 1, so the default 0 of throw_on_ matches no execution.
    if (number == throw_on_) std::rethrow_exception(exception_);
    if (fail_) return Fail("statement failed: " + std::string(sql));
    return db::Rows({"n"}, {std::to_string(number)});
  }

  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }
  // Waits until `n` executions are held at the gate.
  void AwaitHeld(int n) {
    std::unique_lock lock(mu_);
    // Waits for exactly `n`, not at least `n`: while the gate is closed the count only grows, so a
    // test must name the number it settles on, or this blocks for good.
    waiting_changed_.wait(lock, [&] { return waiting_ == n; });
  }
  int Started() const { return started_; }
  void FailAll() { fail_ = true; }
  // Set before the first execution.
  void ThrowOn(int number, std::exception_ptr exception) {
    // Query reads both fields without taking mu_, which is why they must be in place before
    // another thread can call it.
    throw_on_ = number;
    exception_ = std::move(exception);
  }

 private:
  std::atomic<int> started_{0};
  std::atomic<bool> fail_{false};
  std::mutex mu_;
  std::condition_variable gate_changed_;
  std::condition_variable waiting_changed_;
  bool open_ = true;
  int waiting_ = 0;
  int throw_on_ = 0;
  std::exception_ptr exception_;
};

using SharedRows = Result<std::shared_ptr<const db::Rows>>;

// A failed or empty result becomes -1, a number no execution has, so it fails each comparison with
// an expected number and also counts as a violation in the threaded test below.
int Number(const SharedRows& r) { return r && !(*r)->Empty() ? std::stoi(*(*r)->At(0, 0)) : -1; }

constexpr std::string_view kCount = "SELECT count(*) FROM art_show WHERE is_show = ? AND deleted_at is null";

TEST(Coalescer, ACallWithNothingRunningExecutesAtOnce) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  EXPECT_EQ(Number(coalescer.Query(kCount, {std::int64_t{2}})), 1);
  EXPECT_EQ(Number(coalescer.Query(kCount, {std::int64_t{2}})), 2) << "one after the other: two executions";
  EXPECT_EQ(coalescer.Executions(), 2u);
}

TEST(Coalescer, CallsArrivingDuringAnExecutionShareTheNextOneNotThatOne) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  handle.Hold();
  auto first = std::async(std::launch::async, [&] { return Number(coalescer.Query(kCount, {std::int64_t{2}})); });
  // Without this wait one of the later calls could be the one that runs execution 1, and `first`
  // would share execution 2.
  handle.AwaitHeld(1);  // execution 1 has started

  std::vector<std::future<int>> later;
  for (int i = 0; i < 5; ++i) {
    later.push_back(std::async(std::launch::async, [&] { return Number(coalescer.Query(kCount, {std::int64_t{2}})); }));
  }
  // A call waiting inside the coalescer gives no signal the test could await, hence a plain sleep.
  // A call that arrived only after execution 2 had started would be served by execution 3 and
  // break the check below.
  std::this_thread::sleep_for(100ms);  // let them all arrive
  EXPECT_EQ(handle.Started(), 1) << "nobody starts a second execution while one runs";

  handle.Release();
  EXPECT_EQ(first.get(), 1);
  for (auto& f : later) EXPECT_EQ(f.get(), 2) << "arrived after execution 1 started: served by execution 2";
  EXPECT_EQ(coalescer.Executions(), 2u);
}

TEST(Coalescer, DifferentValuesOrStatementsDoNotShare) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  handle.Hold();
  auto a = std::async(std::launch::async, [&] { return Number(coalescer.Query(kCount, {std::int64_t{2}})); });
  auto b = std::async(std::launch::async, [&] { return Number(coalescer.Query(kCount, {std::int64_t{3}})); });
  auto c = std::async(std::launch::async, [&] { return Number(coalescer.Query(kCount, {std::string("2")})); });
  auto d = std::async(std::launch::async, [&] {
    return Number(coalescer.Query("SELECT count(*) FROM art_show WHERE deleted_at is null", {}));
  });
  // Blocks for ever if any two of the four shared. The integer 2 and the text "2" are both here
  // because values of different types must not share even when they read alike.
  handle.AwaitHeld(4);  // all four run at the same time
  handle.Release();
  std::vector<int> numbers{a.get(), b.get(), c.get(), d.get()};
  // Which thread reaches the handle first is open, so only the set of numbers is checked.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Coalescer, AFailedExecutionFailsEveryCallSharingIt) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  handle.Hold();
  auto first = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  handle.AwaitHeld(1);
  auto second = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  auto third = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  std::this_thread::sleep_for(100ms);
  // Set while execution 1 is still at the gate: the flag is read after it, so execution 1 fails
  // too, and then execution 2.
  handle.FailAll();
  handle.Release();
  for (auto* f : {&first, &second, &third}) {
    auto r = f->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "statement failed: " + std::string(kCount));
  }
  // Three failures from two executions: one for `first`, one shared by the other two. Nobody
  // retried.
  EXPECT_EQ(handle.Started(), 2);
}

TEST(Coalescer, CallsSharingAnExecutionShareItsRows) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  handle.Hold();
  auto first = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  handle.AwaitHeld(1);
  auto second = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  auto third = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
  std::this_thread::sleep_for(100ms);
  handle.Release();
  (void)first.get();
  auto a = second.get(), b = third.get();
  ASSERT_TRUE(a && b);
  // Compares raw pointers while both owners are alive, so equal addresses mean the same object.
  EXPECT_EQ(a->get(), b->get()) << "one set of rows, not a copy per call";
}

// However an execution ends, nobody waits for ever: an exception thrown by
// the handle fails the calls that share that execution (the one running it
// too), the calls waiting for its end go on, and the slot is let go.
TEST(Coalescer, AnExecutionEndedByAnExceptionFailsItsCallsAndLetsGo) {
  struct Case {
    const char* name;
    int throwing;  // which execution throws
    std::exception_ptr exception;
    std::string message;
    ErrorCode code;
  };
  // With 1, `first` fails and the four later calls all get 2; with 2, `first` gets 1 and the four
  // all fail. std::bad_alloc has a message and code of its own, while the runtime_error gives its
  // what() after "read failed: ".
  const Case cases[] = {
      {"the running one, while calls wait for its end", 1, std::make_exception_ptr(std::bad_alloc()), "out of memory",
       ErrorCode::kResourceExhausted},
      {"the one that calls share", 2, std::make_exception_ptr(std::runtime_error("connection reset")),
       "read failed: connection reset", ErrorCode::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandle handle;
    handle.ThrowOn(c.throwing, c.exception);
    db::Coalescer coalescer(handle);
    handle.Hold();
    auto first = std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); });
    handle.AwaitHeld(1);
    std::vector<std::future<SharedRows>> later;
    for (int i = 0; i < 4; ++i) {
      later.push_back(std::async(std::launch::async, [&] { return coalescer.Query(kCount, {std::int64_t{2}}); }));
    }
    std::this_thread::sleep_for(100ms);
    handle.Release();

    // An ASSERT leaves only this lambda, so one bad future does not keep the others from being
    // checked. The five-second limit turns a call that was never woken into a failed check.
    auto expect_outcome = [&](std::future<SharedRows>& f, int execution) {
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a call still waits";
      auto r = f.get();
      if (execution == c.throwing) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().code, c.code);
      } else {
        EXPECT_EQ(Number(r), execution);
      }
    };
    expect_outcome(first, 1);
    for (auto& f : later) expect_outcome(f, 2);
    // The handle numbers an execution before it can throw, so the fresh one is 3 in both cases.
    EXPECT_EQ(Number(coalescer.Query(kCount, {std::int64_t{2}})), 3) << "a later call runs afresh";
  }
}

TEST(Coalescer, NoCallEverGetsRowsOfAnExecutionThatStartedBeforeItArrived) {
  FakeHandle handle;
  db::Coalescer coalescer(handle);
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Executions started before this call: the answer must come from a
        // later one.
        const int started_before = handle.Started();
        const int n = Number(coalescer.Query(kCount, {std::int64_t{2}}));
        // With 7 executions started before the call, the answer must be 8 or more; 7 itself would
        // be one that was already running or over.
        if (n <= started_before) ++violations;
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations, 0);
  // Each call adds one, whoever ran the statement, so there can be more calls than executions only
  // if some were shared. Both totals are final here, since the threads have been joined.
  EXPECT_GT(calls.load(), handle.Started()) << "concurrent calls shared executions";
}

// Through the shared pool, against rows being committed meanwhile: every
// count includes at least the rows committed before the read was asked for.
class CoalescedPoolTest : public DbTest {};

TEST_F(CoalescedPoolTest, SharedCountsAreNeverOlderThanTheCall) {
  std::atomic<int> committed{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= 150; ++i) {
      auto r = pool().Exec("INSERT INTO art_show (show_uid, is_show) VALUES (?, 2)", {"co-" + std::to_string(i)});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // Raised only after the insert has returned, so a reader that sees i can rely on i rows
      // being there.
      committed = i;
    }
    writing = false;
  });
  std::atomic<int> stale{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (writing) {
        const int before = committed;
        auto r = pool().QueryCoalesced(kCount, {std::int64_t{2}});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // `before` was taken ahead of the read: with 40 seen, a count of 40 or 41 is fine and 39
        // is stale.
        if (db::ToInt64((*r)->At(0, 0)) < before) ++stale;
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_GT(reads.load(), 0);
  auto final_count = pool().QueryCoalesced(kCount, {std::int64_t{2}});
  ASSERT_TRUE(final_count.has_value());
  // An exact count, so the table must hold no other row with is_show 2 when the test begins.
  EXPECT_EQ(db::ToInt64((*final_count)->At(0, 0)), 150);
}

}  // namespace
}  // namespace artshow::test
