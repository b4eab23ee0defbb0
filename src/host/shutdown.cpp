/*
 * Turns SIGTERM and SIGINT into an orderly shutdown. A thread reads both signals from a signalfd:
 * before Intercept one still kills the process, afterwards the first releases WaitForSignal and
 * arms a watchdog. ShutDown then does the stopping, while the watchdog bounds how long the process
 * may take. The signals object has to exist before other threads start, since they inherit the
 * mask that blocks both signals.
 */
#include "host/shutdown.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "host/registry.h"
#include "host/server.h"

namespace artshow::host {
namespace {

using Clock = std::chrono::steady_clock;

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal"; }

// Ends the process the way `sig` would have without us: this thread unblocks
// it and sends it to itself with the default action in place.
[[noreturn]] void DieBy(int sig) {
  ::signal(sig, SIG_DFL);
  // Both signals are blocked in this thread too, so raise alone would only leave `sig` pending.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // For SIGTERM (15) this gives 143, the status a shell reports for a death by that signal.
  std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
}

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fs", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  const sigset_t set = TerminationSet();
  // pthread_sigmask returns its error instead of setting errno.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    std::fprintf(stderr, "cannot block SIGTERM and SIGINT: %s\n", std::strerror(rc));
    std::_Exit(2);
  }
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  // Starts at 0, so it is not readable until the destructor writes to it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    std::fprintf(stderr, "cannot watch SIGTERM and SIGINT: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  thread_ = std::thread([this] { Run(); });
}

TerminationSignals::~TerminationSignals() {
  const std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) != sizeof one) {
    // Cannot happen for an eventfd below its maximum; Run would hang on, so
    // leave it detached rather than block the exit.
    thread_.detach();
  } else {
    thread_.join();
  }
  ::close(signal_fd_);
  ::close(wake_fd_);
}

// A later call does not move a deadline already armed: Run reads the watchdog time when the first
// signal comes.
void TerminationSignals::Intercept(std::chrono::milliseconds watchdog) {
  std::lock_guard lock(mu_);
  intercepting_ = true;
  watchdog_ = watchdog;
}

// Returns at once if a signal was already recorded.
int TerminationSignals::WaitForSignal() {
  std::unique_lock lock(mu_);
  received_cv_.wait(lock, [this] { return received_ != 0; });
  return received_;
}

void TerminationSignals::Run() {
  std::optional<Clock::time_point> deadline;  // of the watchdog, once armed
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll spin until the deadline. A
      // deadline already past is clamped to 0, as a negative timeout waits forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // The destructor's wake-up wins over the watchdog and over a signal not yet read.
    if (fds[1].revents != 0) return;
    if (ready == 0 && deadline && Clock::now() >= *deadline) {
      std::fprintf(stderr, "the graceful shutdown did not end in time; ending the process\n");
      std::fflush(stderr);
      // Not a clean stop: calls may have been cut off, and the supervisor
      // should know.
      std::_Exit(kWatchdogExitStatus);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    const int sig = static_cast<int>(info.ssi_signo);

    std::unique_lock lock(mu_);
    if (!intercepting_) DieBy(sig);
    // A repeated signal neither hastens the end nor extends the deadline.
    if (received_ != 0) {
      lock.unlock();
      log::Logger()->info("{} received while shutting down; the shutdown goes on", SignalName(sig));
      continue;
    }
    received_ = sig;
    deadline = Clock::now() + watchdog_;
    const auto watchdog = watchdog_;
    lock.unlock();
    received_cv_.notify_all();
    log::Logger()->info("{} received: shutting down gracefully (at most {})", SignalName(sig), Seconds(watchdog));
  }
}

void ShutDown(const ShutdownConfig& config, Server& server, Registration& registration) {
  const auto start = Clock::now();
  server.SetServing(false);
  registration.Unregister();
  log::Logger()->info("shutdown: left the registries after {}; serving {} more", Seconds(Clock::now() - start),
                      Seconds(config.consumer_update_wait));
  std::this_thread::sleep_for(config.consumer_update_wait);
  // Counted from after the sleep, so calls in progress get the whole step_timeout. With a wait of
  // 3 s and a step of 10 s they may run until 13 s after Unregister returned; a shorter watchdog
  // would cut them off.
  server.Shutdown(std::chrono::system_clock::now() + config.step_timeout);
  log::Logger()->info("shutdown: finished after {}", Seconds(Clock::now() - start));
}

}  // namespace artshow::host
