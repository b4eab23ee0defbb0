// QueryShowStatus and ShowArtworkInfo on both paths: one server runs them on
// the workers, the other (async-reads on) on the event loop. Every request
// of the tables gets the same bytes back from both, or the same failure, and
// the event-loop path survives sessions the server has ended.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "controller/art_show_provider.h"
#include "controller/async_reads.h"
#include "dao/art_show.h"
#include "support/async_db.h"
#include "support/store.h"
#include "support/test_server.h"

namespace artshow::test {
namespace {

// What a caller can tell apart of a finished call.
struct Seen {
  int code = 0;
  std::string message;
  std::string details;
  std::string payload;
  // Being a multimap, this keeps repeated trailer keys. Two values swapped under one key make two
  // replies unequal, while the arrival order of different keys does not matter.
  std::multimap<std::string, std::string> trailers;

  // Compares all five fields, so a path that returns the right bytes but another trailer or
  // another details string still counts as different.
  bool operator==(const Seen&) const = default;
};

// Sends the payload as raw bytes, past the generated stub, so that malformed messages can be
// tested as well. The trace-id is the same in every call, so nothing derived from it can make the
// two paths differ.
Seen See(grpc::Channel& channel, std::string_view method, const std::string& payload) {
  RawReply r = CallRaw(channel, method, payload, {{"trace-id", "t-1"}});
  return {static_cast<int>(r.status.error_code()), r.status.error_message(), r.status.error_details(), r.payload,
          r.trailers};
}

// Ends every other session of the event-loop pools' account, as a server
// restart would. An account sees and may end its own sessions.
int KillAsyncSessions() {
  // A connection of its own, outside the pool under test. Every failure here is recorded as a test
  // failure and then ends in 0, which the caller's check for a positive count reports once more.
  auto admin = db::Connection::Open(AsyncTestParams(), {.statement_cache = 0});
  EXPECT_TRUE(admin.has_value()) << admin.error().message;
  if (!admin) return 0;
  // Without the CONNECTION_ID() condition the loop below could end its own session and leave the
  // remaining ones alive. The account name is written out here, so it has to stay in step with the
  // one AsyncTestParams() logs in with.
  auto ids = (*admin)->Query("SELECT id FROM information_schema.processlist WHERE user = ? AND id <> CONNECTION_ID()",
                             {"artshow_colon"});
  EXPECT_TRUE(ids.has_value()) << ids.error().message;
  if (!ids) return 0;
  for (std::size_t i = 0; i < ids->RowCount(); ++i) {
    // KILL fails for a session that has gone since the query above, and that fails the test. Call
    // this only when no other code is closing sessions of the account.
    auto killed = (*admin)->Exec("KILL CONNECTION ?", {db::ToInt64(ids->At(i, 0))});
    EXPECT_TRUE(killed.has_value()) << killed.error().message;
  }
  return static_cast<int>(ids->RowCount());
}

// Holds two servers over the same test database for the whole suite. Both are built on provider_,
// and only evented_ also gets an AsyncRoute to async_provider_ and the loop's executor, so a
// difference between two replies comes from the route taken.
class AsyncReadsTest : public DbTest {
 public:
  // Built from the inside out: the providers and the event loop exist before the servers that
  // refer to them. TearDownTestSuite takes them down in the opposite order.
  static void SetUpTestSuite() {
    SharedTestPool();
    provider_ = new controller::ArtShowProvider(SharedTestPool());
    async_ = new AsyncDb;
    async_provider_ = new controller::AsyncReadProvider(*async_->pool, controller::RequestLimits{});
    blocking_ = new TestServer(StartTestServer(*provider_, 8));
    evented_ =
        new TestServer(StartTestServer(*provider_, 8, host::AsyncRoute{async_provider_, async_->loop.Executor()}));
  }
  static void TearDownTestSuite() {
    // The servers are shut down before anything they call is deleted, so no request can still be
    // running in a provider. The null checks cover a setup that stopped halfway.
    for (TestServer* s : {blocking_, evented_}) {
      if (s != nullptr && s->server) s->server->Shutdown();
      delete s;
    }
    // This provider was given a reference to the pool inside async_, so it has to go before async_
    // does.
    delete async_provider_;
    delete async_;
    delete provider_;
  }

 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A server that did not start has no stub. The fatal assertion keeps the test body from
    // running and dereferencing its channel.
    ASSERT_NE(blocking_->stub, nullptr);
    ASSERT_NE(evented_->stub, nullptr);
  }

  // ASSERT_TRUE leaves only this helper, not its caller: after a failed INSERT, Arrange goes on
  // and the test is already marked as failed.
  static void Exec(std::string_view sql, const db::Params& params) {
    auto r = SharedTestPool().Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // Packages "p0".."p{n-1}" (status i % 4, every third removed), each with
  // two live links and one removed link for p0, and artworks for p0 and p1.
  static void Arrange(int packages) {
    // The two cycles are independent: p2 is removed with status 2, p5 is removed with status 1,
    // and p3 is live with status 3. The INSERTs for links and artworks below name p0 and p1
    // whatever the number of packages.
    for (int i = 0; i < packages; ++i) {
      const std::string uid = "p" + std::to_string(i);
      Exec(
          "INSERT INTO art_show (created_at, updated_at, deleted_at, show_uid, show_seq, show_name, artist_name, "
          "artist_uid, artwork_num, ruler, price, reward, create_time, operator, is_show) "
          "VALUES (?, ?, ?, ?, ?, ?, 'Ann', 'artist-ann', 2, 7, 1000, 0, '2024-03-01', 'op', ?)",
          {db::Now(), db::Now(), i % 3 == 2 ? db::Value(db::Now()) : db::Value(db::Null{}), uid, "seq-" + uid,
           "show " + uid, std::int64_t{i % 4}});
    }
    // rel-0 and rel-1 stay live and rel-2 is removed, hence the two status entries that the tests
    // expect for p0.
    for (int link = 0; link < 3; ++link) {
      Exec(
          "INSERT INTO show_rel (created_at, updated_at, deleted_at, show_rel_uid, show_uid, apply_uid, address, "
          "show_time) VALUES (?, ?, ?, ?, 'p0', 'apply-1', 'Hall', '2024-04-01')",
          {db::Now(), db::Now(), link == 2 ? db::Value(db::Now()) : db::Value(db::Null{}),
           "rel-" + std::to_string(link)});
    }
    std::string long_address;
    // The character takes three bytes in UTF-8, so the address is 256 * 3 = 768 bytes long.
    // BothPathsAnswerTheSameBytes checks that very size to catch a truncated cell.
    for (int i = 0; i < 256; ++i) long_address += "画";  // longer than a row buffer holds
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> artworks = {
        {"p0", "a1", "Shop", false},
        {"p0", "a2", long_address, false},
        {"p0", "a3", "Gone", true},
        {"p1", "b1", "", false}};
    for (const auto& [show, name, address, removed] : artworks) {
      Exec(
          "INSERT INTO artwork_price (created_at, updated_at, deleted_at, artwork_price_uid, show_uid, "
          "artwork_name, ruler, price, artwork_price, copyright_price, ruler_price, tfnum, reward, sale_address) "
          "VALUES (?, ?, ?, ?, ?, ?, 3, 300, 285, 15, 100, 'TF', '5', ?)",
          {db::Now(), db::Now(), removed ? db::Value(db::Now()) : db::Value(db::Null{}), "ap-" + name, show, name,
           address});
    }
  }

  static ::ArtShow::ShowStatusReq Statuses(const std::vector<std::string>& uids) {
    ::ArtShow::ShowStatusReq req;
    for (const auto& uid : uids) req.add_showuid(uid);
    return req;
  }
  static ::ArtShow::ArtworkDetailReq ArtworksOf(const std::string& uid) {
    ::ArtShow::ArtworkDetailReq req;
    req.set_showuid(uid);
    return req;
  }

  // One request, already encoded. Keeping bytes instead of a message lets the table hold payloads
  // that do not parse.
  struct Case {
    std::string name;
    std::string method;
    std::string payload;
  };
  // The undecodable payloads announce more bytes than follow: the first promises 5, but the
  // explicit size 3 cuts the literal after the single letter p. The table is rebuilt on each call
  // and holds no state between runs.
  static std::vector<Case> Cases() {
    std::vector<std::string> many;
    // With Arrange(40) this list names 37 stored packages and 5 unknown ones. After Arrange(4)
    // only p0 to p3 exist, so the same list then has 38 unknown UIDs.
    for (int i = 0; i < 37; ++i) many.push_back("p" + std::to_string(i));
    for (int i = 0; i < 5; ++i) many.push_back("unknown-" + std::to_string(i));
    // Has to stay above the list limit of a default RequestLimits{}. If that default grew past
    // 1001, both paths would simply answer, and the case would no longer cover a refusal.
    std::vector<std::string> over_limit(1001, "p0");
    return {
        {"no UIDs", "QueryShowStatus", Statuses({}).SerializeAsString()},
        {"an unknown UID", "QueryShowStatus", Statuses({"nope"}).SerializeAsString()},
        {"one linked package", "QueryShowStatus", Statuses({"p0"}).SerializeAsString()},
        {"a removed package", "QueryShowStatus", Statuses({"p2"}).SerializeAsString()},
        {"many UIDs", "QueryShowStatus", Statuses(many).SerializeAsString()},
        {"repeated UIDs", "QueryShowStatus", Statuses({"p1", "p1", "p3", "p1", "p0"}).SerializeAsString()},
        {"an empty UID", "QueryShowStatus", Statuses({""}).SerializeAsString()},
        {"over the list limit", "QueryShowStatus", Statuses(over_limit).SerializeAsString()},
        {"undecodable", "QueryShowStatus", std::string("\x0a\x05p0", 3)},
        {"invalid UTF-8", "QueryShowStatus", std::string("\x0a\x02\xff\xfe", 4)},
        {"no UID", "ShowArtworkInfo", ArtworksOf("").SerializeAsString()},
        {"an unknown package", "ShowArtworkInfo", ArtworksOf("nope").SerializeAsString()},
        {"live and removed artworks, a long cell", "ShowArtworkInfo", ArtworksOf("p0").SerializeAsString()},
        {"one artwork", "ShowArtworkInfo", ArtworksOf("p1").SerializeAsString()},
        {"undecodable", "ShowArtworkInfo", std::string("\x0a\x09p1", 3)},
    };
  }

  // Sends each case to the blocking server first and then to the event-loop one. The checks are
  // not fatal, so one run reports every case that differs, and `when` tells which state of the
  // tables it was.
  static void ExpectSameOnBothPaths(const std::string& when) {
    for (const Case& c : Cases()) {
      const Seen old_path = See(*blocking_->channel, c.method, c.payload);
      const Seen new_path = See(*evented_->channel, c.method, c.payload);
      EXPECT_EQ(new_path, old_path) << when << ": " << c.method << " with " << c.name
                                    << "; blocking path: " << old_path.code << " " << old_path.message
                                    << ", event loop: " << new_path.code << " " << new_path.message;
    }
  }

  static controller::ArtShowProvider* provider_;
  static AsyncDb* async_;
  static controller::AsyncReadProvider* async_provider_;
  static TestServer* blocking_;
  static TestServer* evented_;
};

controller::ArtShowProvider* AsyncReadsTest::provider_ = nullptr;
AsyncDb* AsyncReadsTest::async_ = nullptr;
controller::AsyncReadProvider* AsyncReadsTest::async_provider_ = nullptr;
TestServer* AsyncReadsTest::blocking_ = nullptr;
TestServer* AsyncReadsTest::evented_ = nullptr;

TEST_F(AsyncReadsTest, BothPathsAnswerTheSameBytes) {
  // 40 packages cover p0 to p36, which the case with many UIDs asks for.
  Arrange(40);
  // The cases must really cover replies with rows and failures.
  const Seen linked = See(*evented_->channel, "QueryShowStatus", Statuses({"p0"}).SerializeAsString());
  ::ArtShow::ShowStatusRes statuses;
  ASSERT_EQ(linked.code, 0) << linked.message;
  ASSERT_TRUE(statuses.ParseFromString(linked.payload));
  EXPECT_EQ(statuses.status_size(), 2) << "one entry per live link";
  const Seen artworks = See(*evented_->channel, "ShowArtworkInfo", ArtworksOf("p0").SerializeAsString());
  ::ArtShow::ShowArtworkDetailRes detail;
  ASSERT_TRUE(detail.ParseFromString(artworks.payload));
  ASSERT_EQ(detail.data_size(), 2) << "the removed artwork is left out";
  // Entry 1 is a2, the artwork with the long address, so this also relies on the artworks coming
  // back in the order Arrange inserted them.
  EXPECT_EQ(detail.data(1).saleaddress().size(), 256u * 3);
  EXPECT_EQ(See(*evented_->channel, "QueryShowStatus", Statuses({}).SerializeAsString()).message, "参数错误");

  ExpectSameOnBothPaths("with the tables in place");
}

TEST_F(AsyncReadsTest, StoreFailuresGiveTheSameFixedTexts) {
  Arrange(4);
  {
    // The braces bound the time the table is away. Each block has just one table missing, and the
    // last comparison of the test needs both of them back.
    TableAway away("show_rel");
    ExpectSameOnBothPaths("without show_rel");
    // Comparing the paths cannot notice a mistake that both make, so the code and the text are
    // also pinned to fixed values here.
    const Seen failed = See(*evented_->channel, "QueryShowStatus", Statuses({"p0"}).SerializeAsString());
    EXPECT_EQ(failed.code, static_cast<int>(grpc::StatusCode::UNKNOWN));
    EXPECT_EQ(failed.message, "查询失败");
  }
  {
    TableAway away("artwork_price");
    ExpectSameOnBothPaths("without artwork_price");
    EXPECT_EQ(See(*evented_->channel, "ShowArtworkInfo", ArtworksOf("p0").SerializeAsString()).message, "查询失败");
  }
  // The failed statement is in the statement log, with its values, as the
  // blocking pool writes it.
  const std::string log = async_->log.out.str();
  // The expected text is rendered from the same statement builder with the same value, so it
  // follows a change of the SQL without an edit here.
  EXPECT_NE(log.find(db::StatementLog::Render(dao::QueryArtShowStatement(1), {"p0"})), std::string::npos) << log;
  // The searched text begins at the table name, which leaves out the schema that the database puts
  // in front of it in its message.
  EXPECT_NE(log.find("artwork_price' doesn't exist"), std::string::npos)
      << "the server's error text is logged with the statement: " << log;
  ExpectSameOnBothPaths("with the tables back");
}

// Sessions the server ended (KILL, as a restart does to all of them) are
// retired: the next call succeeds, on a new session.
TEST_F(AsyncReadsTest, EndedSessionsAreRetired) {
  Arrange(4);
  // Several sessions at once, so that more than one sits idle.
  std::vector<std::future<Seen>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [] {
      return See(*evented_->channel, "QueryShowStatus", Statuses({"p0", "p1"}).SerializeAsString());
    }));
  }
  // Waiting for all six calls before reading the counter puts the sessions they opened into the
  // baseline.
  for (auto& c : calls) EXPECT_EQ(c.get().code, 0);
  const std::uint64_t opened_before = async_->pool->Stats().opened_total;

  // The second round ends the sessions that replaced those of the first, so replacements have to
  // be retired as well. Finding none to end would make a round meaningless, hence the check for a
  // positive count.
  for (int round = 0; round < 2; ++round) {
    EXPECT_GT(KillAsyncSessions(), 0) << "round " << round;
    for (const Case& c : Cases()) {
      const Seen old_path = See(*blocking_->channel, c.method, c.payload);
      const Seen new_path = See(*evented_->channel, c.method, c.payload);
      EXPECT_EQ(new_path, old_path) << "round " << round << ": " << c.method << " with " << c.name << ": "
                                    << new_path.message;
    }
  }
  // Matching replies alone would not show that sessions were replaced. The pool's running total
  // has to have grown too.
  EXPECT_GT(async_->pool->Stats().opened_total, opened_before) << "new sessions replaced the ended ones";
}

}  // namespace
}  // namespace artshow::test
