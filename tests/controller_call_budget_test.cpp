// Through the RPC: a call's budget ends its waits on the database, writers of
// several packages take them in one order, and a request that names one
// stored artwork twice, or an artwork of another package, cannot skew the
// stored prices.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dao/transaction.h"
#include "rpc_show_fixture.h"

namespace artshow::test::show_rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The counter covers the whole database server, so tests compare it before and after, and
// deadlocks caused by other work on that server count as well. A missing row gives -1.
std::int64_t Deadlocks() {
  auto rows = SharedTestPool().Query("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'", {});
  EXPECT_TRUE(rows.has_value());
  // Each row is a pair of variable name and value, so the number is in column 1.
  return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 1)) : -1;
}

class CallBudgetRpc : public ShowRpcTest {
 protected:
  // A package with two artworks (rulers 2 and 3); their ArtworkPriceUIDs.
  std::pair<std::string, std::vector<std::string>> PackageWithArtworks(const std::string& name) {
    auto req = NewShow(name);
    AddArtwork(req, name + "-a", 2);
    AddArtwork(req, name + "-b", 3);
    const std::string uid = Create(req);
    std::vector<std::string> artworks;
    // The request that creates the package only names the artworks. Their UIDs are read back from
    // the table, in the order Artworks() gives them.
    for (const auto& a : Artworks(uid)) artworks.push_back(a.ArtworkPriceUID);
    return {uid, artworks};
  }
  // An update that lists stored artworks by UID alone. The ruler 5 is the sum of the rulers 2 and
  // 3 that PackageWithArtworks gives its two artworks. The name "priced" serves as a marker: tests
  // read it back to see whether the update was written.
  static ::ArtShow::SaveShowReq PricedUpdate(const std::string& show_uid, const std::vector<std::string>& listed) {
    ::ArtShow::SaveShowReq req;
    req.set_showuid(show_uid);
    req.set_showname("priced");
    req.set_price(10000);
    req.set_ruler(5);
    req.set_isshow(2);
    for (const auto& uid : listed) req.add_artwork()->set_artworkpriceuid(uid);
    return req;
  }
};

TEST_F(CallBudgetRpc, ARequestNamingOneStoredArtworkTwiceIsRefusedBeforeAnyWrite) {
  auto [show, artworks] = PackageWithArtworks("twice");
  const auto before = Artworks(show);

  // The repeated UID is first and third in the list, with another one between them, so a check
  // that only compares neighbours would miss it.
  auto update = Call(&Stub::UpdateShow, PricedUpdate(show, {artworks[0], artworks[1], artworks[0]}));
  EXPECT_EQ(update.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(update.status.error_message(),
            "SaveShowReq.Artwork names ArtworkPriceUID \"" + artworks[0] + "\" more than once");

  ::ArtShow::UpdateArtworkRewardReq rewards;
  // Here the repeated entries are adjacent and carry equal rewards: repeating the same value is
  // refused just as well.
  for (const auto& uid : {artworks[1], artworks[1]}) {
    auto* e = rewards.add_data();
    e->set_artworkpriceuid(uid);
    e->set_reward("10");
  }
  auto rewarded = Call(&Stub::UpdateArtworkReward, rewards);
  EXPECT_EQ(rewarded.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(rewarded.status.error_message(),
            "UpdateArtworkRewardReq.data names ArtworkPriceUID \"" + artworks[1] + "\" more than once");

  // The old name shows that the refusal came before the package row was written, and the loop
  // below shows the same for the prices and rewards of its artworks.
  EXPECT_EQ(Package(show)->ShowName, "twice");
  EXPECT_EQ(Package(show)->Reward, 0);
  const auto after = Artworks(show);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Price, before[i].Price);
    EXPECT_EQ(after[i].Reward, before[i].Reward);
  }
}

TEST_F(CallBudgetRpc, UpdateShowLeavesTheArtworkOfAnotherPackageAsItIs) {
  auto [mine, my_artworks] = PackageWithArtworks("mine");
  auto [theirs, their_artworks] = PackageWithArtworks("theirs");
  // Gives the other package prices that come from an update of its own, so that the later
  // comparison has settled values to hold against.
  ASSERT_TRUE(Call(&Stub::UpdateShow, PricedUpdate(theirs, their_artworks)).status.ok());
  const auto their_before = Artworks(theirs);

  // The reference run: the same update with only the package's own artwork in the list. Its result
  // is what the mixed list has to reproduce.
  ASSERT_TRUE(Call(&Stub::UpdateShow, PricedUpdate(mine, {my_artworks[0]})).status.ok());
  const auto mine_alone = *Artwork(my_artworks[0]);

  // The call is expected to succeed. An entry that belongs to another package is passed over, not
  // answered with an error.
  auto r = Call(&Stub::UpdateShow, PricedUpdate(mine, {my_artworks[0], their_artworks[0]}));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  const auto their_after = Artworks(theirs);
  ASSERT_EQ(their_after.size(), their_before.size());
  for (std::size_t i = 0; i < their_after.size(); ++i) {
    EXPECT_EQ(their_after[i].ShowUID, theirs);
    EXPECT_EQ(their_after[i].Price, their_before[i].Price) << "re-priced by another package's update";
  }
  // The package's price is spread as if only its own artwork were listed.
  const auto mine_after = *Artwork(my_artworks[0]);
  EXPECT_EQ(mine_after.Price, mine_alone.Price);
  EXPECT_EQ(mine_after.ArtworkPrice, mine_alone.ArtworkPrice);
  EXPECT_EQ(Artworks(mine).size(), 2u) << "nothing was added to the package";
}

TEST_F(CallBudgetRpc, WritersNamingPackagesInOppositeOrdersNeverDeadlock) {
  std::vector<std::string> shows;
  for (const char* name : {"p1", "p2", "p3"}) shows.push_back(PackageWithArtworks(name).first);
  ::ArtShow::SaveApplyReq first_apply, second_apply;
  // Each UpdateApply request gets an application of its own, so the two calls do not compete for
  // one application and meet only at the packages they share.
  for (auto* req : {&first_apply, &second_apply}) {
    ::ArtShow::SaveApplyReq create;
    create.set_applicant("applicant");
    create.set_applytime("2024-03-05 10:00:00");
    auto created = Call(&Stub::CreateApply, create);
    ASSERT_TRUE(created.status.ok());
    req->set_applyuid(created.res.applyuid());
  }
  auto link = [](::ArtShow::SaveApplyReq& req, const std::string& show_uid) {
    auto* rel = req.add_rel();
    rel->set_showuid(show_uid);
    rel->set_index(1);
    rel->set_address("hall");
    rel->set_showtime("2024-05-01");
  };
  for (const auto& uid : shows) link(first_apply, uid);
  // The second application lists p3, p2, p1 against p1, p2, p3 in the first. If locks were taken
  // in request order, one call could hold p1 and want p3 while the other holds p3 and wants p1.
  for (auto it = shows.rbegin(); it != shows.rend(); ++it) link(second_apply, *it);
  ::ArtShow::CancelShowReq forward, backward;
  for (const auto& uid : shows) forward.add_showuid(uid);
  for (auto it = shows.rbegin(); it != shows.rend(); ++it) backward.add_showuid(*it);

  const std::int64_t deadlocks_before = Deadlocks();
  // Whether two transactions cross depends on timing, so one round proves little. 15 rounds of
  // four concurrent calls make 60 chances.
  for (int round = 0; round < 15; ++round) {
    auto a = std::async(std::launch::async, [&] { return Call(&Stub::UpdateApply, first_apply).status; });
    auto b = std::async(std::launch::async, [&] { return Call(&Stub::UpdateApply, second_apply).status; });
    auto c = std::async(std::launch::async, [&] { return Call(&Stub::CancelShow, forward).status; });
    auto d = std::async(std::launch::async, [&] { return Call(&Stub::CancelShow, backward).status; });
    // All four calls are collected before the next round starts, so the calls of different rounds
    // do not overlap.
    for (auto* f : {&a, &b, &c, &d}) {
      const grpc::Status s = f->get();
      EXPECT_TRUE(s.ok()) << "round " << round << ": " << s.error_message();
    }
  }
  // The statuses alone could hide a deadlock that was followed by a successful retry. The
  // database's own counter would still show it.
  EXPECT_EQ(Deadlocks(), deadlocks_before) << "the database picked deadlock victims";
}

TEST_F(CallBudgetRpc, ManyConcurrentCreationsOfDifferentArtistsAllSucceed) {
  // With and without artist names: creations without one share the
  // summaries' row of the empty name.
  const std::int64_t deadlocks_before = Deadlocks();
  // The flag becomes 0 or 1 in the show names, as in crowd-0-5 and crowd-1-5, so the two passes
  // create 2 * 64 = 128 different packages, the number counted below.
  for (bool named : {false, true}) {
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < 64; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      // `named` may be captured by reference, since all futures are collected within the same
      // pass.
      calls.push_back(std::async(std::launch::async, [&, i] {
        auto req = NewShow("crowd-" + std::to_string(named) + "-" + std::to_string(i), "crowd-artist-" + std::to_string(i));
        req.set_artistname(named ? "Artist " + std::to_string(i) : "");
        AddArtwork(req, "a", 2);
        AddArtwork(req, "b", 3);
        req.set_price(1000);
        req.set_ruler(5);
        return Call(&Stub::CreateShow, req).status;
      }));
    }
    for (auto& c : calls) {
      const grpc::Status s = c.get();
      EXPECT_TRUE(s.ok()) << (named ? "named: " : "unnamed: ") << s.error_message();
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM art_show WHERE show_name LIKE 'crowd-%'"), 128);
  EXPECT_EQ(Deadlocks(), deadlocks_before) << "the database picked deadlock victims";
  // Runs only after a failure: the InnoDB report has the latest deadlock in its third column,
  // which helps to find the statements involved.
  if (Deadlocks() != deadlocks_before) {
    auto rows = SharedTestPool().Query("SHOW ENGINE INNODB STATUS", {});
    if (rows && !rows->Empty()) std::fprintf(stderr, "%s\n", rows->At(0, 2).value_or("").c_str());
  }
}

// A package row held by another transaction: what a call's budget ends.
class HeldPackage {
 public:
  explicit HeldPackage(const std::string& show_uid) {
    auto tx = dao::BeginTransaction(SharedTestPool());
    EXPECT_TRUE(tx.has_value());
    tx_ = std::move(*tx);
    // FOR UPDATE locks the package's row until the transaction ends, so a writer that needs the
    // row has to wait for this object's destructor.
    EXPECT_TRUE(tx_->Query("SELECT id FROM art_show WHERE show_uid = ? FOR UPDATE", {show_uid}).has_value());
  }
  // Only a lock was taken and nothing was written, so the rollback just lets the row go.
  ~HeldPackage() { (void)tx_->Rollback(); }

 private:
  std::unique_ptr<db::Tx> tx_;
};

TEST_F(CallBudgetRpc, ACallEndsWithItsBudgetAndWritesNothing) {
  auto [show, artworks] = PackageWithArtworks("held");
  {
    // The inner scope matters: the lock has to be gone before the same update is sent again below.
    HeldPackage held(show);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 800ms);
    ::ArtShow::SaveShowRes res;
    const auto started = Clock::now();
    const grpc::Status status = stub().UpdateShow(&context, PricedUpdate(show, artworks), &res);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The budget is 800 ms, and the remaining 500 ms are slack for a busy machine.
    EXPECT_LE(Clock::now() - started, 1300ms);
  }
  // The worker let go of it too: the same update runs now.
  auto r = Call(&Stub::UpdateShow, PricedUpdate(show, artworks));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(Package(show)->ShowName, "priced");
}

TEST_F(CallBudgetRpc, ACallWithoutADeadlineGetsTheProviderTimeout) {
  auto [show, artworks] = PackageWithArtworks("no-deadline");
  // Declared before the server, so it is destroyed after it. The server is started with a
  // reference to it.
  controller::ArtShowProvider provider(SharedTestPool(), TestConsole());
  host::FrameworkConfig config = TestFrameworkConfig(4);
  // The timeout is part of the server's configuration, so this test starts a server of its own
  // instead of changing the shared one.
  config.provider_timeout = 700ms;
  host::Server server;
  ASSERT_TRUE(server.Start(config, provider));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials());
  auto client = ::ArtShow::ArtShow::NewStub(channel);

  HeldPackage held(show);
  grpc::ClientContext context;  // no deadline
  ::ArtShow::SaveShowRes res;
  const auto started = Clock::now();
  const grpc::Status status = client->UpdateShow(&context, PricedUpdate(show, artworks), &res);
  const auto took = Clock::now() - started;
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  // The lower bound shows that the call waited for about the 700 ms of the timeout and did not
  // fail at once for another reason. The upper bound shows that the timeout really ended the wait.
  EXPECT_GE(took, 650ms);
  EXPECT_LE(took, 1200ms);
  // The package still has the name it was created with, so the update that ran out of time left no
  // trace.
  EXPECT_EQ(Package(show)->ShowName, "no-deadline");
  server.Shutdown();
}

}  // namespace
}  // namespace artshow::test::show_rpc
