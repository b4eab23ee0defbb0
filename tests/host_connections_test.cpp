// Clients that would keep a connection, its descriptor and its memory for
// ever: silent ones, ones that stop in the middle of the HTTP/2 preface,
// ones that never read their reply, and more of them than the process has
// descriptors for. Each is let go within its bound, while a well-behaved
// gRPC client on a connection of its own keeps being served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/art_show_provider.h"
#include "host/connection_limit.h"
#include "support/console.h"
#include "support/db.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Calls QueryShowStatus back to back on a channel of its own until stopped,
// timing each call.
class WellBehavedClient {
 public:
  explicit WellBehavedClient(int port)
      : stub_(::ArtShow::ArtShow::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {
    EXPECT_TRUE(CallOnce()) << "the client cannot call before the test starts";
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!CallOnce()) ++failures_;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~WellBehavedClient() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  std::size_t calls() const { return took_.size(); }
  Clock::duration P99() {
    std::sort(took_.begin(), took_.end());
    return took_.empty() ? Clock::duration::max() : took_[took_.size() * 99 / 100];
  }

 private:
  bool CallOnce() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    ::ArtShow::ShowStatusReq req;
    req.add_showuid("no-such-package");
    ::ArtShow::ShowStatusRes res;
    const auto start = Clock::now();
    const bool ok = stub_->QueryShowStatus(&context, req, &res).ok();
    took_.push_back(Clock::now() - start);
    return ok;
  }

  std::unique_ptr<::ArtShow::ArtShow::Stub> stub_;
  std::vector<Clock::duration> took_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

// Waits until every socket of `sockets` has been closed by the server; the
// number still open at `limit`.
std::size_t StillOpenAfter(const Sockets& sockets, std::chrono::milliseconds limit) {
  std::vector<int> open = sockets.fds();
  for (const auto until = Clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    std::erase_if(open, ClosedByPeer);
    if (open.empty() || Clock::now() >= until) return open.size();
  }
}

// Waits until this process holds at most `descriptors` again.
bool DescriptorsBackTo(std::size_t descriptors) {
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (OpenDescriptors() <= descriptors) return true;
  }
  return OpenDescriptors() <= descriptors;
}

class HostConnections : public DbTest {
 protected:
  static void SetUpTestSuite() { host::RaiseDescriptorLimit(); }

  host::FrameworkConfig Config() const {
    host::FrameworkConfig config = TestFrameworkConfig(4);
    host::ProtocolConfig& triple = config.protocols.at("triple");
    triple.preface_timeout = 1s;
    triple.max_connection_idle = 1500ms;
    triple.http1_write_timeout = 1s;
    return config;
  }
  TestServer Start(const host::FrameworkConfig& config) {
    TestServer server = StartTestServer(provider_, config);
    EXPECT_NE(server.stub, nullptr);
    return server;
  }

  controller::ArtShowProvider provider_{SharedTestPool(), TestConsole()};
};

TEST_F(HostConnections, ClientsThatStopBeforeShowingTheirProtocolAreClosedAtTheirBound) {
  TestServer server = Start(Config());
  // Each of these clients costs two descriptors here (its own and the
  // server's); the test takes what the limit allows, up to 2,000.
  const std::size_t per_kind = std::min<std::size_t>(500, (host::DescriptorLimit() - OpenDescriptors() - 64) / 2 / 4);
  WellBehavedClient client(server.port);
  const std::size_t descriptors = OpenDescriptors();
  std::vector<std::size_t> memory = {ResidentBytes()};
  // Twice: what the first round leaves in memory the second reuses.
  for (int round = 0; round < 2; ++round) {
    Sockets sockets;
    for (std::string_view opening : {std::string_view(), std::string_view("P"), std::string_view("PRI"), kPreface}) {
      for (std::size_t i = 0; i < per_kind; ++i) {
        const int fd = ConnectLoopback(server.port);
        ASSERT_GE(fd, 0);
        sockets.Add(fd);
        ASSERT_TRUE(SendAll(fd, opening));
      }
    }
    const auto opened = Clock::now();
    // The preface timeout (1 s) for the first three kinds; gRPC's idle bound
    // (1.5 s) for those that sent the whole preface and then nothing.
    EXPECT_EQ(StillOpenAfter(sockets, 4s), 0u) << "connections kept past their bound";
    EXPECT_GE(Clock::now() - opened, 900ms) << "closed before their bound";
    sockets.Close();
    EXPECT_TRUE(DescriptorsBackTo(descriptors)) << OpenDescriptors() << " descriptors, " << descriptors << " before";
    memory.push_back(ResidentBytes());
  }
  client.Stop();
  EXPECT_EQ(client.failures(), 0);
  EXPECT_LT(client.P99(), 100ms) << "over " << client.calls() << " calls";
  std::printf(
      "[ figures  ] 2 x %zu silent connections: descriptors %zu -> %zu; resident memory %zu -> %zu -> %zu MiB; "
      "well-behaved client p99 %.1f ms over %zu calls\n",
      per_kind * 4, descriptors, OpenDescriptors(), memory[0] >> 20, memory[1] >> 20, memory[2] >> 20,
      std::chrono::duration<double, std::milli>(client.P99()).count(), client.calls());
}

// Sniffing sleeps until the bytes that decide have come, but no longer: a
// short request, or one whose first byte came alone, is answered at once.
TEST_F(HostConnections, ShortOrSlowRequestsAreAnsweredWithoutWaitingForTheDeadline) {
  TestServer server = Start(Config());
  for (const auto& [first, rest] :
       {std::pair<std::string_view, std::string_view>{"GET / HTTP/1.0\r\n\r\n", ""}, {"P", "OST / HTTP/1.0\r\n\r\n"}}) {
    SCOPED_TRACE(std::string(first) + std::string(rest));
    Sockets sockets;
    const int fd = ConnectLoopback(server.port);
    ASSERT_GE(fd, 0);
    sockets.Add(fd);
    const auto sent = Clock::now();
    ASSERT_TRUE(SendAll(fd, first));
    if (!rest.empty()) {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(SendAll(fd, rest));
    }
    timeval wait{0, 700'000};  // the preface timeout is 1 s
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply[16] = {};
    ASSERT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0) << "no answer before the preface timeout";
    EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 404")) << reply;
    EXPECT_LT(Clock::now() - sent, 900ms);
  }
}

// An HTTP/1.1 client that asks and never reads: the replies fill its window
// and the server's buffer, and the write that cannot finish is abandoned at
// the write timeout, the connection with it.
TEST_F(HostConnections, AReplyNobodyReadsIsAbandonedAtTheWriteTimeout) {
  TestServer server = Start(Config());
  WellBehavedClient client(server.port);
  const std::size_t descriptors = OpenDescriptors();
  const int fd = ConnectLoopback(server.port, 4096);
  ASSERT_GE(fd, 0);
  Sockets sockets;
  sockets.Add(fd);
  // Requests the server answers at once, each with a reply of 30 kB (an
  // unknown method whose long name the reply quotes): 7.5 MB, more than the
  // server's socket can buffer, pipelined without reading a byte of them.
  const std::string request = "POST /ArtShow.ArtShow/" + std::string(30'000, 'x') +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string many;
  for (int i = 0; i < 250; ++i) many += request;
  std::string_view unsent = many;
  for (const auto until = Clock::now() + 1s; !unsent.empty() && Clock::now() < until;) {
    const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n > 0) unsent.remove_prefix(static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_LT(unsent.size(), many.size()) << "the server took no request";
  // Not read until the write timeout (1 s) has passed: then the server has
  // closed, and what was written before is all that comes.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(StillOpenAfter(sockets, 2s), 0u) << "the blocked reply still holds the connection";
  sockets.Close();
  client.Stop();
  EXPECT_EQ(client.failures(), 0);
  EXPECT_LT(client.P99(), 100ms);
  EXPECT_TRUE(DescriptorsBackTo(descriptors));
}

// At max-connections the listener closes what it accepts, counts it, and
// accepts again as soon as a connection ends; the connections it holds,
// gRPC ones included, are served as before.
TEST_F(HostConnections, BeyondMaxConnectionsTheListenerRefusesAtAcceptAndCountsIt) {
  host::FrameworkConfig config = Config();
  config.protocols.at("triple").max_connections = 20;
  TestServer server = Start(config);
  std::optional<WellBehavedClient> client(std::in_place, server.port);  // one of the 20
  // Connects `n` clients that say nothing; how many the listener closed at once.
  const auto refused_of = [&](Sockets& silent, int n) {
    for (int i = 0; i < n; ++i) silent.Add(ConnectLoopback(server.port));
    EXPECT_EQ(silent.fds().size(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(300ms);
    return std::ranges::count_if(silent.fds(), ClosedByPeer);
  };

  Sockets silent;
  EXPECT_EQ(refused_of(silent, 100), 81) << "the listener holds 20 connections, the gRPC client's among them";
  const std::string metrics = server.server->metrics().Scrape();
  EXPECT_THAT(metrics, HasSubstr("artshow_connections_refused_total{listener=\"service\"} 81\n"));
  EXPECT_THAT(metrics, HasSubstr("artshow_connections_limit{listener=\"service\"} 20\n"));
  client->Stop();
  EXPECT_EQ(client->failures(), 0);

  // The held ones end at the preface timeout, and the gRPC client's when
  // gRPC has closed it: room for 20 again.
  EXPECT_EQ(StillOpenAfter(silent, 3s), 0u);
  silent.Close();
  client.reset();
  std::this_thread::sleep_for(300ms);
  Sockets again;
  EXPECT_EQ(refused_of(again, 20), 0) << "slots of closed connections were not given back";
}

}  // namespace
}  // namespace artshow::test
