#pragma once
// gRPC's calls of the methods that only read, taken in, run and answered on
// the read loop's one thread. The loop waits in this completion queue, and
// gRPC does its network work for these calls in that wait, so a read crosses
// no thread between its request and its reply: it arrives, runs on a fiber
// and is finished where gRPC polls.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "common/read_loop.h"
#include "host/dispatch.h"

namespace artshow::host {

class ReadCalls final : public ReadLoop::Waiting {
 public:
  ReadCalls() = default;
  // Ends as End() does.
  ~ReadCalls() override;
  ReadCalls(const ReadCalls&) = delete;
  ReadCalls& operator=(const ReadCalls&) = delete;

  // Adds the completion queue to `builder`, before its server is built.
  void AddTo(grpc::ServerBuilder& builder);
  // Takes calls in for `dispatch` from now on; once its server has started.
  void Begin(DispatchService& dispatch);
  // Shuts the queue down and lets go of what is left in it; once the server
  // has shut down and the loop has stopped. Safe to call more than once.
  void End();

  void Wait(ReadLoop::Clock::time_point until) override;
  void Wake() override;

 private:
  class Event;
  class Call;
  class Exchange;
  class Kick;

  // Asks gRPC for the next call of `method`.
  void Ask(const MethodEntry& method);
  // Waits without the queue until Begin or Wake.
  void WaitToBegin(ReadLoop::Clock::time_point until);

  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  DispatchService* dispatch_ = nullptr;
  std::mutex begin_mu_;
  std::condition_variable begin_cv_;
  std::atomic<bool> begun_{false};
  bool woken_ = false;  // under begin_mu_, before Begin
  std::atomic<bool> kick_armed_{false};
  bool ended_ = false;
};

}  // namespace artshow::host
