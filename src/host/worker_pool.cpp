#include "host/worker_pool.h"

#include <algorithm>

namespace artshow::host {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.thread = std::thread([this, &worker] { Run(worker); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task&& task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (idle_.empty()) {
    queue_.push_back(std::move(task));
    return true;
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->task = std::move(task);
  lock.unlock();
  worker->wake.Notify();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
  }
  // Idle workers wake with no task, find the queue drained and end; busy
  // ones end once nothing is queued.
  for (Worker* worker : idle) worker->wake.Notify();
  std::lock_guard lock(join_mu_);
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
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
        worker.wake.Wait();
        task = std::move(worker.task);
        worker.task = nullptr;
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
