/*
 * Runs calls as fibers on one thread, switching stacks whenever a call has to wait. Other threads
 * hand over tasks, wakes and socket events under mu_; Run takes them in, resumes the fibers that
 * are ready, expires timers and then sleeps until the next deadline or hand-over. A waiting fiber
 * is found again through its timer, its fd entry or a Waker, and all three end in Ready, which
 * queues it for Run. Fibers, timers and fd entries belong to the loop's thread alone and need no
 * lock.
 */
#include "common/read_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "common/stack_switch.h"

// Under AddressSanitizer every switch between stacks is announced to it, so
// that it keeps track of which stack is in use.
#if defined(__SANITIZE_ADDRESS__)
#define ARTSHOW_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARTSHOW_FIBER_ASAN 1
#endif
#endif
#ifdef ARTSHOW_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace artshow {

// One stack and the state of the call on it. It is reused for later calls, so whatever refers to a
// suspension must carry its ticket besides the pointer.
class ReadLoop::Fiber {
 public:
  explicit Fiber(ReadLoop& owner) : loop(owner) {}
  ~Fiber() {
    if (mapping != nullptr) ::munmap(mapping, mapped);
  }
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  ReadLoop& loop;
  StackPoint point;         // where it was left
  void* mapping = nullptr;  // the stack, with a guard page below it
  void* stack = nullptr;    // the usable part
  std::size_t stack_size = 0;
  std::size_t mapped = 0;
  Task task;
  // Cleared by FiberMain when the call ends, which is how Resume tells an ended call from a
  // suspended one.
  bool has_call = false;
  // Each suspension has a ticket of its own; a wake names the one it is for.
  std::uint64_t ticket = 0;
  bool waiting = false;  // suspended
  bool ready = false;    // queued to run again
  bool woken = false;    // the last suspension ended by a wake, not its time
  std::uint32_t revents = 0;
  // The iterator below is valid only while this is set.
  bool timed = false;
  std::multimap<Clock::time_point, Fiber*>::iterator timer;
#ifdef ARTSHOW_FIBER_ASAN
  void* fake_stack = nullptr;
  const void* loop_stack = nullptr;
  std::size_t loop_stack_size = 0;
#endif
};

namespace {

thread_local ReadLoop* tl_loop = nullptr;          // on a loop's thread
thread_local ReadLoop::Fiber* tl_fiber = nullptr;  // the fiber running now
thread_local StackPoint tl_loop_point;             // where a fiber switches back to

}  // namespace

// Switches from the running fiber back to the loop, and returns once the
// loop resumes it.
static void SwitchToLoop(ReadLoop::Fiber& f) {
#ifdef ARTSHOW_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f.fake_stack, f.loop_stack, f.loop_stack_size);
#endif
  SwitchStack(f.point, tl_loop_point);
#ifdef ARTSHOW_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &f.loop_stack, &f.loop_stack_size);
#endif
}

// A fiber's whole life: one call after another, parked between them.
[[noreturn]] static void FiberMain(void* fiber) {
  auto* f = static_cast<ReadLoop::Fiber*>(fiber);
#ifdef ARTSHOW_FIBER_ASAN
  // First entry to this stack: there is no saved fake stack to restore, and the loop's stack
  // bounds are learned here for the switch back.
  __sanitizer_finish_switch_fiber(nullptr, &f->loop_stack, &f->loop_stack_size);
#endif
  // Never returns, as no caller's frame lies below it on this stack. After parking, the next
  // StartTask has put a new task in place and the loop goes round.
  for (;;) {
    try {
      f->task();
    } catch (...) {
      // Contained, as on a worker.
    }
    f->task = nullptr;  // what the call captured ends on its own stack
    f->has_call = false;
    SwitchToLoop(*f);
  }
}

// The threads start last, once the descriptors they use are set up. Without waiting_, the eventfd
// wakes the loop; with it, the eventfd serves only to end the watching thread.
ReadLoop::ReadLoop(ReadLoopLimits limits, Waiting* waiting) : limits_(limits), waiting_(waiting) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = event_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  thread_ = std::thread([this] { Run(); });
  if (waiting_ != nullptr) watcher_ = std::thread([this] { WatchSockets(); });
}

ReadLoop::~ReadLoop() {
  Stop();
  // Stop has joined both threads by now, so no stack is in use when it is unmapped.
  fibers_.clear();
  if (event_fd_ >= 0) ::close(event_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool ReadLoop::Submit(Task&& task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  WakeIfWaiting(lock);
  return true;
}

void ReadLoop::Stop() {
  std::lock_guard join(join_mu_);
  std::unique_lock lock(mu_);
  stopping_ = true;
  WakeIfWaiting(lock);
  // Calls that are still suspended may need socket events to finish, so the watching thread must
  // outlive the loop's thread and is ended only afterwards.
  if (thread_.joinable()) thread_.join();
  if (watcher_.joinable()) {
    loop_ended_.store(true);
    RingEventFd();
    watcher_.join();
  }
}

void ReadLoop::WakeIfWaiting(std::unique_lock<std::mutex>& lock) {
  // Handed over from within the loop's own wait, it is taken as that wait
  // returns.
  const bool wake = tl_loop != this && std::exchange(sleeping_, false);
  lock.unlock();
  if (wake) Kick();
}

void ReadLoop::Kick() {
  if (waiting_ != nullptr) {
    waiting_->Wake();
  } else {
    RingEventFd();
  }
}

void ReadLoop::RingEventFd() {
  const std::uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof one);
}

std::size_t ReadLoop::LiveFibers() const {
  std::lock_guard lock(mu_);
  return running_.load(std::memory_order_relaxed) + tasks_.size();
}

void ReadLoop::WakeRemote(Fiber* fiber, std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  wakes_.push_back({fiber, ticket});
  WakeIfWaiting(lock);
}

void ReadLoop::Run() {
  tl_loop = this;
  for (;;) {
    TakeRemote();
    // A resumed fiber may wake others, which join this queue and run in the same pass.
    while (!ready_.empty()) {
      Fiber* f = ready_.front();
      ready_.pop_front();
      f->ready = false;
      Resume(*f);
    }
    ExpireTimers();
    // min() stands for a look at events without blocking, max() for a wait without a time limit.
    auto until = ready_.empty() ? NextTimer() : Clock::time_point::min();
    {
      // The check for work and the setting of sleeping_ share one hold of mu_. A hand-over is thus
      // either seen here or finds sleeping_ set and wakes the loop; with two separate holds it
      // could fall between them and be slept through.
      std::lock_guard lock(mu_);
      // Suspended calls count as running, so the loop stays until they end. No task can arrive
      // after this, as Submit refuses once stopping_ is set.
      if (stopping_ && running_.load(std::memory_order_relaxed) == 0 && tasks_.empty()) break;
      if (!tasks_.empty() || !wakes_.empty() || !socket_events_.empty()) until = Clock::time_point::min();
      sleeping_ = until != Clock::time_point::min();
    }
    WaitForEvents(until);
    std::lock_guard lock(mu_);
    sleeping_ = false;
  }
  tl_loop = nullptr;
}

void ReadLoop::WaitForEvents(Clock::time_point until) {
  if (waiting_ != nullptr) {
    waiting_->Wait(until);
  } else {
    Poll(until);
  }
}

void ReadLoop::WatchSockets() {
  epoll_event events[64];
  while (!loop_ended_.load()) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    std::unique_lock lock(mu_);
    for (int i = 0; i < n; ++i) {
      // The eventfd is not read, so it stays readable and a ring sent before the wait began still
      // ends it.
      if (events[i].data.fd == event_fd_) continue;  // the end, seen at the top
      socket_events_.push_back({events[i].data.fd, events[i].events});
    }
    WakeIfWaiting(lock);
  }
}

// Empties the queues under the lock but handles them without it, since a started task may Submit
// to this loop and would lock mu_ again. Sockets and wakes only queue their fibers, whereas each
// task runs at once up to its first wait.
void ReadLoop::TakeRemote() {
  std::deque<Task> tasks;
  std::vector<RemoteWake> wakes;
  std::vector<SocketEvent> sockets;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    wakes.swap(wakes_);
    sockets.swap(socket_events_);
  }
  for (const SocketEvent& s : sockets) SocketReady(s.fd, s.events);
  for (const RemoteWake& w : wakes) Ready(*w.fiber, w.ticket, true);
  for (Task& task : tasks) StartTask(std::move(task));
}

void ReadLoop::StartTask(Task&& task) {
  Fiber* f = IdleFiber();
  if (f == nullptr) {
    // No stack to be had: the call runs here, and its waits hold the loop.
    try {
      // OnFiber() is false here, so the call waits as on an ordinary thread.
      task();
    } catch (...) {
    }
    return;
  }
  f->task = std::move(task);
  f->has_call = true;
  running_.fetch_add(1, std::memory_order_relaxed);
  Resume(*f);
}

// Comes back when the fiber suspends or its call ends. tl_fiber is cleared then, so that the
// loop's own code does not pass for a fiber.
void ReadLoop::Resume(Fiber& f) {
  tl_fiber = &f;
#ifdef ARTSHOW_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, f.stack, f.stack_size);
#endif
  SwitchStack(tl_loop_point, f.point);
#ifdef ARTSHOW_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  tl_fiber = nullptr;
  if (!f.has_call) {
    running_.fetch_sub(1, std::memory_order_relaxed);
    Retire(f);
  }
}

void ReadLoop::Ready(Fiber& f, std::uint64_t ticket, bool woken) {
  // The first wake wins. While the fiber is queued, ready turns away a second; once it has run on,
  // the ticket does: a waker with ticket 7 finds 8.
  if (!f.waiting || f.ready || f.ticket != ticket) return;  // that suspension has ended
  f.ready = true;
  f.woken = woken;
  if (f.timed) {
    timers_.erase(f.timer);
    f.timed = false;
  }
  ready_.push_back(&f);
}

void ReadLoop::ExpireTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Fiber* f = timers_.begin()->second;
    // Removed before Ready is called, with timed cleared, so that Ready does not erase the same
    // entry again.
    timers_.erase(timers_.begin());
    f->timed = false;
    Ready(*f, f->ticket, false);
  }
}

ReadLoop::Clock::time_point ReadLoop::NextTimer() const {
  return timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
}

void ReadLoop::Poll(Clock::time_point until) {
  int timeout_ms = -1;
  if (until == Clock::time_point::min()) {
    timeout_ms = 0;
  } else if (until != Clock::time_point::max()) {
    // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline. A deadline
    // already past gives 0, not a negative number, which would wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == event_fd_) {
      std::uint64_t count = 0;
      (void)!::read(event_fd_, &count, sizeof count);
      continue;
    }
    SocketReady(fd, events[i].events);
  }
}

void ReadLoop::SocketReady(int fd, std::uint32_t events) {
  auto it = fd_waits_.find(fd);
  // No fiber waits for this socket any more, for instance because its time ran out first.
  if (it == fd_waits_.end()) return;
  const FdWait wait = it->second;
  fd_waits_.erase(it);
  if (wait.fiber->waiting && wait.fiber->ticket == wait.ticket) wait.fiber->revents = events;
  Ready(*wait.fiber, wait.ticket, true);
}

ReadLoop::Fiber* ReadLoop::IdleFiber() {
  if (!idle_.empty()) {
    Fiber* f = idle_.back();
    idle_.pop_back();
    return f;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // At least 64 KiB, rounded up to whole pages: 100000 bytes with 4096-byte pages become 25 pages,
  // or 102400.
  const std::size_t usable = (std::max<std::size_t>(limits_.stack_bytes, 64 * 1024) + page - 1) / page * page;
  auto f = std::make_unique<Fiber>(*this);
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // The fiber owns the mapping from here, so the early return below unmaps it.
  f->mapping = mapping;
  f->mapped = usable + page;
  // A call that overruns its stack stops at the guard page instead of
  // writing over another's.
  if (::mprotect(mapping, page, PROT_NONE) != 0) return nullptr;
  f->stack = static_cast<char*>(mapping) + page;
  f->stack_size = usable;
  f->point = PrepareStack(f->stack, f->stack_size, &FiberMain, f.get());
  fibers_.push_back(std::move(f));
  return fibers_.back().get();
}

void ReadLoop::Retire(Fiber& f) {
  ++f.ticket;  // no wake meant for its last call reaches the next
  if (idle_.size() < limits_.kept_fibers) {
    idle_.push_back(&f);
    return;
  }
  auto it = std::ranges::find_if(fibers_, [&](const auto& owned) { return owned.get() == &f; });
  if (it != fibers_.end()) {
    std::swap(*it, fibers_.back());
    fibers_.pop_back();
  }
}

// --- on a fiber --------------------------------------------------------------

bool ReadLoop::OnFiber() { return tl_fiber != nullptr; }

// Take the waker right before the Suspend it is meant for: any other wait in between, AwaitFd
// included, moves the ticket on and makes it stale.
ReadLoop::Waker ReadLoop::NextWake() {
  Waker waker;
  waker.loop_ = &tl_fiber->loop;
  waker.fiber_ = tl_fiber;
  waker.ticket_ = tl_fiber->ticket;
  return waker;
}

// A wake from another thread may come before the fiber has suspended, as it is queued and applied
// only when the loop runs again. On the loop's own thread it applies at once, so a fiber that
// wakes itself before Suspend loses the wake.
void ReadLoop::Waker::Wake() const {
  if (fiber_ == nullptr) return;
  if (tl_loop == loop_) {
    loop_->Ready(*fiber_, ticket_, true);
  } else {
    loop_->WakeRemote(fiber_, ticket_);
  }
}

bool ReadLoop::Suspend(Clock::time_point until) {
  Fiber& f = *tl_fiber;
  ReadLoop& loop = f.loop;
  f.waiting = true;
  f.woken = false;
  if (until != Clock::time_point::max()) {
    f.timer = loop.timers_.emplace(until, &f);
    f.timed = true;
  }
  SwitchToLoop(f);
  f.waiting = false;
  // Makes every waker taken for this suspension stale.
  ++f.ticket;
  return f.woken;
}

std::uint32_t ReadLoop::AwaitFd(int fd, std::uint32_t events, Clock::time_point until) {
  Fiber& f = *tl_fiber;
  ReadLoop& loop = f.loop;
  epoll_event ev{};
  // One event disarms the socket, so data left unread does not wake the loop again and again while
  // no fiber waits for it.
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = fd;
  // A socket stays registered between waits, so rearming is tried first and adding only when epoll
  // does not know it.
  if (::epoll_ctl(loop.epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
      (errno != ENOENT || ::epoll_ctl(loop.epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    // Not a socket epoll can watch: let the caller try and find out.
    return events;
  }
  // One entry for each fd, so two fibers must not await the same one at once. An event that is
  // already in cannot miss the entry, as it is looked up only after this fiber has switched away.
  loop.fd_waits_[fd] = {&f, f.ticket};
  f.revents = 0;
  if (!Suspend(until)) {
    if (auto it = loop.fd_waits_.find(fd); it != loop.fd_waits_.end() && it->second.fiber == &f) {
      loop.fd_waits_.erase(it);
    }
    return 0;
  }
  return f.revents;
}

}  // namespace artshow
