// Admission of calls: a bounded number runs or waits; a call whose caller has
// gone before it starts is not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;

// CreateShow holds its worker until released and records whom it ran for.
class GateProvider : public host::ArtShowServiceBase {
 public:
  // Records the name on entry, before blocking, so Ran lists calls that started even if they have
  // not finished. changed_ serves two kinds of waiter, AwaitRunning on running_ and this method on
  // open_, hence notify_all.
  Result<::ArtShow::SaveShowRes> CreateShow(const host::CallContext&, ::ArtShow::SaveShowReq& req) override {
    std::unique_lock lock(mu_);
    ran_.push_back(req.showname());
    ++running_;
    changed_.notify_all();
    // The wait gives up mu_ while blocked, which lets the test thread enter AwaitRunning, Open and
    // Ran. Nothing closes the gate again: after Open, later calls pass straight through.
    changed_.wait(lock, [this] { return open_; });
    --running_;
    ::ArtShow::SaveShowRes reply;
    reply.set_msg("done");
    return reply;
  }

  // Counts the calls held in CreateShow now, not those ever started, so it belongs before Open. A
  // failed ASSERT_TRUE returns from this helper only; the calling test goes on.
  void AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return running_ >= n; })) << "calls did not start";
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  std::vector<std::string> ran_;
};

struct Admission {
  // Declared before server so that it is destroyed after it, as the worker may be inside
  // CreateShow until shutdown.
  GateProvider provider;
  std::unique_ptr<host::Server> server;
  std::unique_ptr<::ArtShow::ArtShow::Stub> stub;

  // One worker; at most `max_calls` running or waiting.
  explicit Admission(std::size_t max_calls) {
    host::FrameworkConfig config = test::TestFrameworkConfig(1);
    config.limits.max_calls = max_calls;
    server = std::make_unique<host::Server>();
    auto started = server->Start(config, provider);
    EXPECT_TRUE(started.has_value()) << started.error().message;
    stub = ::ArtShow::ArtShow::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  }
  ~Admission() {
    // The gate opens before the shutdown; a worker still held in CreateShow could not finish
    // otherwise.
    provider.Open();
    server->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  std::future<grpc::Status> Call(const std::string& name, std::chrono::milliseconds deadline = 20s) {
    // Each call gets a thread because the stub call blocks. The future's destructor waits for that
    // thread, so a future declared after the Admission is done before the stub goes.
    return std::async(std::launch::async, [this, name, deadline] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + deadline);
      ::ArtShow::SaveShowReq req;
      req.set_showname(name);
      ::ArtShow::SaveShowRes reply;
      return stub->CreateShow(&context, req, &reply);
    });
  }
};

TEST(HostAdmission, CallsBeyondTheBoundAreRefusedAtOnce) {
  Admission admission(3);
  auto running = admission.Call("running");
  admission.provider.AwaitRunning(1);
  auto waiting_1 = admission.Call("waiting-1");
  auto waiting_2 = admission.Call("waiting-2");
  std::this_thread::sleep_for(200ms);  // both admitted and queued behind the one worker

  // One running and two waiting calls fill the bound of 3. The gate is still closed, so an answer
  // within 2 s cannot have come from the worker, and it is well short of the 20 s deadline.
  const auto before = std::chrono::steady_clock::now();
  const grpc::Status refused = admission.Call("refused").get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "refused without waiting";
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(),
            "server busy: 3 calls are running or waiting (dubbo.limits.max-calls); try again later");

  admission.provider.Open();
  for (auto* call : {&running, &waiting_1, &waiting_2}) EXPECT_TRUE(call->get().ok());
  EXPECT_TRUE(admission.Call("after").get().ok()) << "finished calls leave room";
  std::vector<std::string> ran = admission.provider.Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "refused"), 0);
}

TEST(HostAdmission, ACallWhoseCallerHasGoneWhileQueuedIsNeverRun) {
  // A bound of 10 leaves room for the second call, so its 300 ms deadline ends it and not a
  // refusal.
  Admission admission(10);
  auto running = admission.Call("running");
  admission.provider.AwaitRunning(1);
  const grpc::Status expired = admission.Call("expired", 300ms).get();
  EXPECT_EQ(expired.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  admission.provider.Open();
  EXPECT_TRUE(running.get().ok());
  EXPECT_TRUE(admission.Call("later").get().ok());  // the queued call has been taken off by now
  const std::vector<std::string> ran = admission.provider.Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "expired"), 0) << "its operation ran after its caller had gone";
}

}  // namespace
}  // namespace artshow
