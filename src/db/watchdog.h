#pragma once
// Cuts off a database connection whose statement is still waiting for the
// server when its call's budget runs out. The client library blocks in a
// socket read until the server answers; a server that hangs (stopped, a
// host that vanished) would hold the calling thread until TCP gives up,
// minutes later. At the deadline the watchdog shuts the socket down, the
// blocked read returns at once, and the connection, now useless, is closed
// by its owner.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "db/deadline.h"

namespace artshow::db {

class Watchdog {
  struct Armed {
    int fd;
    bool fired;
  };
  using Entries = std::multimap<Deadline::Clock::time_point, Armed>;

 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches one blocking exchange on a socket until it is released. The
  // socket must stay open for as long as the guard is armed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : watchdog_(std::exchange(other.watchdog_, nullptr)), it_(other.it_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { (void)Release(); }
    // Ends the watch; true when the socket was cut off first.
    bool Release();

   private:
    friend class Watchdog;
    Guard(Watchdog* watchdog, Entries::iterator it) : watchdog_(watchdog), it_(it) {}
    Watchdog* watchdog_ = nullptr;
    Entries::iterator it_;
  };

  // Cuts socket `fd` off at `deadline` unless the guard is released first;
  // a guard that does nothing when `deadline` is unbounded.
  Guard Arm(int fd, Deadline deadline);

  // Sockets cut off so far.
  std::uint64_t Fired() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Entries armed_;
  std::uint64_t fired_ = 0;
  // What the thread sleeps until; min() while it is awake.
  Deadline::Clock::time_point next_wake_ = Deadline::Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace artshow::db
