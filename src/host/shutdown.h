#pragma once
// Ending the process on SIGTERM or SIGINT without losing a call:
//
//   1. the health service answers NOT_SERVING;
//   2. the provider nodes leave the registries;
//   3. calls are still served for consumer-update-wait-time, while consumers
//      learn that this address is gone;
//   4. the listener closes and calls in progress get step-timeout to finish;
//   5. the process ends with status 0.
//
// A watchdog ends the process `timeout` after the signal whatever happens. A
// second signal during the shutdown changes nothing.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/framework_config.h"

namespace artshow::host {

class Registration;
class Server;

// Exit status of a process that the watchdog had to end: not a clean stop.
inline constexpr int kWatchdogExitStatus = 3;

// SIGTERM and SIGINT, taken by a thread of their own through a signalfd.
class TerminationSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
  // started after it, and starts the thread that takes them. Construct it
  // first thing in main, before any other thread exists. Until Intercept is
  // called a signal has its default effect: it ends the process.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // From now on the first signal wakes WaitForSignal and arms a watchdog
  // that ends the process with kWatchdogExitStatus `watchdog` later, should
  // the graceful shutdown still be running then; further signals
  // are only logged.
  void Intercept(std::chrono::milliseconds watchdog);

  // Blocks until the first signal after Intercept; returns its number.
  int WaitForSignal();

 private:
  void Run();

  int signal_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that tells Run to return
  std::mutex mu_;
  std::condition_variable received_cv_;
  bool intercepting_ = false;
  std::chrono::milliseconds watchdog_{0};
  int received_ = 0;
  std::thread thread_;
};

// Steps 1 to 4 above; returns when the server has stopped.
void ShutDown(const ShutdownConfig& config, Server& server, Registration& registration);

}  // namespace artshow::host
