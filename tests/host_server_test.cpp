// Starting and stopping the RPC server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/signal.h"
#include "support/test_server.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;

// CreateShow takes a while, to be in progress during a shutdown.
class SlowProvider : public host::ArtShowServiceBase {
 public:
  Result<::ArtShow::SaveShowRes> CreateShow(const host::CallContext&, ::ArtShow::SaveShowReq&) override {
    // A promise can be set once, so an instance of this provider serves a single CreateShow call;
    // a second would throw here.
    started.set_value();
    // Long enough for Shutdown to find the call running, and far below the 5s the test gives it.
    std::this_thread::sleep_for(300ms);
    ::ArtShow::SaveShowRes reply;
    reply.set_msg("done");
    return reply;
  }
  std::promise<void> started;
};

TEST(HostServer, ShutdownLetsCallsInProgressFinish) {
  SlowProvider provider;
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  // The call blocks until the reply arrives, so it needs a thread of its own while the test shuts
  // the server down.
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    test::SetTestDeadline(context);
    ::ArtShow::SaveShowRes reply;
    grpc::Status status = server.stub->CreateShow(&context, ::ArtShow::SaveShowReq(), &reply);
    return std::make_pair(status, reply.msg());
  });
  // Without this wait, Shutdown could come before the call reaches the provider, and the call
  // would be refused instead of finished.
  provider.started.get_future().wait();
  // Whether Wait() begins before or after the shutdown is left open; it has to return either way.
  auto waiting = std::async(std::launch::async, [&] { server.server->Wait(); });
  // The deadline is a point in time, not a duration. It bounds how long calls in progress may
  // take.
  server.server->Shutdown(std::chrono::system_clock::now() + 5s);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready) << "Wait() returns once shut down";
  auto [status, msg] = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(msg, "done");
}

// QueryShowStatus, a read, waits on the read loop until released; other
// reads go on meanwhile.
class HeldReadProvider : public host::ArtShowServiceBase {
 public:
  Result<::ArtShow::ShowStatusRes> QueryShowStatus(const host::CallContext&, ::ArtShow::ShowStatusReq& req) override {
    ::ArtShow::ShowStatusRes reply;
    // Any other request, an empty one included, is answered at once and does not touch the
    // signals.
    const bool held = req.showuid_size() > 0 && req.showuid(0) == "held";
    if (held) {
      // The order matters: the test waits for started before it sends the second read, and it
      // notifies release later on.
      started.Notify();
      release.Wait();
    }
    reply.add_status()->set_showuid(held ? "released" : "not held");
    return reply;
  }
  Signal started;
  Signal release;
};

TEST(HostServer, ShutdownLetsAReadInProgressFinishWhileOtherReadsAreAnswered) {
  HeldReadProvider provider;
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  // A failed call has no status entry, so the text is then empty instead of being read out of
  // range.
  const auto read = [&](const std::string& uid) {
    grpc::ClientContext context;
    test::SetTestDeadline(context);
    ::ArtShow::ShowStatusReq req;
    req.add_showuid(uid);
    ::ArtShow::ShowStatusRes reply;
    grpc::Status status = server.stub->QueryShowStatus(&context, req, &reply);
    return std::make_pair(status, reply.status_size() == 1 ? reply.status(0).showuid() : "");
  };
  auto held = std::async(std::launch::async, read, "held");
  // From here on the held read is known to be inside the provider.
  provider.started.Wait();
  // The held read waits on its fiber, not on the loop's thread.
  auto [other_status, other_msg] = read("other");
  // If the held read blocked the loop, this one would get no answer, as release is notified
  // further down.
  EXPECT_TRUE(other_status.ok()) << other_status.error_message();
  EXPECT_EQ(other_msg, "not held");

  auto shutdown =
      std::async(std::launch::async, [&] { server.server->Shutdown(std::chrono::system_clock::now() + 10s); });
  // A timeout is the wanted result here: Shutdown must not return while the read is still held.
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout) << "shutdown waits for the read in progress";
  provider.release.Notify();
  // The 5s are less than the 10s deadline given to Shutdown, so it has to end because the read
  // finished and not because time ran out.
  EXPECT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  auto [status, msg] = held.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(msg, "released");
}

TEST(HostServer, StartFailsWhenTheAddressCannotBeBound) {
  // The base class is used as it is, with no method overridden, which the last check relies on.
  host::ArtShowServiceBase provider;
  auto first = test::StartTestServer(provider);
  ASSERT_NE(first.stub, nullptr);

  struct Case {
    const char* label;
    std::string ip;
    int port;
  };
  // In the first case the port is held by the server above. In the second, port 0 lets the system
  // choose, so that just the address can be the reason; it is from a range reserved for
  // documentation.
  const std::vector<Case> cases = {
      {"port in use", "127.0.0.1", first.port},
      {"address not of this machine", "192.0.2.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host::FrameworkConfig config = test::TestFrameworkConfig();
    // The protocol entry that the server exports is changed in place, and the rest of the test
    // config stays as it was.
    config.protocols.at(config.export_protocol).ip = c.ip;
    config.protocols.at(config.export_protocol).port = c.port;
    host::Server second;
    auto started = second.Start(config, provider);
    ASSERT_FALSE(started);
    // The message gives the port as configured, so the second case ends in ":0" before the reason.
    EXPECT_EQ(started.error().message, "cannot serve protocol triple on " + c.ip + ":" + std::to_string(c.port) +
                                           ": the address cannot be bound");
    // A failed start leaves the server without a port.
    EXPECT_EQ(second.port(), 0);
  }
  // The server that holds the port goes on serving.
  auto reply = test::CallRaw(*first.channel, "CreateShow", "");
  // This status is the answer of a provider without that method, so the request did reach the
  // first server. A dead one would give a connection error instead.
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(HostServer, StartTwiceIsRefused) {
  host::ArtShowServiceBase provider;
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  // The second Start goes to the same server object, which is refused for being started already,
  // whatever config it is given.
  auto again = server.server->Start(test::TestFrameworkConfig(), provider);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the server is already started");
}

}  // namespace
}  // namespace artshow
