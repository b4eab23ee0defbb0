#pragma once
// The threads that run the blocking part of the calls that write (decoding,
// the provider operation with its transaction, encoding), so that gRPC's own
// threads never wait on the database. Workers are started as writes need
// them, up to a limit, and end after a while without work: a process that
// only reads has none.
#include <chrono>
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

  // At most `threads` workers (at least one); one idle for `idle_timeout`
  // ends.
  explicit WorkerPool(std::size_t threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  // Stops the pool as Stop() does.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands a task to an idle worker, the one most recently idle (its stack
  // and caches are still warm), or to a new one while there are fewer than
  // the limit, or queues it for the first worker to come free; queued tasks
  // run in submission order. Returns false, without running the task and
  // leaving it as it was, once Stop() has begun. A task that throws is
  // contained: the exception is dropped and the worker goes on.
  bool Submit(Task&& task);

  // Refuses new tasks, runs every task already queued, then joins the
  // workers. Safe to call more than once and from any thread except a worker.
  void Stop();

  // Workers running now.
  std::size_t size() const;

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
  // Waits for a task as an idle worker; false when the worker is to end.
  bool AwaitTask(Worker& worker, Task& task);
  // Joins the workers that have ended; mu_ is not held.
  void JoinEnded();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Worker*> idle_;  // the most recently idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> ended_;  // to be joined
  std::mutex join_mu_;                          // serialises joins
};

}  // namespace artshow::host
