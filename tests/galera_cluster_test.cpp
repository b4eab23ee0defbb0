// The service on a three-node Galera cluster (scripts/test starts it with
// scripts/lib/galera.sh and migrates it with artshow-admin): two server
// processes writing through different nodes keep every name unique and
// every artist's numbers distinct, and every node then holds summaries that
// agree with its rows and counters that agree with the statements.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pb/artshow.grpc.pb.h"
#include "support/admin.h"
#include "support/db.h"
#include "support/process.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using Stub = ::ArtShow::ArtShow::Stub;

constexpr const char* kNameExists = "画展包名已存在";

// The cluster's SQL ports, from ARTSHOW_TEST_GALERA_PORTS ("3341,3342,3343").
std::vector<std::string> NodePorts() {
  std::vector<std::string> ports;
  std::stringstream list(Env("ARTSHOW_TEST_GALERA_PORTS"));
  for (std::string port; std::getline(list, port, ',');) ports.push_back(port);
  return ports;
}

db::Settings NodeSettings(const std::string& port) {
  db::Settings s = TestSettings();
  s.DbPort = port;
  return s;
}

std::unique_ptr<db::Connection> OpenNode(const std::string& port) {
  auto conn = db::Connection::Open(db::ToConnectParams(NodeSettings(port)));
  EXPECT_TRUE(conn.has_value()) << port << ": " << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

std::string Scalar(db::Connection& conn, const std::string& sql) {
  auto rows = conn.Query(sql, {});
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message);
  return rows && !rows->Empty() ? db::ToText(rows->At(0, 0)) : "";
}

std::int64_t StatusCounter(db::Connection& conn, const std::string& name) {
  auto rows = conn.Query("SHOW GLOBAL STATUS LIKE '" + name + "'", {});
  return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 1)) : 0;
}

// An artshow-server on one node.
class NodeServer {
 public:
  // On the node of `db_port`, failing over to `failover` ("host:port, ...").
  explicit NodeServer(const std::string& db_port, const std::string& failover = "") : port_(FreeLoopbackPort()) {
    const auto dir = TempDir("galera-server");
    WriteFile(dir / "conf/conf.ini",
              IniFor(NodeSettings(db_port)) + (failover.empty() ? "" : "DbFailoverHosts = " + failover + "\n"));
    WriteFile(dir / "conf/dubbo.yaml",
              "dubbo:\n  application:\n    name: artshow-galera\n  protocols:\n    triple:\n      name: tri\n"
              "      ip: 127.0.0.1\n      port: " +
                  std::to_string(port_) +
                  "\n  provider:\n    services:\n      ArtShowProvider:\n        interface: ArtShow.ArtShow\n"
              "  limits:\n    transaction-retries: 10\n");
    process_ = std::make_unique<Process>(BuildDir() / "artshow-server", std::vector<std::string>{}, dir,
                                         std::map<std::string, std::optional<std::string>>{{"ARTSHOW_MODE", "release"}});
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = ::ArtShow::ArtShow::NewStub(channel_);
  }

  // Waits until it answers.
  bool Serving() {
    for (int attempt = 0; attempt < 200 && process_->Running(); ++attempt) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 2s);
      ::ArtShow::ShowListReq req;
      ::ArtShow::ShowListRes res;
      if (stub_->ShowList(&context, req, &res).error_code() != grpc::StatusCode::UNAVAILABLE) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the server on port " << port_ << " never served:\n" << process_->Stderr();
    return false;
  }
  Stub& stub() { return *stub_; }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

class GaleraCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = NodePorts();
    if (ports_.size() != 3) GTEST_SKIP() << "no Galera cluster (ARTSHOW_TEST_GALERA_PORTS)";
    for (const auto& port : ports_) {
      nodes_.push_back(OpenNode(port));
      ASSERT_TRUE(nodes_.back());
    }
    for (const char* table : {"art_show", "artwork_price", "show_apply", "show_rel", "creation_claim"}) {
      ASSERT_TRUE(nodes_[0]->Command(std::string("DELETE FROM ") + table));
    }
  }

  std::vector<std::string> ports_;
  std::vector<std::unique_ptr<db::Connection>> nodes_;
};

struct CreationLoad {
  int created = 0, name_taken = 0;
  std::vector<std::string> other_failures;
  double seconds = 0;
};

// 1,000 concurrent creations over 100 names (ten tries each) and 20
// artists, alternating between two servers.
CreationLoad CreateConcurrently(NodeServer& first, NodeServer& second) {
  constexpr int kCalls = 1000, kNames = 100, kArtists = 20, kCallers = 32;
  std::atomic<int> next{0}, created{0}, name_taken{0};
  std::mutex mu;
  CreationLoad load;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kCalls;) {
        ::ArtShow::SaveShowReq req;
        req.set_showname("galera-" + std::to_string(i % kNames));
        req.set_createtime("2024-03-01");
        req.set_showseq("T");
        req.set_artistuid("artist-" + std::to_string(i % kArtists));
        req.set_price(10000);
        req.set_ruler(7);
        auto* artwork = req.add_artwork();
        artwork->set_artworkuid("w-" + std::to_string(i));
        artwork->set_ruler(7);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        ::ArtShow::SaveShowRes res;
        const grpc::Status status = (i % 2 == 0 ? first : second).stub().CreateShow(&context, req, &res);
        if (status.ok()) {
          ++created;
        } else if (status.error_message() == kNameExists) {
          ++name_taken;
        } else {
          std::lock_guard lock(mu);
          load.other_failures.push_back(std::to_string(status.error_code()) + " " + status.error_message());
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  load.created = created;
  load.name_taken = name_taken;
  return load;
}

void Report(const std::string& where, const CreationLoad& load) {
  std::cout << "[ FIGURES  ] 1000 creations " << where << " in " << load.seconds << " s (" << 1000 / load.seconds
            << " calls/s)\n";
}

void ExpectEveryCallAnswered(const CreationLoad& load) {
  EXPECT_TRUE(load.other_failures.empty()) << load.other_failures.size() << " calls failed otherwise, first: "
                                           << load.other_failures.front();
  EXPECT_EQ(load.created, 100);
  EXPECT_EQ(load.name_taken, 900);
}

// The same load on the single test server, for the figures beside the
// cluster's.
TEST_F(GaleraCluster, TheSameCreationsOnOneServerForComparison) {
  const db::Settings single = TestSettings();
  auto conn = db::Connection::Open(db::ToConnectParams(single));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  for (const char* table : {"art_show", "artwork_price", "show_apply", "show_rel", "creation_claim"}) {
    ASSERT_TRUE((*conn)->Command(std::string("DELETE FROM ") + table));
  }
  NodeServer first(single.DbPort), second(single.DbPort);
  ASSERT_TRUE(first.Serving());
  ASSERT_TRUE(second.Serving());
  const CreationLoad load = CreateConcurrently(first, second);
  Report("through two servers on one database server", load);
  ExpectEveryCallAnswered(load);
}

TEST_F(GaleraCluster, ConcurrentCreationsThroughTwoNodesKeepNamesUniqueAndNumbersDistinct) {
  NodeServer first(ports_[0]), second(ports_[1]);
  ASSERT_TRUE(first.Serving());
  ASSERT_TRUE(second.Serving());
  std::int64_t conflicts = 0;
  for (auto& node : nodes_) conflicts -= StatusCounter(*node, "wsrep_local_cert_failures");
  const CreationLoad load = CreateConcurrently(first, second);
  for (auto& node : nodes_) conflicts += StatusCounter(*node, "wsrep_local_cert_failures");
  Report("through two nodes of the cluster", load);
  std::cout << "[ FIGURES  ] certification conflicts " << conflicts << " (" << static_cast<double>(conflicts) / 1000
            << " per creation)\n";
  ExpectEveryCallAnswered(load);
  constexpr int kNames = 100;

  // Every node, once the cluster has applied everything (wsrep_sync_wait).
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    SCOPED_TRACE("node " + std::to_string(n + 1));
    db::Connection& node = *nodes_[n];
    ASSERT_TRUE(node.Command("SET SESSION wsrep_sync_wait = 1"));
    EXPECT_EQ(Scalar(node, "SELECT COUNT(DISTINCT show_name) FROM art_show WHERE deleted_at IS NULL"),
              std::to_string(kNames));
    EXPECT_EQ(Scalar(node, "SELECT COUNT(*) FROM art_show WHERE deleted_at IS NULL"), std::to_string(kNames))
        << "a name with two live packages";
    EXPECT_EQ(Scalar(node, "SELECT COUNT(*) FROM (SELECT 1 FROM art_show GROUP BY artist_uid, show_seq"
                           " HAVING COUNT(*) > 1) AS twice"),
              "0")
        << "an artist's number used twice";
    EXPECT_EQ(Scalar(node, "SELECT COUNT(*) FROM artwork_price"), std::to_string(kNames));
    auto check = RunAdminOn(NodeSettings(ports_[n]), {"check-counters"});
    EXPECT_EQ(check.out, "no difference\n") << check.err;
  }
  // The counters as the listings' statements count them, through each server.
  for (NodeServer* server : {&first, &second}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::ArtShow::ShowStatisticalInfoReq req;
    req.set_isshow(1);
    ::ArtShow::ShowStatisticalInfoRes res;
    ASSERT_TRUE(server->stub().ShowStatisticalInfo(&context, req, &res).ok());
    db::Connection& node = *nodes_[server == &first ? 0 : 1];
    EXPECT_EQ(std::to_string(res.data().artistnum()),
              Scalar(node, "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show = 1 AND deleted_at is null"));
    EXPECT_EQ(std::to_string(res.data().packagenum()),
              Scalar(node, "SELECT count(*) FROM art_show WHERE is_show = 1 AND deleted_at is null"));
    EXPECT_EQ(std::to_string(res.data().notshownum()),
              Scalar(node, "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  "
                           "b.show_uid = a.show_uid WHERE a.is_show in (1,2) and a.deleted_at is null"));
  }
}

// Runs a function of scripts/lib/galera.sh on the test cluster.
void Galera(const std::string& function) {
  const auto dir = TempDir("galera-script");
  Process script("/bin/bash",
                 {"-c", ". '" + (kSourceDir / "scripts/lib/galera.sh").string() + "' && " + function + " '" +
                            Env("ARTSHOW_TEST_GALERA_DIR") + "' 2"},
                 dir);
  const auto status = script.Wait(180s);
  ASSERT_EQ(status, 0) << function << ": " << script.Stderr();
}

bool HasPackage(db::Connection& node, const std::string& uid) {
  auto rows = node.Query("SELECT COUNT(*) FROM art_show WHERE show_uid = ?", {uid});
  return rows && !rows->Empty() && db::ToInt64(rows->At(0, 0)) == 1;
}

// kill -9 of the node a server writes through, under creations and reads:
// the server goes on through another node within 5 s, and every creation
// it acknowledged is on every node, the killed one once it has rejoined.
TEST_F(GaleraCluster, ANodeKilledUnderLoadLosesNoAcknowledgedCreation) {
  if (Env("ARTSHOW_TEST_GALERA_DIR").empty()) GTEST_SKIP() << "no ARTSHOW_TEST_GALERA_DIR";
  NodeServer server(ports_[1], "127.0.0.1:" + ports_[0] + ", 127.0.0.1:" + ports_[2]);
  ASSERT_TRUE(server.Serving());
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> last_failure{0};
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      while (!stop) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::Status status;
        if (c % 2 == 0) {
          const int i = next++;
          ::ArtShow::SaveShowReq req;
          req.set_showname("failover-" + std::to_string(i));
          req.set_createtime("2024-03-01");
          req.set_showseq("T");
          req.set_artistuid("artist-" + std::to_string(i % 7));
          ::ArtShow::SaveShowRes res;
          status = server.stub().CreateShow(&context, req, &res);
          if (status.ok()) {
            std::lock_guard lock(mu);
            acknowledged.push_back(res.showuid());
          }
        } else {
          ::ArtShow::ShowListReq req;
          ::ArtShow::ShowListRes res;
          status = server.stub().ShowList(&context, req, &res);
        }
        if (!status.ok()) last_failure = Clock::now().time_since_epoch().count();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  const auto killed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Galera("galera_kill"));
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& t : callers) t.join();

  const auto recovered = Clock::time_point(Clock::duration(last_failure.load())) - killed;
  std::cout << "[ FIGURES  ] last failed call "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
            << " ms after the kill; " << acknowledged.size() << " creations acknowledged\n";
  EXPECT_LT(recovered, 5s) << "calls still failed more than 5 s after the kill";
  ASSERT_FALSE(acknowledged.empty());
  for (std::size_t n : {0u, 2u}) {
    ASSERT_TRUE(nodes_[n]->Command("SET SESSION wsrep_sync_wait = 1"));
    for (const auto& uid : acknowledged) EXPECT_TRUE(HasPackage(*nodes_[n], uid)) << uid << " on node " << n + 1;
  }
  ASSERT_NO_FATAL_FAILURE(Galera("galera_rejoin"));
  auto rejoined = OpenNode(ports_[1]);
  ASSERT_TRUE(rejoined);
  ASSERT_TRUE(rejoined->Command("SET SESSION wsrep_sync_wait = 1"));
  for (const auto& uid : acknowledged) EXPECT_TRUE(HasPackage(*rejoined, uid)) << uid << " on the rejoined node";
}

}  // namespace
}  // namespace artshow::test
