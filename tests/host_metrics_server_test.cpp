// The metrics listener over a real socket, and the counters of a real server
// moving by exactly the calls a gRPC client makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/art_show_provider.h"
#include "host/metrics.h"
#include "host/metrics_server.h"
#include "support/console.h"
#include "support/db.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

namespace artshow::host {
namespace {

using namespace std::chrono_literals;

// Sends `request` as it is to 127.0.0.1:port and reads until the server
// closes the connection.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::shared_ptr<ConnectionLimit> Limit(std::size_t max = 64) {
  return std::make_shared<ConnectionLimit>("metrics", max);
}

std::string Get(int port, const std::string& target, const std::string& method = "GET") {
  return Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(MetricsServer, ServesTheExpositionAtItsPathOnlyAndKeepsConnectionsAlive) {
  auto server = MetricsServer::Start(
      {"127.0.0.1", 0, "/metrics"}, [] { return std::string("up 1\n"); }, Limit());
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->port();

  const std::string ok = Get(port, "/metrics?x=1");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nup 1\n")) << ok;
  EXPECT_TRUE(Get(port, "/other").starts_with("HTTP/1.1 404 ")) << Get(port, "/other");
  const std::string post = Get(port, "/metrics", "POST");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 ")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;

  // Two requests on one connection: two answers.
  const std::string two = Exchange(port,
                                   "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t answers = 0;
  for (auto at = two.find("HTTP/1.1 200"); at != std::string::npos; at = two.find("HTTP/1.1 200", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u) << two;
}

TEST(MetricsServer, APortInUseIsAClearStartFailure) {
  auto first = MetricsServer::Start(
      {"127.0.0.1", 0, "/metrics"}, [] { return std::string(); }, Limit());
  ASSERT_TRUE(first);
  auto second = MetricsServer::Start(
      {"127.0.0.1", (*first)->port(), "/metrics"}, [] { return std::string(); }, Limit());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("metrics: cannot listen on 127.0.0.1:" +
                                                 std::to_string((*first)->port())))
      << second.error().message;
}

// CPU time this process has used.
std::chrono::microseconds CpuUsed() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// With no descriptor left, accept fails as long as a client waits: the
// listener pauses between tries instead of spinning on a core, and serves
// the client once descriptors are free again. Past its limit it refuses.
TEST(MetricsServer, AListenerOutOfDescriptorsPausesAndOneAtItsLimitRefuses) {
  auto server = MetricsServer::Start(
      {"127.0.0.1", 0, "/metrics"}, [] { return std::string("up 1\n"); }, Limit(1));
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->port();
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  {
    // The sanitizers' type check needs a descriptor the first time it meets
    // a type: the listener's pause timer is met here, while there are some.
    boost::asio::io_context io;
    auto pause = std::make_shared<boost::asio::steady_timer>(io, 1ms);
    pause->async_wait([pause](boost::system::error_code) {});
    io.run();
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(test::OpenDescriptors() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const auto cpu_before = CpuUsed();
  std::this_thread::sleep_for(1s);
  const auto cpu = CpuUsed() - cpu_before;
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_LT(cpu, 300ms) << "the listener spun on failed accepts";

  // Once a descriptor is free the waiting client is served; it holds the
  // one connection allowed, so another is closed as it is accepted.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(test::SendAll(waiting, request));
  char reply[64] = {};
  EXPECT_GT(::recv(waiting, reply, sizeof reply - 1, 0), 0);
  EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(Get(port, "/metrics"), "") << "a second connection was served past the limit of one";
  ::close(waiting);
  bool served = false;
  for (int i = 0; i < 20 && !served; ++i, std::this_thread::sleep_for(100ms)) {
    served = Get(port, "/metrics").starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(served) << "the slot did not come back";
}

// The value of the sample written exactly as `series`.
std::string ValueOf(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "<absent>";
  const auto start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ServerMetrics, CountersMoveByExactlyTheCallsMadeAndFailuresByKind) {
  test::SharedTestPool();
  controller::ArtShowProvider provider(test::SharedTestPool(), test::TestConsole());
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  const std::string labels = "application=\"artshow-test\",interface=\"ArtShow.ArtShow\",method=";

  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext context;
    ::ArtShow::ShowStatusReq req;
    req.add_showuid("no-such-package");
    ::ArtShow::ShowStatusRes res;
    ASSERT_TRUE(server.stub->QueryShowStatus(&context, req, &res).ok());
  }
  {
    grpc::ClientContext context;  // a list over the limit: refused before any work
    ::ArtShow::ShowStatusReq req;
    for (int i = 0; i < 1001; ++i) req.add_showuid("x");
    ::ArtShow::ShowStatusRes res;
    EXPECT_EQ(server.stub->QueryShowStatus(&context, req, &res).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  {
    grpc::ClientContext context;  // a business failure: a fixed text
    ::ArtShow::SaveShowReq req;
    ::ArtShow::SaveShowRes res;
    EXPECT_EQ(server.stub->UpdateShow(&context, req, &res).error_code(), grpc::StatusCode::UNKNOWN);
  }

  const std::string text = "\n" + server.server->metrics().Scrape();
  const std::string status = "{" + labels + "\"QueryShowStatus\"";
  const std::string update = "{" + labels + "\"UpdateShow\"";
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_total" + status + "}"), "4");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_succeed_total" + status + "}"), "3");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_failed_total" + status + ",kind=\"invalid_argument\"}"), "1");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_failed_total" + update + ",kind=\"business\"}"), "1");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_requests_processing" + status + "}"), "0");
  EXPECT_EQ(ValueOf(text, "dubbo_provider_rt_seconds_count" + status + "}"), "4");
  EXPECT_EQ(ValueOf(text, "artshow_admission_calls"), "0");
  // The reads end on the loop just after their replies: present, and soon 0.
  EXPECT_NE(ValueOf(text, "artshow_read_loop_calls"), "<absent>");
}

TEST(StatementMetrics, EveryStatementIsTimedAndFailuresCountedByErrorNumber) {
  test::CapturedLog log;
  auto pool = test::NewTestPool(log.log);
  ASSERT_TRUE(pool->Query("SELECT 0", {}));  // the connection is open and set up
  const auto count = [&] {
    Exposition out;
    pool->Log().WriteMetrics(out);
    return std::stoull(ValueOf("\n" + out.Text(), "artshow_db_statement_seconds_count"));
  };
  const auto before = count();
  ASSERT_TRUE(pool->Query("SELECT 1", {}));
  ASSERT_TRUE(pool->Query("SELECT 2", {}));
  ASSERT_FALSE(pool->Query("SELECT * FROM no_such_table", {}));  // 1146
  EXPECT_EQ(count() - before, 3u);
  Exposition out;
  pool->Log().WriteMetrics(out);
  const std::string text = "\n" + out.Text();
  EXPECT_EQ(ValueOf(text, "artshow_db_statement_failures_total{errno=\"1146\"}"), "1");
  EXPECT_EQ(text.find("errno=\"0\""), std::string::npos);
}

// Prometheus' own checker reads the whole exposition of a server that has
// served calls, process figures included, without a complaint.
TEST(ServerMetrics, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  controller::ArtShowProvider provider(test::SharedTestPool(), test::TestConsole());
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  grpc::ClientContext context;
  ::ArtShow::ShowStatusReq req;
  req.add_showuid("no-such-package");
  ::ArtShow::ShowStatusRes res;
  ASSERT_TRUE(server.stub->QueryShowStatus(&context, req, &res).ok());
  server.server->metrics().AddCollector(WriteProcessMetrics);

  const auto dir = std::filesystem::temp_directory_path() / ("artshow-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scraped = dir / "scrape.txt", report = dir / "promtool.txt";
  std::ofstream(scraped) << server.server->metrics().Scrape();
  const std::string command = "promtool check metrics < '" + scraped.string() + "' > '" + report.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(report);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << "promtool found problems";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace artshow::host
