/*
 * Runs a loop on its own thread that probes the database, updates the reachable flag and sleeps
 * until the next round or the stop signal. The mutex guards the two flags; the connection is used
 * by the probe thread alone and needs no lock.
 */
#include "db/health_probe.h"

#include "common/log.h"

namespace artshow::db {

HealthProbe::HealthProbe(ConnectParams params, ProbeSettings settings, std::function<void(bool)> changed)
    : params_(std::move(params)), settings_(settings), changed_(std::move(changed)), thread_([this] { Run(); }) {}

HealthProbe::~HealthProbe() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

bool HealthProbe::Reachable() const {
  std::lock_guard lock(mu_);
  return reachable_;
}

bool HealthProbe::Probe() {
  // One budget covers both connecting and the statement.
  const Deadline deadline = Deadline::In(settings_.timeout);
  if (!conn_ || conn_->Broken()) {
    ConnectionLimits limits;
    limits.statement_cache = 0;
    limits.watchdog = &watchdog_;
    auto opened = Connection::Open(params_, limits, deadline);
    if (!opened) {
      conn_.reset();
      return false;
    }
    conn_ = std::move(*opened);
  }
  if (auto answered = conn_->Command("DO 1", deadline); !answered) {
    conn_.reset();  // cut off or dropped: the next probe opens a new one
    return false;
  }
  return true;
}

void HealthProbe::Run() {
  int failed_in_row = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const bool answered = Probe();
    lock.lock();
    failed_in_row = answered ? 0 : failed_in_row + 1;
    // With failures = 3, two failed probes change nothing and the third turns this false; from
    // then on one answer is enough.
    const bool reachable = reachable_ ? failed_in_row < settings_.failures : answered;
    if (reachable != reachable_) {
      reachable_ = reachable;
      if (reachable) {
        log::Logger()->info("database answers again: serving");
      } else {
        log::Logger()->error("database does not answer ({} probes in a row failed): not serving", failed_in_row);
      }
      // Released so that the callback can call Reachable() without deadlock.
      lock.unlock();
      changed_(reachable);
      lock.lock();
    }
    stop_cv_.wait_for(lock, settings_.interval, [this] { return stopping_; });
  }
}

}  // namespace artshow::db
