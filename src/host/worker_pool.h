#pragma once
// A fixed set of threads that runs the blocking part of RPC calls (decoding,
// the provider operation with its database work, encoding), so that gRPC's
// own threads never wait on the database.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

  // Queues a task; a free worker picks it up in submission order. Returns
  // false, without running the task, once Stop() has begun. A task that
  // throws is contained: the exception is dropped and the worker goes on.
  bool Submit(Task task);

  // Refuses new tasks, runs every task already queued, then joins the
  // workers. Safe to call more than once and from any thread except a worker.
  void Stop();

  std::size_t size() const { return workers_.size(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::mutex join_mu_;  // serialises concurrent Stop() calls
  std::vector<std::thread> workers_;
};

}  // namespace artshow::host
