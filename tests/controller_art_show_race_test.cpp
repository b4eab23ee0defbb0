// Package writes under real concurrency: creations for one artist get
// distinct numbers (also from two server processes on one database),
// creations with one name leave one live package, and a removal never takes
// a package that is put into use while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dao/art_show.h"
#include "dao/show_rel.h"
#include "dao/transaction.h"
#include "model/art_show.h"
#include "rpc_show_fixture.h"
#include "support/process.h"

namespace artshow::test::show_rpc {
namespace {

using namespace std::chrono_literals;

// Builds the expected package number, the counter padded to three digits: 7 ends in "007" and 20
// in "020". The min keeps the unsigned subtraction from wrapping, so 1000 gets no padding and
// stays four digits long.
std::string Number(int n) {
  std::string digits = std::to_string(n);
  return "AS" + YearDigits() + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

// Runs `calls` at once, each on its own thread, released together.
template <class F>
auto AllAtOnce(int calls, F call) {
  using R = decltype(call(0));
  // The threads block on one shared future until the promise is set, so the calls start close
  // together instead of in the order their threads were created.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<R>> running;
  for (int i = 0; i < calls; ++i) {
    // `i` is copied because the loop goes on changing it. The references stay valid, since each
    // future is waited for before the function returns.
    running.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      return call(i);
    }));
  }
  go.set_value();
  std::vector<R> results;
  // Results are collected by call index, not by order of completion, so a caller can match
  // results[i] to call i. get() also rethrows an exception from the call.
  for (auto& f : running) results.push_back(f.get());
  return results;
}

class ShowRpcRaceTest : public ShowRpcTest {
 protected:
  // Reads the stored numbers of one artist in text order, removed packages included. With three
  // digits each, text order is also numeric order, so the list can be compared with
  // ExpectedNumbers directly.
  static std::vector<std::string> NumbersOf(const std::string& artist_uid) {
    auto rows = Sql("SELECT show_seq FROM art_show WHERE artist_uid = ? ORDER BY show_seq", {artist_uid});
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.RowCount(); ++i) out.push_back(db::ToText(rows.At(i, 0)));
    return out;
  }
  static std::vector<std::string> ExpectedNumbers(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(Number(i));
    return out;
  }
};

TEST_F(ShowRpcRaceTest, ConcurrentCreationsForOneArtistGetDistinctNumbers) {
  constexpr int kCalls = 20;
  auto results = AllAtOnce(kCalls, [](int i) {
    auto req = NewShow("Show " + std::to_string(i), "artist-1");
    AddArtwork(req, "a", 1);
    return Call(&Stub::CreateShow, req).status;
  });
  for (const auto& s : results) EXPECT_TRUE(s.ok()) << s.error_message();
  // Demands exactly 001 to 020: a repeated number or a gap would both fail here.
  EXPECT_THAT(NumbersOf("artist-1"), ::testing::ElementsAreArray(ExpectedNumbers(kCalls)));
}

TEST_F(ShowRpcRaceTest, ConcurrentCreationsWithOneNameLeaveOneLivePackage) {
  constexpr int kCalls = 10;
  auto results = AllAtOnce(kCalls, [](int i) {
    // Each call uses another artist, so the creations collide on the package name alone.
    auto req = NewShow("Same Name", "artist-" + std::to_string(i));
    AddArtwork(req, "a", 1);
    return Call(&Stub::CreateShow, req).status;
  });
  int created = 0;
  for (const auto& s : results) {
    if (s.ok()) {
      ++created;
    } else {
      // Losing the race must look like an ordinary duplicate name to the client, not like a
      // database error.
      ExpectFailure(s, "画展包名已存在");
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM art_show WHERE show_name = 'Same Name' AND deleted_at IS NULL"), 1);
  // Every request carried one artwork, so a refused creation that had kept its artwork would raise
  // this count above 1.
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price"), 1) << "the refused creations left no artwork";
}

// Names that the table's collation treats as equal are one name.
TEST_F(ShowRpcRaceTest, ConcurrentCreationsWithNamesEqualUnderTheCollation) {
  // The spellings differ in letter case, and one has a trailing space; all five must count as the
  // same name.
  const std::vector<std::string> spellings{"spring show", "Spring Show", "SPRING SHOW", "Spring Show ", "spring SHOW"};
  auto results = AllAtOnce(static_cast<int>(spellings.size()), [&](int i) {
    return Call(&Stub::CreateShow, NewShow(spellings[static_cast<std::size_t>(i)], "artist-1")).status;
  });
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const grpc::Status& s) { return s.ok(); }), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM art_show WHERE deleted_at IS NULL"), 1);
}

// A second server process with a pool of its own, on the same database.
class ServerProcess {
 public:
  // Both configuration files must exist before the process starts, because it is launched with
  // this directory. The database settings are those of the test's own pool, so both servers work
  // on the same tables.
  ServerProcess() : dir_(TempDir("race-server")) {
    port_ = FreeLoopbackPort();
    const db::Settings s = TestSettings();
    WriteFile(dir_ / "conf/conf.ini", "[mysql]\nDbHost = " + s.DbHost + "\nDbPort = " + s.DbPort +
                                          "\nDbUser = " + s.DbUser + "\nDbPassWord = " + s.DbPassWord +
                                          "\nDbName = " + s.DbName + "\n");
    WriteFile(dir_ / "conf/dubbo.yaml",
              "dubbo:\n  application:\n    name: artshow\n  protocols:\n    triple:\n      name: tri\n"
              "      ip: 127.0.0.1\n      port: " +
                  std::to_string(port_) +
                  "\n  provider:\n    services:\n      ArtShowProvider:\n        interface: ArtShow.ArtShow\n");
    process_ =
        std::make_unique<Process>(BuildDir() / "artshow-server", std::vector<std::string>{}, dir_,
                                  std::map<std::string, std::optional<std::string>>{{"ARTSHOW_MODE", "release"}});
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = ::ArtShow::ArtShow::NewStub(channel_);
  }
  ~ServerProcess() { std::filesystem::remove_all(dir_); }

  // Waits until the server answers a call.
  bool Ready() {
    // Up to 200 attempts with 100 ms between them give the server about 20 seconds of pauses to
    // come up, plus the time the calls themselves take. If the process has exited, waiting stops
    // at once.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (!process_->Running()) return false;
      grpc::ClientContext context;
      SetTestDeadline(context, 2s);
      ::ArtShow::ShowStatisticalInfoRes res;
      if (stub_->ShowStatisticalInfo(&context, {}, &res).ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  Stub& stub() { return *stub_; }
  std::string Output() { return process_->Stdout() + process_->Stderr(); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  // Members are destroyed in reverse order, so the stub and the channel go before the process they
  // talk to.
  std::unique_ptr<Process> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(ShowRpcRaceTest, CreationsThroughTwoServerProcessesGetDistinctNumbers) {
  ServerProcess other;
  ASSERT_TRUE(other.Ready()) << other.Output();
  constexpr int kCalls = 20;
  auto results = AllAtOnce(kCalls, [&](int i) {
    auto req = NewShow("Show " + std::to_string(i), "artist-1");
    // Even calls go to the fixture's server and odd ones to the second process, ten each. A lock
    // held inside one process could not keep these numbers apart; the database has to.
    if (i % 2 == 0) return Call(&Stub::CreateShow, req).status;
    grpc::ClientContext context;
    SetTestDeadline(context, 60s);
    ::ArtShow::SaveShowRes res;
    return other.stub().CreateShow(&context, req, &res);
  });
  for (const auto& s : results) EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_THAT(NumbersOf("artist-1"), ::testing::ElementsAreArray(ExpectedNumbers(kCalls)));
}

// --- DelShow against linking ---------------------------------------------------

// Links the package the way an application update does, in one transaction:
// the link row first, then the package status 3.
struct PendingLink {
  // Null when the transaction could not begin. AddLink and SetInUse dereference it without a
  // check, so callers test it first.
  std::unique_ptr<db::Tx> tx;

  static PendingLink Begin() {
    auto tx = dao::BeginTransaction(SharedTestPool());
    EXPECT_TRUE(tx.has_value());
    return PendingLink{tx ? std::move(*tx) : nullptr};
  }
  Status AddLink(const std::string& show_uid) {
    std::vector<model::ShowRel> rels(1);
    rels[0].ShowUID = show_uid;
    rels[0].ApplyUID = "apply-race";
    rels[0].Index = 1;
    return dao::SaveShowRels(*tx, rels);
  }
  // Status 3 marks the package as in use, which is what makes a removal refuse it.
  Status SetInUse(const std::string& show_uid) {
    return dao::UpdateArtShow(*tx, model::BuildArtShowStatusRecord(show_uid, 3));
  }
};

// The removal starts while a linking transaction is open and must wait for
// it: its outcome follows what the linking transaction did.
TEST_F(ShowRpcRaceTest, DelShowWaitsForAnOpenLinkingTransaction) {
  // Each case fixes which write the linking transaction has made when the removal starts, and how
  // that transaction ends.
  struct Case {
    const char* name;
    bool link_first;  // the link row is written before the removal starts
    bool commit;      // the linking transaction commits (else rolls back)
    bool removed;
  };
  const Case cases[] = {
      {"status set, committed", false, true, false},
      {"link then status, committed", true, true, false},
      {"status set, rolled back", false, false, true},
      {"link then status, rolled back", true, false, true},
  };
  for (const Case& c : cases) {
    // Each case creates a package with the same name "Pkg", so the one left by the previous case
    // must go first.
    TruncateAll(pool());
    auto req = NewShow("Pkg");
    AddArtwork(req, "a", 1);
    const std::string uid = Create(req);

    PendingLink link = PendingLink::Begin();
    ASSERT_TRUE(link.tx);
    if (c.link_first) {
      ASSERT_TRUE(link.AddLink(uid)) << c.name;
    } else {
      ASSERT_TRUE(link.SetInUse(uid)) << c.name;
    }

    ::ArtShow::DelShowReq del;
    del.add_showuid(uid);
    // The removal needs its own thread, because it is expected to block until this thread ends the
    // linking transaction.
    auto removal = std::async(std::launch::async, [&] { return Call(&Stub::DelShow, del).status; });
    // A timeout is the wanted result: a removal that finished within 500 ms would have decided
    // without knowing how the linking ends.
    EXPECT_EQ(removal.wait_for(500ms), std::future_status::timeout) << c.name << ": the removal waits";

    // Linking goes on while the removal waits and must not be blocked by it.
    if (c.link_first) {
      // If the removal held a lock on the package row while waiting for the link, this update and
      // the removal would wait for each other.
      EXPECT_TRUE(link.SetInUse(uid)) << c.name;
    }
    ASSERT_TRUE(c.commit ? link.tx->Commit() : link.tx->Rollback()) << c.name;

    const grpc::Status s = removal.get();
    if (c.removed) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error_message();
    } else {
      ExpectFailure(s, "存在画展包被使用,无法删除", c.name);
    }
    EXPECT_EQ(Removed(uid), c.removed) << c.name;
    // A commit leaves status 3. After a rollback the package keeps status 1 from its creation,
    // even though the removal then succeeds.
    EXPECT_EQ(Package(uid)->IsShow, c.commit ? 3 : 1) << c.name;
  }
}

// Many removals racing as many linkings: a package ends either removed and
// not in use, or in use and kept, and no call fails for another reason.
TEST_F(ShowRpcRaceTest, DelShowRacingLinkingNeverRemovesAPackageInUse) {
  constexpr int kPackages = 12;
  std::vector<std::string> uids;
  for (int i = 0; i < kPackages; ++i) uids.push_back(Create(NewShow("Pkg " + std::to_string(i))));

  auto results = AllAtOnce(2 * kPackages, [&](int i) -> std::string {
    // Two neighbouring calls share a package: calls 6 and 7 both take package 3, the even one
    // removing it and the odd one linking it.
    const std::string& uid = uids[static_cast<std::size_t>(i / 2)];
    if (i % 2 == 0) {
      ::ArtShow::DelShowReq del;
      del.add_showuid(uid);
      auto s = Call(&Stub::DelShow, del).status;
      return s.ok() ? "removed" : s.error_message();
    }
    PendingLink link = PendingLink::Begin();
    if (!link.tx) return "no transaction";
    if (auto r = link.AddLink(uid); !r) return r.error().message;
    if (auto r = link.SetInUse(uid); !r) return r.error().message;
    if (auto r = link.tx->Commit(); !r) return r.error().message;
    return "linked";
  });

  for (int p = 0; p < kPackages; ++p) {
    const std::string& uid = uids[static_cast<std::size_t>(p)];
    // Undoes the pairing above: for package 3, result 6 is the removal and result 7 the linking.
    const std::string& removal = results[static_cast<std::size_t>(2 * p)];
    const std::string& linking = results[static_cast<std::size_t>(2 * p + 1)];
    // Linking must report success in either order, also when the removal came first.
    EXPECT_EQ(linking, "linked") << uid;
    auto show = Package(uid);
    ASSERT_TRUE(show);
    if (removal == "removed") {
      EXPECT_TRUE(show->DeletedAt) << uid;
      // When the removal wins, the later status update still succeeds but must not bring the
      // removed row to status 3.
      EXPECT_LT(show->IsShow, 3) << uid << ": a removed package is never in use";
    } else {
      EXPECT_EQ(removal, "存在画展包被使用,无法删除") << uid;
      EXPECT_FALSE(show->DeletedAt) << uid;
      EXPECT_EQ(show->IsShow, 3) << uid;
    }
  }
}

}  // namespace
}  // namespace artshow::test::show_rpc
