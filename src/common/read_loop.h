#pragma once
// The read loop: one thread that runs calls on fibers of their own. A call
// that waits for the database (a socket, a batch it joined, a free
// connection) suspends its fiber and the thread goes on with other calls; the
// waits end by the loop's epoll, so thousands of reads in flight hold one
// thread and no worker.
//
// The loop's thread may instead wait in another source of events (gRPC's
// completion queue, so that a read is taken in, run and answered on one
// thread); a second thread then watches the fibers' sockets and hands their
// readiness over.
//
// The rule the service keeps: a call that writes runs on a worker; a call
// that only reads is submitted to this loop and completed by it.
//
// Code below the dispatch does not know which road it is on. The waits it
// makes (Signal, WaitList, the database client's socket waits) ask OnFiber()
// and suspend the fiber instead of the thread when it says so. Nothing may
// hold a mutex across such a wait: another fiber of the same thread would
// block on it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace artshow {

struct ReadLoopLimits {
  // Each fiber's stack; only the pages a call touches take memory.
  std::size_t stack_bytes = 256 * 1024;
  // Fibers kept for later calls once their call has ended; more are freed.
  std::size_t kept_fibers = 64;
};

class ReadLoop {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;
  class Fiber;

  // What the loop's thread waits in instead of its own epoll.
  class Waiting {
   public:
    virtual ~Waiting() = default;
    // Waits until Wake() or `until`, serving what arrives meanwhile (it may
    // Submit); on the loop's thread, never on a fiber. Returns soon after
    // serving something.
    virtual void Wait(Clock::time_point until) = 0;
    // Ends the current or next Wait soon; from any thread.
    virtual void Wake() = 0;
  };

  // Starts the loop's thread, which waits in its own epoll; with `waiting`
  // (which must outlive the loop) it waits there instead, and a second
  // thread watches the fibers' sockets.
  explicit ReadLoop(ReadLoopLimits limits = {}, Waiting* waiting = nullptr);
  // Stops the loop as Stop() does.
  ~ReadLoop();
  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  // Runs `task` on a fiber of the loop, in submission order as far as it does
  // not wait. False, with `task` left as it was, once Stop() has begun. A
  // task that throws is contained: the exception is dropped.
  bool Submit(Task&& task);

  // Refuses new tasks, lets every task submitted so far end, then joins the
  // thread. Safe to call more than once, from any thread but the loop's.
  void Stop();

  // Calls on the loop now: running, suspended or not yet started.
  std::size_t LiveFibers() const;

  // --- for code that runs on a fiber ----------------------------------------

  // True on a fiber of some read loop: waits must go through this class.
  static bool OnFiber();

  // Waits until `fd` is ready for `events` (EPOLLIN, EPOLLOUT, EPOLLPRI) or
  // `until` has passed; the events that are ready (EPOLLERR and EPOLLHUP
  // among them), 0 at `until`. Only on a fiber.
  static std::uint32_t AwaitFd(int fd, std::uint32_t events, Clock::time_point until);

  // Wakes the suspension of one fiber it was taken for, from any thread; a
  // wake that comes after that suspension has ended (by its time, or another
  // wake) is dropped.
  class Waker {
   public:
    void Wake() const;

   private:
    friend class ReadLoop;
    ReadLoop* loop_ = nullptr;
    Fiber* fiber_ = nullptr;
    std::uint64_t ticket_ = 0;
  };
  // The waker of the current fiber's next Suspend. Only on a fiber.
  static Waker NextWake();
  // Suspends the current fiber until its waker wakes it (true) or `until`
  // passes (false). Only on a fiber.
  static bool Suspend(Clock::time_point until);

 private:
  struct RemoteWake {
    Fiber* fiber;
    std::uint64_t ticket;
  };
  struct FdWait {
    Fiber* fiber;
    std::uint64_t ticket;
  };
  struct SocketEvent {
    int fd;
    std::uint32_t events;
  };

  void Run();
  // The loop's wait: its own epoll, or `waiting_`.
  void WaitForEvents(Clock::time_point until);
  // The second thread's work with `waiting_`: the fibers' sockets.
  void WatchSockets();
  void SocketReady(int fd, std::uint32_t events);
  Clock::time_point NextTimer() const;
  // Takes what other threads handed over; false when stopping is due.
  void TakeRemote();
  void StartTask(Task&& task);
  // Switches to `fiber` until it suspends or ends its call.
  void Resume(Fiber& fiber);
  void Ready(Fiber& fiber, std::uint64_t ticket, bool woken);
  void WakeRemote(Fiber* fiber, std::uint64_t ticket);
  // Wakes the loop from its wait unless it is this thread; releases `lock`
  // (on mu_) first.
  void WakeIfWaiting(std::unique_lock<std::mutex>& lock);
  // Wakes the loop from its wait.
  void Kick();
  void RingEventFd();
  void ExpireTimers();
  void Poll(Clock::time_point until);
  Fiber* IdleFiber();
  void Retire(Fiber& fiber);

  const ReadLoopLimits limits_;
  Waiting* const waiting_ = nullptr;
  int epoll_fd_ = -1;
  int event_fd_ = -1;

  // Handed over by other threads, under mu_.
  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  std::deque<Task> tasks_;
  std::vector<RemoteWake> wakes_;
  std::vector<SocketEvent> socket_events_;  // from the watching thread
  bool sleeping_ = false;  // the loop waits: a hand-over must wake it
  bool stopping_ = false;
  // Fibers with a call; written on the loop's thread, read by LiveFibers.
  std::atomic<std::size_t> running_{0};

  // The loop thread's own, no lock.
  std::vector<std::unique_ptr<Fiber>> fibers_;  // every fiber there is
  std::vector<Fiber*> idle_;
  std::deque<Fiber*> ready_;
  std::multimap<Clock::time_point, Fiber*> timers_;
  std::unordered_map<int, FdWait> fd_waits_;

  std::mutex join_mu_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // the watching thread may end
  std::thread watcher_;
};

}  // namespace artshow
