#pragma once
// Watches whether the database answers: a trivial statement on a connection
// of its own, at a fixed interval and with a short timeout. After `failures`
// probes in a row fail the database counts as gone; the first that answers
// again brings it back. Each change is reported once, to the callback and
// the log.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/limits.h"
#include "db/connection.h"
#include "db/watchdog.h"

namespace artshow::db {

class HealthProbe {
 public:
  // Calls `changed(reachable)` on the probe's thread at each change; the
  // database counts as reachable at start. Probing starts at once.
  HealthProbe(ConnectParams params, ProbeSettings settings, std::function<void(bool)> changed);
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  bool Reachable() const;

 private:
  void Run();
  // One probe: true when the database answered in time.
  bool Probe();

  const ConnectParams params_;
  const ProbeSettings settings_;
  const std::function<void(bool)> changed_;
  Watchdog watchdog_;
  std::unique_ptr<Connection> conn_;  // the probe thread's own

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool reachable_ = true;
  std::thread thread_;
};

}  // namespace artshow::db
