// The service on a three-node Galera cluster (scripts/test starts it with
// scripts/lib/galera.sh and migrates it with artshow-admin): server
// processes writing through different nodes keep every name unique and
// every artist's numbers distinct, and every node then holds summaries that
// agree with its rows and counters that agree with the statements.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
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
  // On the node of `db_port`, failing over to `failover` ("host:port, ..."),
  // with `more` lines in [mysql].
  explicit NodeServer(const std::string& db_port, const std::string& failover = "", const std::string& more = "")
      : port_(FreeLoopbackPort()) {
    const auto dir = TempDir("galera-server");
    WriteFile(dir / "conf/conf.ini", IniFor(NodeSettings(db_port)) +
                                         (failover.empty() ? "" : "DbFailoverHosts = " + failover + "\n") + more);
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
  // What the server wrote on standard error: its failed calls with their causes.
  std::string Log() const { return process_->Stderr(); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// One package of `name` and `artist` created through `server` within 10 s;
// its UID into `uid` when given.
grpc::Status CreatePackage(NodeServer& server, const std::string& name, const std::string& artist,
                           std::string* uid = nullptr) {
  ::ArtShow::SaveShowReq req;
  req.set_showname(name);
  req.set_createtime("2024-03-01");
  req.set_showseq("T");
  req.set_artistuid(artist);
  ::ArtShow::SaveShowRes res;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  const grpc::Status status = server.stub().CreateShow(&context, req, &res);
  if (uid != nullptr) *uid = res.showuid();
  return status;
}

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
// artists, spread over `servers` in turn.
CreationLoad CreateConcurrently(const std::vector<NodeServer*>& servers, const std::string& prefix = "galera-") {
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
        req.set_showname(prefix + std::to_string(i % kNames));
        req.set_createtime("2024-03-01");
        req.set_showseq("T");
        req.set_artistuid("artist-" + std::to_string(i % kArtists));
        req.set_price(10000);
        req.set_ruler(7);
        auto* artwork = req.add_artwork();
        artwork->set_artworkuid(prefix + "w-" + std::to_string(i));
        artwork->set_ruler(7);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        ::ArtShow::SaveShowRes res;
        const grpc::Status status = servers[static_cast<std::size_t>(i) % servers.size()]->stub().CreateShow(
            &context, req, &res);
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

// Every call created its package or found the name taken; otherwise the
// servers' last log lines tell the causes.
void ExpectEveryCallAnswered(const CreationLoad& load, const std::vector<NodeServer*>& servers) {
  std::string causes;
  if (!load.other_failures.empty()) {
    for (const NodeServer* server : servers) {
      const std::string log = server->Log();
      causes += "\n--- a server's log, its end:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
  }
  EXPECT_TRUE(load.other_failures.empty()) << load.other_failures.size() << " calls failed otherwise, first: "
                                           << load.other_failures.front() << causes;
  EXPECT_EQ(load.created, 100);
  EXPECT_EQ(load.name_taken, 900);
}

// The package listing and the counters of every status, as `server` answers
// them, against the statements run on `node` after it has applied every
// write of the cluster.
void ExpectListingsAsTheStatements(Stub& server, db::Connection& node) {
  ASSERT_TRUE(node.Command("SET SESSION wsrep_sync_wait = 1"));
  grpc::ClientContext list_context;
  list_context.set_deadline(std::chrono::system_clock::now() + 10s);
  ::ArtShow::ShowListReq list_req;
  list_req.set_pagesize(-1);
  ::ArtShow::ShowListRes list;
  ASSERT_TRUE(server.ShowList(&list_context, list_req, &list).ok());
  std::vector<std::string> listed;
  for (const auto& show : list.data()) listed.push_back(show.showuid());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> stored;
  // The package listing lists removed packages too.
  auto rows = node.Query("SELECT a.show_uid FROM art_show as a", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  for (std::size_t r = 0; r < rows->RowCount(); ++r) stored.push_back(db::ToText(rows->At(r, 0)));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(std::to_string(list.total()), Scalar(node, "SELECT count(*) FROM art_show as a"));

  for (int status : {1, 2, 3}) {
    SCOPED_TRACE("status " + std::to_string(status));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::ArtShow::ShowStatisticalInfoReq req;
    req.set_isshow(status);
    ::ArtShow::ShowStatisticalInfoRes res;
    ASSERT_TRUE(server.ShowStatisticalInfo(&context, req, &res).ok());
    const std::string is_show = std::to_string(status);
    EXPECT_EQ(std::to_string(res.data().artistnum()),
              Scalar(node, "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show = " + is_show +
                               " AND deleted_at is null"));
    EXPECT_EQ(std::to_string(res.data().packagenum()),
              Scalar(node, "SELECT count(*) FROM art_show WHERE is_show = " + is_show + " AND deleted_at is null"));
    EXPECT_EQ(std::to_string(res.data().totalnum()),
              Scalar(node, "SELECT count(*) FROM art_show WHERE deleted_at is null"));
    const auto priced_artists = [&](const std::string& statuses) {
      return Scalar(node, "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  "
                          "b.show_uid = a.show_uid WHERE a.is_show " + statuses + " and a.deleted_at is null");
    };
    EXPECT_EQ(std::to_string(res.data().notshownum()), priced_artists("in (1,2)"));
    EXPECT_EQ(std::to_string(res.data().showhisnum()), priced_artists("= 3"));
  }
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
  NodeServer first(single.DbPort), second(single.DbPort), third(single.DbPort);
  ASSERT_TRUE(first.Serving());
  ASSERT_TRUE(second.Serving());
  ASSERT_TRUE(third.Serving());
  const CreationLoad load = CreateConcurrently({&first, &second, &third});
  Report("through three servers on one database server", load);
  ExpectEveryCallAnswered(load, {&first, &second, &third});
}

TEST_F(GaleraCluster, ConcurrentCreationsThroughThreeNodesKeepNamesUniqueAndNumbersDistinct) {
  NodeServer first(ports_[0]), second(ports_[1]), third(ports_[2]);
  ASSERT_TRUE(first.Serving());
  ASSERT_TRUE(second.Serving());
  ASSERT_TRUE(third.Serving());
  std::int64_t conflicts = 0;
  for (auto& node : nodes_) conflicts -= StatusCounter(*node, "wsrep_local_cert_failures");
  const CreationLoad load = CreateConcurrently({&first, &second, &third});
  for (auto& node : nodes_) conflicts += StatusCounter(*node, "wsrep_local_cert_failures");
  Report("through three servers on three nodes of the cluster", load);
  std::cout << "[ FIGURES  ] certification conflicts " << conflicts << " (" << static_cast<double>(conflicts) / 1000
            << " per creation)\n";
  ExpectEveryCallAnswered(load, {&first, &second, &third});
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
  // Moves between statuses by SQL on two other nodes (the triggers keep the
  // summaries whoever writes), then every node's listing and counters, each
  // through a server of its own, against the statements run on that node.
  ASSERT_TRUE(nodes_[1]->Command("UPDATE art_show SET is_show = 2 WHERE show_name LIKE 'galera-1%'"));
  ASSERT_TRUE(nodes_[2]->Command("UPDATE art_show SET is_show = 3 WHERE show_name LIKE 'galera-2%'"));
  ASSERT_TRUE(nodes_[2]->Command("UPDATE art_show SET deleted_at = NOW() WHERE show_name LIKE 'galera-3%'"));
  NodeServer* servers[] = {&first, &second, &third};
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    SCOPED_TRACE("node " + std::to_string(n + 1));
    ExpectListingsAsTheStatements(servers[n]->stub(), *nodes_[n]);
    auto check = RunAdminOn(NodeSettings(ports_[n]), {"check-counters"});
    EXPECT_EQ(check.out, "no difference\n") << check.err;
  }
}

// The summaries rebuilt again and again on one node while two others take
// creations: each rebuild commits, or is rolled back whole when it meets a
// write of another node (reported as a deadlock), and afterwards every
// node's summaries agree with its rows. (A rebuild rewrites every summary
// row, so each one costs the creations in flight a rerun: they come every
// 200 ms here, not back to back.)
TEST_F(GaleraCluster, RebuildsOnOneNodeWhileOthersWriteLeaveEveryNodeClean) {
  NodeServer second(ports_[1]), third(ports_[2]);
  ASSERT_TRUE(second.Serving());
  ASSERT_TRUE(third.Serving());
  std::atomic<bool> done{false};
  CreationLoad load;
  std::thread writers([&] {
    load = CreateConcurrently({&second, &third}, "rebuild-");
    done = true;
  });
  int rebuilt = 0, rolled_back = 0;
  std::vector<std::string> other_failures;
  while (!done) {
    Status s = nodes_[0]->Command("CALL summary_rebuild()");
    if (s) {
      ++rebuilt;
    } else if (s.error().db_errno == 1213) {
      ++rolled_back;
    } else {
      other_failures.push_back(s.error().message);
    }
    std::this_thread::sleep_for(200ms);
  }
  writers.join();
  std::cout << "[ FIGURES  ] rebuilds under writes of other nodes: " << rebuilt << " committed, " << rolled_back
            << " rolled back by a conflict\n";
  EXPECT_TRUE(other_failures.empty()) << other_failures.front();
  EXPECT_GT(rebuilt, 0);
  ExpectEveryCallAnswered(load, {&second, &third});
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    SCOPED_TRACE("node " + std::to_string(n + 1));
    ASSERT_TRUE(nodes_[n]->Command("SET SESSION wsrep_sync_wait = 1"));
    (void)Scalar(*nodes_[n], "SELECT COUNT(*) FROM art_show");
    auto check = RunAdminOn(NodeSettings(ports_[n]), {"check-counters"});
    EXPECT_EQ(check.out, "no difference\n") << check.err;
  }
}

// With DbWsrepSyncWait = 1 a caller reads what it has just written through
// another server on another node; without it, the figures show how often
// such a read comes too early.
TEST_F(GaleraCluster, ACallerReadsItsOwnWriteThroughAnotherNode) {
  NodeServer writer(ports_[0]), reader(ports_[1], "", "DbWsrepSyncWait = 1\n"), unsynced(ports_[2]);
  ASSERT_TRUE(writer.Serving());
  ASSERT_TRUE(reader.Serving());
  ASSERT_TRUE(unsynced.Serving());
  const auto found = [](NodeServer& server, const std::string& uid) {
    ::ArtShow::ShowDetailReq req;
    req.add_showuid(uid);
    ::ArtShow::ShowDetailRes res;
    grpc::ClientContext context;
    const grpc::Status status = server.stub().ShowDetail(&context, req, &res);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return res.data_size() == 1;
  };
  int missing = 0, missing_unsynced = 0;
  for (int i = 0; i < 200; ++i) {
    std::string uid;
    const grpc::Status status =
        CreatePackage(writer, "own-write-" + std::to_string(i), "artist-" + std::to_string(i % 5), &uid);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The unsynced read first, so that it does not profit from the wait of
    // the other.
    if (!found(unsynced, uid)) ++missing_unsynced;
    if (!found(reader, uid)) ++missing;
  }
  std::cout << "[ FIGURES  ] own creations missed by a read through another node: " << missing
            << " of 200 with DbWsrepSyncWait = 1, " << missing_unsynced << " of 200 without\n";
  EXPECT_EQ(missing, 0) << "reads through the other node missed the caller's own creation";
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

// Sets wsrep_provider_options of node 2 (as root, through its socket).
void SetNode2ProviderOption(const std::string& option) {
  Galera("set_option() { galera_sql \"$1\" \"$2\" -e \"SET GLOBAL wsrep_provider_options = '" + option +
         "'\"; }; set_option");
}

// A node cut off from the others (outside the primary component, refusing
// statements) is left for another within 5 s, as a dead one is.
TEST_F(GaleraCluster, ANodeCutOffFromTheClusterIsLeftForAnother) {
  if (Env("ARTSHOW_TEST_GALERA_DIR").empty()) GTEST_SKIP() << "no ARTSHOW_TEST_GALERA_DIR";
  NodeServer server(ports_[1], "127.0.0.1:" + ports_[0] + ", 127.0.0.1:" + ports_[2]);
  ASSERT_TRUE(server.Serving());
  using Clock = std::chrono::steady_clock;
  const auto create = [&](int i) {
    return CreatePackage(server, "cut-off-" + std::to_string(i), "artist-" + std::to_string(i % 7));
  };
  const grpc::Status first = create(0);
  ASSERT_TRUE(first.ok()) << first.error_message();
  ASSERT_NO_FATAL_FAILURE(SetNode2ProviderOption("gmcast.isolate=1"));
  const auto cut = Clock::now();
  Clock::time_point last_failure = cut;
  int failures = 0;
  for (int i = 1; Clock::now() - cut < 10s; ++i) {
    if (!create(i).ok()) {
      ++failures;
      last_failure = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NO_FATAL_FAILURE(SetNode2ProviderOption("gmcast.isolate=0"));
  ASSERT_NO_FATAL_FAILURE(Galera("galera_wait"));
  std::cout << "[ FIGURES  ] node cut off: " << failures << " failed calls, the last "
            << std::chrono::duration_cast<std::chrono::milliseconds>(last_failure - cut).count()
            << " ms after the cut\n";
  EXPECT_LT(last_failure - cut, 5s) << "calls still failed more than 5 s after the node was cut off";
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
        grpc::Status status;
        if (c % 2 == 0) {
          const int i = next++;
          std::string uid;
          status = CreatePackage(server, "failover-" + std::to_string(i), "artist-" + std::to_string(i % 7), &uid);
          if (status.ok()) {
            std::lock_guard lock(mu);
            acknowledged.push_back(uid);
          }
        } else {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + 10s);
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

  // No failed call at all: recovered at once.
  const auto recovered = last_failure.load() == 0 ? Clock::duration::zero()
                                                  : Clock::time_point(Clock::duration(last_failure.load())) - killed;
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
