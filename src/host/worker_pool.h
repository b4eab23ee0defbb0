#pragma once
// A fixed set of threads that runs the blocking part of RPC calls (decoding,
// the provider operation with its database work, encoding), so that gRPC's
// own threads never wait on the database.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/signal.h"

namespace artshow::host {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` workers (at least one).
  explicit WorkerPool(std::size_t threads);
  // Stops the pool as Stop() does.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands a task to an idle worker, the one most recently idle (its stack
  // and caches are still warm), or queues it for the first worker to come
  // free; queued tasks run in submission order. Returns
  // false, without running the task and leaving it as it was, once Stop()
  // has begun. A task that
  // throws is contained: the exception is dropped and the worker goes on.
  bool Submit(Task&& task);

  // Refuses new tasks, runs every task already queued, then joins the
  // workers. Safe to call more than once and from any thread except a worker.
  void Stop();

  std::size_t size() const { return workers_.size(); }

 private:
  // Each worker sleeps on a wake-up of its own, so that handing it a task
  // wakes it alone and it needs no lock to take the task. With one shared
  // condition variable every hand-off also woke a thread into a contended
  // mutex, a second context switch per call.
  struct Worker {
    Signal wake;
    Task task;  // set before `wake` is released; empty when woken to stop
    std::thread thread;
  };

  void Run(Worker& worker);

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Worker*> idle_;  // the most recently idle last
  bool stopping_ = false;
  std::mutex join_mu_;  // serialises concurrent Stop() calls
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace artshow::host
