// artshow-server as a process with a real ZooKeeper: what it announces, how
// the announcement survives a restart of ZooKeeper and dies with the process,
// and the graceful shutdown on SIGTERM: leave the registry first, keep
// serving, then drain, so that consumers that follow the registry lose no
// call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "db/connection.h"
#include "host/shutdown.h"
#include "pb/artshow.grpc.pb.h"
#include "support/db.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/zookeeper.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// --- configuration of a server under test --------------------------------------

struct ServerSetup {
  int descriptors = 0;    // > 0: the process's descriptor limit, soft and hard
  std::string database;   // the dubbo.database section's lines, if any
  std::string zookeeper;  // registry address; empty: no registry
  std::string registry_protocol = "zookeeper";
  std::string registry_timeout = "2s";
  std::string session = "2s";
  std::string group, version;
  std::string consumer_update_wait = "1s";
  std::string step_timeout = "5s";
  std::string shutdown_timeout = "30s";
  bool internal_signal = true;
  std::string token;     // the provider token; empty: none
  int metrics_port = 0;  // 0: no metrics listener
};

std::string DubboYaml(const ServerSetup& setup, int port) {
  std::string yaml = "dubbo:\n  application:\n    name: artshow-replica\n";
  if (!setup.zookeeper.empty()) {
    yaml += "  registries:\n    zk:\n      protocol: " + setup.registry_protocol +
            "\n      address: " + setup.zookeeper + "\n      timeout: " + setup.registry_timeout +
            "\n      session: " + setup.session + "\n";
  }
  yaml += "  protocols:\n    triple:\n      name: tri\n      ip: 127.0.0.1\n      port: " + std::to_string(port) + "\n";
  yaml += "  provider:\n    services:\n      ArtShowProvider:\n        interface: ArtShow.ArtShow\n";
  if (!setup.group.empty()) yaml += "        group: " + setup.group + "\n";
  if (!setup.version.empty()) yaml += "        version: " + setup.version + "\n";
  if (!setup.token.empty()) yaml += "        token: " + setup.token + "\n";
  if (setup.metrics_port != 0) {
    yaml += "  metrics:\n    enabled: true\n    port: " + std::to_string(setup.metrics_port) + "\n";
  }
  yaml += "  shutdown:\n    timeout: " + setup.shutdown_timeout + "\n    step-timeout: " + setup.step_timeout +
          "\n    consumer-update-wait-time: " + setup.consumer_update_wait +
          "\n    internal-signal: " + (setup.internal_signal ? "true" : "false") + "\n";
  if (!setup.database.empty()) yaml += "  database:\n" + setup.database;
  return yaml;
}

struct RunningServer {
  int port = 0;
  std::unique_ptr<Process> process;
};

RunningServer StartServer(const ServerSetup& setup) {
  RunningServer server;
  server.port = FreeLoopbackPort();
  const auto dir = TempDir("registry");
  WriteFile(dir / "conf/conf.ini", IniFor(TestSettings()));
  WriteFile(dir / "conf/dubbo.yaml", DubboYaml(setup, server.port));
  std::filesystem::path program = BuildDir() / "artshow-server";
  std::vector<std::string> args;
  if (setup.descriptors > 0) {
    const auto prlimit = OnPath("prlimit");
    if (!prlimit) ADD_FAILURE() << "prlimit is not installed";
    args = {"--nofile=" + std::to_string(setup.descriptors) + ":" + std::to_string(setup.descriptors),
            program.string()};
    program = prlimit.value_or("prlimit");
  }
  server.process = std::make_unique<Process>(
      program, args, dir, std::map<std::string, std::optional<std::string>>{{"ARTSHOW_MODE", "release"}});
  return server;
}

// Waits for the provider node of `server` and returns it.
std::optional<ProviderEntry> AwaitNode(host::zk::Session& zk, RunningServer& server,
                                       std::chrono::milliseconds limit = 60s) {
  std::optional<ProviderEntry> found;
  WaitUntil(
      [&] {
        auto entries = ProvidersOf(zk, server.process->Pid());
        if (!entries.empty()) found = entries.front();
        return found.has_value() || !server.process->Running();
      },
      limit);
  if (!found) ADD_FAILURE() << "no provider node; server stderr:\n" << server.process->Stderr();
  return found;
}

// --- clients ---------------------------------------------------------------------

// grpc.health.v1.Health/Check for `service`: 1 SERVING, 2 NOT_SERVING, or -1
// with the failure in `failure`. The messages are small enough to write by
// hand: field 1 (service, a string) in, field 1 (status, an enum) out.
int HealthStatus(const std::string& address, const std::string& service, grpc::Status* failure = nullptr) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  std::string request;
  if (!service.empty()) {
    request += '\x0a';
    request += static_cast<char>(service.size());
    request += service;
  }
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer in(&slice, 1), out;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  if (!status.ok()) {
    if (failure != nullptr) *failure = status;
    return -1;
  }
  grpc::Slice flat;
  if (out.Length() == 0 || !out.DumpToSingleSlice(&flat).ok()) return 0;
  const std::string reply(reinterpret_cast<const char*>(flat.begin()), flat.size());
  return reply.size() == 2 && reply[0] == '\x08' ? reply[1] : 0;
}

// The body of GET `path` on 127.0.0.1:`port` (HTTP/1.0: the server closes
// after the reply), headers included; empty when nothing answers.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ConnectLoopback(port);
  std::string reply;
  if (fd >= 0 && SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n")) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

// A call that takes as long as the test wants: ShowList reads art_show, and
// the test holds a write lock on that table meanwhile.
class TableLock {
 public:
  TableLock() {
    auto conn = db::Connection::Open(db::ToConnectParams(TestSettings()));
    if (!conn) {
      ADD_FAILURE() << conn.error().message;
      return;
    }
    conn_ = std::move(*conn);
    if (auto locked = conn_->Command("LOCK TABLES art_show WRITE"); !locked) ADD_FAILURE() << locked.error().message;
  }
  ~TableLock() { Release(); }
  void Release() {
    if (conn_) (void)conn_->Command("UNLOCK TABLES");
    conn_.reset();
  }

 private:
  std::unique_ptr<db::Connection> conn_;
};

struct CallOutcome {
  grpc::Status status;
  ::ArtShow::ShowListRes reply;
};

std::future<CallOutcome> ShowListAsync(const std::string& address) {
  return std::async(std::launch::async, [address] {
    auto stub = ::ArtShow::ArtShow::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ::ArtShow::ShowListReq request;
    request.set_page(1);
    request.set_pagesize(5);
    CallOutcome outcome;
    outcome.status = stub->ShowList(&context, request, &outcome.reply);
    return outcome;
  });
}

// The first package of the listing, within `limit`.
grpc::Status ListOne(::ArtShow::ArtShow::Stub& stub, std::chrono::seconds limit) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  ::ArtShow::ShowListReq request;
  request.set_page(1);
  request.set_pagesize(1);
  ::ArtShow::ShowListRes reply;
  return stub.ShowList(&context, request, &reply);
}

// A consumer that follows the registry as Dubbo consumers do: it reads the
// provider nodes (here every 50ms), calls only the addresses listed there for
// its group, round robin, and drops an address as soon as its node is gone.
class RegistryConsumer {
 public:
  RegistryConsumer(const std::string& zookeeper, std::string group)
      : zk_(Inspect(zookeeper)), group_(std::move(group)) {
    Refresh();
    watcher_ = std::thread([this] {
      while (!stop_) {
        Refresh();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~RegistryConsumer() {
    stop_ = true;
    watcher_.join();
  }

  // Runs `workers` threads of back-to-back calls until Stop.
  void StartLoad(int workers) {
    for (int i = 0; i < workers; ++i) {
      load_.emplace_back([this, i] {
        for (unsigned n = static_cast<unsigned>(i); !stop_load_; ++n) CallOnce(n);
      });
    }
  }
  void StopLoad() {
    stop_load_ = true;
    for (auto& t : load_) t.join();
    load_.clear();
  }

  std::map<std::string, int> answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<std::string> addresses() {
    std::lock_guard lock(mu_);
    std::vector<std::string> list;
    for (const auto& [address, stub] : stubs_) list.push_back(address);
    return list;
  }

 private:
  void Refresh() {
    if (!zk_) return;
    auto children = zk_->Children(std::string(host::kProvidersPath));
    if (!children) return;  // keep the last list, as consumers do
    std::map<std::string, std::shared_ptr<::ArtShow::ArtShow::Stub>> next;
    std::lock_guard lock(mu_);
    for (const auto& child : *children) {
      const ProviderEntry entry = ParseProviderNode(child);
      if (entry.params.count("group") == 0 || entry.params.at("group") != group_) continue;
      auto it = stubs_.find(entry.address());
      next[entry.address()] = it != stubs_.end()
                                  ? it->second
                                  : std::shared_ptr<::ArtShow::ArtShow::Stub>(::ArtShow::ArtShow::NewStub(
                                        grpc::CreateChannel(entry.address(), grpc::InsecureChannelCredentials())));
    }
    stubs_ = std::move(next);
  }

  void CallOnce(unsigned n) {
    std::string address;
    std::shared_ptr<::ArtShow::ArtShow::Stub> stub;
    {
      std::lock_guard lock(mu_);
      if (stubs_.empty()) return;
      auto it = stubs_.begin();
      std::advance(it, n % stubs_.size());
      address = it->first;
      stub = it->second;
    }
    const grpc::Status status = ListOne(*stub, 20s);
    std::lock_guard lock(mu_);
    if (status.ok()) {
      ++answered_[address];
    } else {
      failures_.push_back(address + ": " + std::to_string(status.error_code()) + " " + status.error_message());
    }
  }

  std::unique_ptr<host::zk::Session> zk_;
  const std::string group_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<::ArtShow::ArtShow::Stub>> stubs_;
  std::map<std::string, int> answered_;
  std::vector<std::string> failures_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_load_{false};
  std::thread watcher_;
  std::vector<std::thread> load_;
};

// --- tests -------------------------------------------------------------------------

class RegistryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_address_ = TestZooKeeper();
    zk_ = Inspect(zk_address_);
    ASSERT_NE(zk_, nullptr);
  }
  ServerSetup Setup() const {
    ServerSetup setup;
    setup.zookeeper = zk_address_;
    return setup;
  }

  std::string zk_address_;
  std::unique_ptr<host::zk::Session> zk_;
};

TEST_F(RegistryProcess, AnnouncesItselfWithEveryParameterAndServesHealth) {
  ServerSetup setup = Setup();
  setup.group = "art";
  setup.version = "2.1.0";
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  RunningServer server = StartServer(setup);
  auto node = AwaitNode(*zk_, server);
  ASSERT_TRUE(node);
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  EXPECT_EQ(node->scheme, "tri");
  EXPECT_EQ(node->address(), "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(node->path, "/ArtShow.ArtShow");
  const std::vector<std::string> keys = {"anyhost", "application", "dynamic",       "group", "interface", "methods",
                                         "pid",     "release",     "serialization", "side",  "timestamp", "version"};
  EXPECT_EQ(node->param_order, keys);
  EXPECT_EQ(node->params["anyhost"], "false") << "the ip is configured";
  EXPECT_EQ(node->params["application"], "artshow-replica");
  EXPECT_EQ(node->params["dynamic"], "true");
  EXPECT_EQ(node->params["group"], "art");
  EXPECT_EQ(node->params["interface"], "ArtShow.ArtShow");
  EXPECT_EQ(node->params["methods"], host::MethodList());
  EXPECT_EQ(node->params["pid"], std::to_string(server.process->Pid()));
  EXPECT_EQ(node->params["release"], host::kRelease);
  EXPECT_EQ(node->params["serialization"], "protobuf");
  EXPECT_EQ(node->params["side"], "provider");
  const long long timestamp = std::stoll(node->params["timestamp"]);
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  EXPECT_EQ(node->params["version"], "2.1.0");

  const std::string path = std::string(host::kProvidersPath) + "/" + node->node;
  auto stat = zk_->Exists(path);
  ASSERT_TRUE(stat && *stat);
  EXPECT_NE((*stat)->ephemeral_owner, 0) << "the node is ephemeral";
  for (const char* parent : {"/dubbo", "/dubbo/ArtShow.ArtShow", "/dubbo/ArtShow.ArtShow/providers"}) {
    auto parent_stat = zk_->Exists(parent);
    ASSERT_TRUE(parent_stat && *parent_stat) << parent;
    EXPECT_EQ((*parent_stat)->ephemeral_owner, 0) << parent << " is persistent";
  }

  const std::string address = node->address();
  EXPECT_EQ(HealthStatus(address, ""), 1);
  EXPECT_EQ(HealthStatus(address, "ArtShow.ArtShow"), 1);
  grpc::Status unknown;
  EXPECT_EQ(HealthStatus(address, "Other.Service", &unknown), -1);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(RegistryProcess, NodeDiesWithTheProcessAfterTheSessionTimeout) {
  ServerSetup setup = Setup();
  setup.session = "1s";
  RunningServer server = StartServer(setup);
  ASSERT_TRUE(AwaitNode(*zk_, server));
  server.process->Signal(SIGKILL);
  EXPECT_EQ(server.process->Wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ProvidersOf(*zk_, server.process->Pid()).empty(); }, 20s))
      << "the ephemeral node outlived its session";
}

TEST_F(RegistryProcess, UnusableRegistryAtStartUpIsALoadFailure) {
  struct Case {
    const char* label;
    std::string protocol, address, timeout, reason;
    std::chrono::milliseconds at_most;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const Case cases[] = {
      {"nobody listens", "zookeeper", closed, "700ms",
       "registry zk: ZooKeeper " + closed + ": not reachable within 700ms", 15s},
      {"not ZooKeeper", "nacos", zk_address_, "1s", "registry zk: protocol \"nacos\" is not supported", 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerSetup setup;
    setup.zookeeper = c.address;
    setup.registry_protocol = c.protocol;
    setup.registry_timeout = c.timeout;
    RunningServer server = StartServer(setup);
    EXPECT_EQ(server.process->Wait(c.at_most), 2);
    EXPECT_THAT(server.process->Stderr(), HasSubstr(c.reason));
  }
}

// SIGTERM with a call in progress: the node goes while the port still
// accepts calls, the port closes after consumer-update-wait-time, the call
// in progress still gets its reply, a second SIGTERM changes nothing, and the
// exit status is 0.
TEST_F(RegistryProcess, SigtermLeavesTheRegistryThenDrainsTheCallInProgress) {
  ServerSetup setup = Setup();
  setup.consumer_update_wait = "1500ms";
  setup.step_timeout = "10s";
  RunningServer server = StartServer(setup);
  auto node = AwaitNode(*zk_, server);
  ASSERT_TRUE(node);
  const std::string address = node->address();

  TableLock lock;
  auto call = ShowListAsync(address);
  ASSERT_EQ(call.wait_for(500ms), std::future_status::timeout) << "the call waits for the table lock";

  const auto signalled = Clock::now();
  server.process->Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  server.process->Signal(SIGTERM);

  std::optional<Clock::time_point> node_gone, port_closed;
  int health_while_leaving = 0;
  WaitUntil(
      [&] {
        if (!node_gone && ProvidersOf(*zk_, server.process->Pid()).empty()) {
          node_gone = Clock::now();
          health_while_leaving = HealthStatus(address, "ArtShow.ArtShow");
        }
        if (!PortAccepts(server.port)) port_closed = Clock::now();
        return port_closed.has_value();
      },
      30s);
  ASSERT_TRUE(node_gone) << server.process->Stderr();
  ASSERT_TRUE(port_closed) << server.process->Stderr();
  EXPECT_LT(*node_gone, *port_closed);
  EXPECT_GE(*port_closed - signalled, 1500ms) << "calls are taken for consumer-update-wait-time";
  EXPECT_EQ(health_while_leaving, 2) << "NOT_SERVING from the start of the shutdown";

  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << "the drain waits for the call";
  EXPECT_TRUE(server.process->Running());
  lock.Release();
  const CallOutcome outcome = call.get();
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_code() << " " << outcome.status.error_message();
  EXPECT_EQ(server.process->Wait(20s), 0) << server.process->Stderr();
}

// Two replicas behind ZooKeeper, a consumer that follows the registry and
// calls both under load, and one replica stopped with SIGTERM meanwhile: no
// call fails, the stopped replica exits with 0 and the other takes over.
TEST_F(RegistryProcess, ConsumerFollowingTheRegistryLosesNoCallWhenAReplicaStops) {
  ServerSetup setup = Setup();
  setup.group = "replicas-" + std::to_string(::getpid());
  setup.consumer_update_wait = "1s";
  setup.step_timeout = "5s";
  RunningServer first = StartServer(setup);
  RunningServer second = StartServer(setup);
  auto first_node = AwaitNode(*zk_, first);
  auto second_node = AwaitNode(*zk_, second);
  ASSERT_TRUE(first_node && second_node);

  RegistryConsumer consumer(zk_address_, setup.group);
  ASSERT_TRUE(WaitUntil([&] { return consumer.addresses().size() >= 2; }, 10s));
  consumer.StartLoad(6);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto answered = consumer.answered();
        return answered[first_node->address()] >= 10 && answered[second_node->address()] >= 10;
      },
      30s))
      << "both replicas are reached through the registry";

  first.process->Signal(SIGTERM);
  const auto exit_status = first.process->Wait(30s);
  const int second_before = consumer.answered()[second_node->address()];
  ASSERT_TRUE(WaitUntil([&] { return consumer.answered()[second_node->address()] >= second_before + 10; }, 20s));
  consumer.StopLoad();

  EXPECT_EQ(exit_status, 0) << first.process->Stderr();
  const auto failures = consumer.failures();
  EXPECT_EQ(failures.size(), 0u) << "first failure: " << (failures.empty() ? "" : failures.front());
  EXPECT_TRUE(second.process->Running());
  second.process->Signal(SIGTERM);
  EXPECT_EQ(second.process->Wait(30s), 0);
}

// ZooKeeper restarted under a running server, with its data kept (the
// session survives) or lost (the session is gone, so is the node): either
// way the node is there again and outlives the session timeout.
TEST(RegistryRestart, NodeComesBackAfterZooKeeperRestarts) {
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "data lost" : "data kept");
    ZooKeeperServer zookeeper(TempDir("zk-restart"));
    ASSERT_TRUE(zookeeper.Start());
    ServerSetup setup;
    setup.zookeeper = zookeeper.address();
    setup.registry_timeout = "2s";
    setup.session = "1s";
    RunningServer server = StartServer(setup);
    {
      auto zk = Inspect(zookeeper.address());
      ASSERT_NE(zk, nullptr);
      ASSERT_TRUE(AwaitNode(*zk, server));
    }

    zookeeper.Stop();
    if (wipe) zookeeper.Wipe();
    ASSERT_TRUE(zookeeper.Start());
    auto zk = Inspect(zookeeper.address());
    ASSERT_NE(zk, nullptr);
    ASSERT_TRUE(AwaitNode(*zk, server, 30s));
    std::this_thread::sleep_for(3s);  // three session timeouts: a stale node would be gone
    auto entries = ProvidersOf(*zk, server.process->Pid());
    ASSERT_EQ(entries.size(), 1u);
    auto stat = zk->Exists(std::string(host::kProvidersPath) + "/" + entries.front().node);
    ASSERT_TRUE(stat && *stat);
    EXPECT_NE((*stat)->ephemeral_owner, 0);

    server.process->Signal(SIGTERM);
    EXPECT_EQ(server.process->Wait(30s), 0) << server.process->Stderr();
    EXPECT_TRUE(ProvidersOf(*zk, server.process->Pid()).empty());
  }
}

// The shutdown would serve on for a minute, but the watchdog ends the process
// at `timeout`, with a status that tells the supervisor it was not clean.
TEST_F(RegistryProcess, WatchdogEndsAShutdownThatTakesTooLong) {
  ServerSetup setup = Setup();
  setup.consumer_update_wait = "1m";
  setup.shutdown_timeout = "1500ms";
  RunningServer server = StartServer(setup);
  ASSERT_TRUE(AwaitNode(*zk_, server));
  const auto signalled = Clock::now();
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->Wait(20s), host::kWatchdogExitStatus);
  EXPECT_GE(Clock::now() - signalled, 1500ms);
  EXPECT_THAT(server.process->Stderr(), HasSubstr("did not end in time"));
}

// The token reaches the registry, where consumers read it, and nothing else:
// not the log of a registration, nor the reason of one that ZooKeeper
// refuses, nor the metrics.
TEST_F(RegistryProcess, TheProviderTokenReachesTheRegistryAndNoLogNorMetric) {
  ServerSetup setup = Setup();
  setup.token = "tok-" + std::to_string(::getpid()) + "-never-logged";
  setup.metrics_port = FreeLoopbackPort();
  RunningServer server = StartServer(setup);
  auto node = AwaitNode(*zk_, server);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->params["token"], setup.token);
  const std::string metrics = HttpGet(setup.metrics_port, "/metrics");
  EXPECT_THAT(metrics, HasSubstr("dubbo_provider_requests_total"));
  EXPECT_THAT(metrics, Not(HasSubstr(setup.token)));
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->Wait(30s), 0);
  const std::string logged = server.process->Stdout() + server.process->Stderr();
  EXPECT_THAT(logged, HasSubstr("token=MASKED"));
  EXPECT_THAT(logged, Not(HasSubstr(setup.token)));

  // A ZooKeeper whose providers node belongs to another identity refuses the
  // node: the reason names the node, with the token masked.
  ZooKeeperServer refusing(TempDir("zk-refusing"));
  ASSERT_TRUE(refusing.Start());
  auto open = Inspect(refusing.address());
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(open->CreatePersistentPath("/dubbo/ArtShow.ArtShow"));
  auto owner = host::zk::Session::Connect(refusing.address(), 5s, 5s, {}, host::zk::Digest{"owner", "secret"});
  ASSERT_TRUE(owner) << owner.error().message;
  ASSERT_TRUE((*owner)->CreatePersistentPath(std::string(host::kProvidersPath)));
  setup.zookeeper = refusing.address();
  RunningServer refused = StartServer(setup);
  EXPECT_EQ(refused.process->Wait(30s), 2);
  const std::string reason = refused.process->Stdout() + refused.process->Stderr();
  EXPECT_THAT(reason, HasSubstr("cannot create " + std::string(host::kProvidersPath) + "/"));
  EXPECT_THAT(reason, HasSubstr("token%3DMASKED"));
  EXPECT_THAT(reason, Not(HasSubstr(setup.token)));
}

TEST_F(RegistryProcess, WithoutInternalSignalSigtermEndsTheProcessAtOnce) {
  ServerSetup setup = Setup();
  setup.internal_signal = false;
  setup.session = "1s";
  RunningServer server = StartServer(setup);
  ASSERT_TRUE(AwaitNode(*zk_, server));
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->Wait(10s), 128 + SIGTERM);
}

// The value of the sample written exactly as `series` in an exposition;
// -1 when absent.
double ValueOfSample(const std::string& exposition, const std::string& series) {
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

// A flood of connections on the service port of a process with few
// descriptors: the listener refuses beyond its share, so the database pool
// still opens the connections its calls need, the metrics still answer, and
// the descriptors come back once the flood is gone.
TEST(ProcessDescriptors, AFloodOfConnectionsLeavesTheProcessTheDescriptorsItNeeds) {
  ServerSetup setup;
  setup.descriptors = 512;
  setup.metrics_port = FreeLoopbackPort();
  setup.database = "    max-open: 8\n";
  RunningServer server = StartServer(setup);
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(setup.metrics_port) || !server.process->Running(); }, 60s));
  ASSERT_TRUE(server.process->Running()) << server.process->Stderr();
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  auto stub = ::ArtShow::ArtShow::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  const auto list = [&] { return ListOne(*stub, 30s); };
  ASSERT_TRUE(list().ok());
  const auto open_fds = [&] { return ValueOfSample(HttpGet(setup.metrics_port, "/metrics"), "process_open_fds"); };
  const double descriptors_before = open_fds();

  Sockets flood;
  for (int i = 0; i < 600; ++i) flood.Add(ConnectLoopback(server.port));
  ASSERT_EQ(flood.fds().size(), 600u);
  std::this_thread::sleep_for(500ms);
  // Eight calls at once, each holding a database connection of its own
  // while the table is locked.
  std::vector<std::future<grpc::Status>> calls;
  {
    TableLock lock;
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, list));
    std::this_thread::sleep_for(500ms);
  }
  for (auto& call : calls) {
    const grpc::Status status = call.get();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  const std::string metrics = HttpGet(setup.metrics_port, "/metrics");
  EXPECT_GT(ValueOfSample(metrics, "artshow_connections_refused_total{listener=\"service\"}"), 300);
  EXPECT_LT(ValueOfSample(metrics, "process_open_fds"), 512);

  flood.Close();
  // Back to where it was, but for the database connections the eight calls
  // opened, which stay idle in the pool.
  EXPECT_TRUE(WaitUntil([&] { return open_fds() <= descriptors_before + 8; }, 15s))
      << open_fds() << " descriptors, " << descriptors_before << " before the flood";
  EXPECT_EQ(HealthStatus(address, ""), 1) << "a new client is served again";
  EXPECT_THAT(server.process->Stderr(), HasSubstr("descriptors: limit 512"));
  server.process->Signal(SIGTERM);
  EXPECT_EQ(server.process->Wait(30s), 0);
}

}  // namespace
}  // namespace artshow::test
