#include "host/worker_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace artshow::host {

WorkerPool::WorkerPool(std::size_t threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(threads, 1)), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Stop(); }

std::size_t WorkerPool::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

bool WorkerPool::Submit(Task&& task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    lock.unlock();
    worker->wake.Notify();
    return true;
  }
  queue_.push_back(std::move(task));
  if (workers_.size() < max_threads_) {
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.thread = std::thread([this, &worker] { Run(worker); });
  }
  const bool ended = !ended_.empty();
  lock.unlock();
  if (ended) JoinEnded();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
    // All of them are to end now.
    std::ranges::move(workers_, std::back_inserter(ended_));
    workers_.clear();
  }
  // Idle workers wake with no task, find the queue drained and end; busy
  // ones end once nothing is queued.
  for (Worker* worker : idle) worker->wake.Notify();
  JoinEnded();
}

void WorkerPool::JoinEnded() {
  std::lock_guard join(join_mu_);
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& worker : ended) worker->thread.join();
}

bool WorkerPool::AwaitTask(Worker& worker, Task& task) {
  // Called without mu_, by a worker in idle_.
  if (!worker.wake.WaitUntil(std::chrono::steady_clock::now() + idle_timeout_)) {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(idle_, &worker);
    if (it != idle_.end()) {
      // Still idle after all this time: end.
      idle_.erase(it);
      auto owned = std::ranges::find_if(workers_, [&](const auto& w) { return w.get() == &worker; });
      if (owned != workers_.end()) {
        ended_.push_back(std::move(*owned));
        workers_.erase(owned);
      }
      return false;
    }
    // Handed a task (or woken to stop) as the time ran out: take it.
    worker.wake.Wait();
  }
  task = std::move(worker.task);
  worker.task = nullptr;
  return true;
}

void WorkerPool::Run(Worker& worker) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&worker);
        lock.unlock();
        if (!AwaitTask(worker, task)) return;
        if (!task) continue;  // woken to stop
      }
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; nothing may take a worker down.
    }
  }
}

}  // namespace artshow::host
