#include "host/read_calls.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace artshow::host {
namespace {

// Calls asked for ahead of their arrival, per method; each arrival asks for
// the next, and gRPC holds calls that arrive before they are asked for.
constexpr int kCallsAskedAhead = 4;
// Events served in one wait before the loop runs what they started.
constexpr int kEventsPerWait = 64;

gpr_timespec QueueDeadline(ReadLoop::Clock::time_point until) {
  if (until == ReadLoop::Clock::time_point::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const auto now = ReadLoop::Clock::now();
  if (until <= now) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
  const auto left = std::chrono::ceil<std::chrono::microseconds>(until - now).count();
  constexpr std::int64_t kHour = 3'600'000'000;
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(std::min(left, kHour), GPR_TIMESPAN));
}

}  // namespace

// What comes out of the queue: a step of a call, or a wake-up.
class ReadCalls::Event {
 public:
  virtual ~Event() = default;
  virtual void Happened(bool ok) = 0;
};

// One call of a method that only reads, from the moment it is asked for until
// gRPC has delivered everything about it. Lives on the loop's thread.
class ReadCalls::Call {
 public:
  Call(ReadCalls& owner, const MethodEntry& method) : owner_(owner), method_(method) {
    context_.AsyncNotifyWhenDone(&done_);
    pending_ = 1;
    owner.dispatch_->RequestRead(method, context_, request_, responder_, *owner.queue_, &arrived_);
  }

  bool cancelled() const { return cancelled_; }
  grpc::ServerContext& context() { return context_; }
  const grpc::ByteBuffer& request() const { return request_; }

  void Finish(const grpc::ByteBuffer& reply) {
    ++pending_;
    responder_.Finish(reply, grpc::Status::OK, &finished_);
  }
  void Fail(const grpc::Status& status) {
    ++pending_;
    responder_.FinishWithError(status, &finished_);
  }
  // The dispatch has let go of the call's exchange.
  void Released() {
    exchange_held_ = false;
    DeleteWhenDone();
  }

 private:
  // A step of the call: `Happened` runs `on` of the call.
  class Step final : public Event {
   public:
    Step(Call& call, void (Call::*on)(bool)) : call_(call), on_(on) {}
    void Happened(bool ok) override { (call_.*on_)(ok); }

   private:
    Call& call_;
    void (Call::*on_)(bool);
  };

  void Arrived(bool ok);
  void Done(bool) {
    // Safe to ask only now that gRPC has said the call is over.
    cancelled_ = context_.IsCancelled();
    --pending_;
    DeleteWhenDone();
  }
  void Finished(bool) {
    --pending_;
    DeleteWhenDone();
  }
  void DeleteWhenDone() {
    if (pending_ == 0 && !exchange_held_) delete this;
  }

  ReadCalls& owner_;
  const MethodEntry& method_;
  grpc::ServerContext context_;
  grpc::ByteBuffer request_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&context_};
  Step arrived_{*this, &Call::Arrived};
  Step done_{*this, &Call::Done};
  Step finished_{*this, &Call::Finished};
  int pending_ = 0;  // events gRPC will still deliver
  bool exchange_held_ = false;
  bool cancelled_ = false;
};

// The call as the dispatch sees it.
class ReadCalls::Exchange final : public ContextExchange {
 public:
  explicit Exchange(Call& call) : ContextExchange(call.context(), call.request()), call_(call) {}
  ~Exchange() override { call_.Released(); }

  bool Cancelled() override { return call_.cancelled(); }
  void Reply(const MethodEntry&, std::string reply, const CallContext& call) override {
    call_.Finish(Encoded(std::move(reply), call));
  }
  void Fail(const grpc::Status& status) override { call_.Fail(status); }

 private:
  Call& call_;
};

void ReadCalls::Call::Arrived(bool ok) {
  --pending_;
  if (!ok) {
    // The server is shutting down: the call never came, nor will its end.
    delete this;
    return;
  }
  ++pending_;  // the end of the call
  // Once the server shuts down, the next call asked for comes back at once
  // with !ok.
  owner_.Ask(method_);
  exchange_held_ = true;
  owner_.dispatch_->Run(method_, std::make_unique<Exchange>(*this));
}

// A wake-up of the loop: an alarm that has already expired when set.
class ReadCalls::Kick final : public Event {
 public:
  explicit Kick(ReadCalls& owner) : owner_(owner) {}
  void Set(grpc::ServerCompletionQueue& queue) { alarm_.Set(&queue, gpr_inf_past(GPR_CLOCK_MONOTONIC), this); }
  void Happened(bool) override {
    owner_.kick_armed_.store(false);
    delete this;
  }

 private:
  ReadCalls& owner_;
  grpc::Alarm alarm_;
};

ReadCalls::~ReadCalls() { End(); }

void ReadCalls::AddTo(grpc::ServerBuilder& builder) { queue_ = builder.AddCompletionQueue(); }

void ReadCalls::Begin(DispatchService& dispatch) {
  dispatch_ = &dispatch;
  for (const MethodEntry& method : Methods()) {
    if (!method.reads_only) continue;
    for (int i = 0; i < kCallsAskedAhead; ++i) Ask(method);
  }
  {
    std::lock_guard lock(begin_mu_);
    begun_.store(true);
  }
  begin_cv_.notify_all();
}

void ReadCalls::Ask(const MethodEntry& method) { new Call(*this, method); }

void ReadCalls::End() {
  if (ended_ || queue_ == nullptr) return;
  ended_ = true;
  queue_->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) static_cast<Event*>(tag)->Happened(false);
}

void ReadCalls::Wait(ReadLoop::Clock::time_point until) {
  if (!begun_.load()) {
    WaitToBegin(until);
    return;
  }
  void* tag = nullptr;
  bool ok = false;
  auto got = queue_->AsyncNext(&tag, &ok, QueueDeadline(until));
  for (int served = 0; got == grpc::CompletionQueue::GOT_EVENT;) {
    static_cast<Event*>(tag)->Happened(ok);
    if (++served == kEventsPerWait) break;
    got = queue_->AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
  }
}

void ReadCalls::WaitToBegin(ReadLoop::Clock::time_point until) {
  std::unique_lock lock(begin_mu_);
  const auto ready = [this] { return begun_.load() || woken_; };
  if (until == ReadLoop::Clock::time_point::max()) {
    begin_cv_.wait(lock, ready);
  } else if (until != ReadLoop::Clock::time_point::min()) {
    begin_cv_.wait_until(lock, until, ready);
  }
  woken_ = false;
}

void ReadCalls::Wake() {
  if (!begun_.load()) {
    std::lock_guard lock(begin_mu_);
    if (!begun_.load()) {
      woken_ = true;
      begin_cv_.notify_all();
      return;
    }
  }
  // One wake-up in the queue at a time is enough.
  if (kick_armed_.exchange(true)) return;
  (new Kick(*this))->Set(*queue_);
}

}  // namespace artshow::host
