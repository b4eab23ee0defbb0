// Requests as a hostile or careless caller sends them: empty identifiers,
// lists beyond their limits, replies too large to send, requests too large to
// take, and writers that take one package's rows in opposite orders. Each
// refused request leaves every table exactly as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rpc_show_fixture.h"

namespace artshow::test::show_rpc {
namespace {

// 16 * 1024 = 16384, the number that RepliesBeyondTheSendLimitAreRefused expects in the error
// text. Change both together.
constexpr std::size_t kMaxReply = 16 * 1024;

// The server under test refuses lists longer than these.
constexpr RequestLimits kLimits{.max_artworks = 3, .max_list_ids = 3, .max_statuses = 2};

// Adds a second server with small limits to the one of ShowRpcTest. Rows are arranged through the
// base fixture's helpers, and the requests whose limits matter go through Limited(). Both servers
// work on the same tables, so Snapshot() sees what either of them writes.
class HostileInputTest : public ShowRpcTest {
 public:
  static void SetUpTestSuite() {
    // A static SetUpTestSuite hides that of the base class, so the base has to be called by hand,
    // and first, because everything below builds on it.
    ShowRpcTest::SetUpTestSuite();
    provider_ = new controller::ArtShowProvider(SharedTestPool(), TestConsole(), kLimits);
    host::FrameworkConfig config = TestFrameworkConfig(16);
    // Only the protocol entry that the server exports is changed. at() throws if the configuration
    // has no such entry, instead of silently adding an unused one.
    config.protocols.at(config.export_protocol).max_send_msg_size = kMaxReply;
    // The server stays in a local pointer until it has started. If the assertion below fails, it
    // is freed here, limited_ is still null, and TearDownTestSuite copes with that.
    auto server = std::make_unique<host::Server>();
    auto started = server->Start(config, *provider_);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    limited_ = new TestServer;
    // The port is read before the next line moves the server away and leaves the local pointer
    // null.
    limited_->port = server->port();
    limited_->server = std::move(server);
    limited_->channel = grpc::CreateChannel(limited_->address(), grpc::InsecureChannelCredentials());
    limited_->stub = ::ArtShow::ArtShow::NewStub(limited_->channel);
  }
  static void TearDownTestSuite() {
    // The server stops before its provider is deleted, so no running request can outlive the
    // provider. Resetting the pointers keeps a later setup from finding stale ones, and the base
    // fixture goes last.
    if (limited_ != nullptr && limited_->server) limited_->server->Shutdown();
    delete limited_;
    delete provider_;
    limited_ = nullptr;
    provider_ = nullptr;
    ShowRpcTest::TearDownTestSuite();
  }

 protected:
  // Request and reply types are deduced from the stub method, so a caller names just the method
  // and passes the request.
  template <class Req, class Res>
  static Reply<Res> Limited(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Res*), const Req& req) {
    grpc::ClientContext context;
    // A generous deadline: a refusal has to come from the server and must not be mistaken for the
    // client running out of time.
    SetTestDeadline(context, std::chrono::seconds(60));
    Reply<Res> reply;
    reply.status = (*limited_->stub.*method)(&context, req, &reply.res);
    return reply;
  }

  // Every row of every table, as text: what "nothing changed" compares.
  static std::string Snapshot() {
    std::string out;
    for (const char* table : {"art_show", "artwork_price", "show_apply", "show_rel"}) {
      // Ordering by id makes two snapshots of unchanged tables identical text. Since all columns
      // are selected, updated_at included, a row that was merely touched shows up as well.
      const db::Rows rows = Sql(std::string("SELECT * FROM ") + table + " ORDER BY id");
      out += table;
      out += '\n';
      for (std::size_t r = 0; r < rows.RowCount(); ++r) {
        for (std::size_t c = 0; c < rows.ColumnCount(); ++c) {
          const auto& cell = rows.At(r, c);
          // A null cell is written as a word and an empty string as nothing, so a change from one
          // to the other is noticed.
          out += cell ? *cell : "NULL";
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  static std::string NewApplication() {
    // The counter belongs to the suite and is not reset between tests, so an application UID is
    // never handed out twice within a run.
    const std::string uid = "apply-" + std::to_string(++applications_);
    Exec(
        "INSERT INTO show_apply (created_at, updated_at, apply_uid, apply_seq, applicant, status) "
        "VALUES (?, ?, ?, 'ASA1', 'someone', 1)",
        {db::Now(), db::Now(), uid});
    return uid;
  }

  // A package with one artwork, linked into `apply` and so in status 3.
  static std::string LinkedPackage(const std::string& name, const std::string& apply) {
    ::ArtShow::SaveShowReq req = NewShow(name);
    // Price 1000 and ruler 2 match the single artwork of ruler 2 added below.
    req.set_price(1000);
    req.set_ruler(2);
    AddArtwork(req, name + "-work", 2);
    const std::string uid = Create(req);
    // Link and status are set directly rather than through UpdateApply, so the arrangement does
    // not depend on a call that the tests here examine.
    InsertLink(uid, apply);
    SetStatus(uid, 3);
    return uid;
  }

  static inline controller::ArtShowProvider* provider_ = nullptr;
  static inline TestServer* limited_ = nullptr;
  static inline int applications_ = 0;
};

// One refused request with the answer it should get. The call is stored as a function because the
// cases are listed before the snapshot is taken and run after it.
struct HostileCase {
  std::string name;
  std::function<grpc::Status()> call;
  grpc::StatusCode code;
  std::string message;  // the whole message, or a part of it for INVALID_ARGUMENT
};

// Ten applications with five linked packages each: an empty application UID
// that matched every live link would release all fifty.
TEST_F(HostileInputTest, RefusedRequestsChangeNothing) {
  // Ten applications with five packages each give the 50 rows in status 3 that are counted at the
  // end.
  std::vector<std::string> applications, packages;
  for (int a = 0; a < 10; ++a) {
    applications.push_back(NewApplication());
    for (int p = 0; p < 5; ++p) {
      packages.push_back(LinkedPackage("pkg-" + std::to_string(a) + "-" + std::to_string(p), applications.back()));
    }
  }
  const std::string apply = applications.front();
  const std::string package = packages.front();
  // A link UID that really exists, so the case that names it without its package fails for the
  // missing package alone.
  const std::string link = Sql("SELECT show_rel_uid FROM show_rel WHERE show_uid = ?", {package}).At(0, 0).value();

  auto del_apply = [](std::vector<std::string> uids) {
    // The list is captured by value. The closure runs long after the argument of del_apply is
    // gone.
    return [uids] {
      ::ArtShow::DelApplyReq req;
      for (const auto& uid : uids) req.add_applyuid(uid);
      return Limited(&Stub::DelApply, req).status;
    };
  };
  auto update_apply = [apply](std::function<void(::ArtShow::SaveApplyReq&)> fill) {
    return [apply, fill] {
      ::ArtShow::SaveApplyReq req;
      req.set_applyuid(apply);
      // Each UpdateApply case also carries a real change to the application. If the server wrote
      // that part before it refused the request, the snapshot would differ.
      req.set_remark("changed");
      fill(req);
      return Limited(&Stub::UpdateApply, req).status;
    };
  };
  auto uids = [](int n) {
    std::vector<std::string> out;
    // These UIDs match no package, so the refusal they meet is about the length of the list.
    for (int i = 0; i < n; ++i) out.push_back("uid-" + std::to_string(i));
    return out;
  };
  // For max-list-ids this gives "max-list-ids is 3", the tail of the server's message. The name of
  // the list and its number of entries are left out.
  auto too_many = [](const char* setting) { return std::string(setting) + " is 3"; };

  // Two groups of refusals differ in their code: an empty identifier gives UNKNOWN with a fixed
  // text, and a list beyond its limit gives INVALID_ARGUMENT with a text that names the setting.
  // Most lists are exactly one entry too long, so a limit that is off by one is caught.
  const std::vector<HostileCase> cases = {
      // Empty identifiers.
      {"DelApply of an empty UID", del_apply({""}), grpc::StatusCode::UNKNOWN, "无效的记录ID"},
      {"DelApply with an empty UID among real ones", del_apply({apply, ""}), grpc::StatusCode::UNKNOWN, "无效的记录ID"},
      {"UpdateApply linking an empty package", update_apply([](auto& req) {
         auto* rel = req.add_rel();
         rel->set_index(9);
         rel->set_address("elsewhere");
       }),
       grpc::StatusCode::UNKNOWN, "无效的记录ID"},
      {"UpdateApply releasing an empty link",
       update_apply([package](auto& req) { req.add_delrel()->set_showuid(package); }), grpc::StatusCode::UNKNOWN,
       "无效的记录ID"},
      {"UpdateApply releasing a link without its package",
       update_apply([link](auto& req) { req.add_delrel()->set_showreluid(link); }), grpc::StatusCode::UNKNOWN,
       "无效的记录ID"},
      // Lists beyond their limits.
      {"CreateShow with 4 artworks",
       [] {
         auto req = NewShow("too many artworks");
         for (int i = 0; i < 4; ++i) AddArtwork(req, "w" + std::to_string(i), 1);
         return Limited(&Stub::CreateShow, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "SaveShowReq.Artwork has 4 entries; the limit dubbo.limits.max-artworks is 3"},
      {"UpdateShow removing 4 artworks",
       [package] {
         ::ArtShow::SaveShowReq req;
         // The package exists, so the request is refused for its four removals and not for an
         // unknown UID.
         req.set_showuid(package);
         for (int i = 0; i < 4; ++i) req.add_delartwork()->set_artworkpriceuid("gone");
         return Limited(&Stub::UpdateShow, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-artworks")},
      {"ShowList with 3 statuses",
       [] {
         ::ArtShow::ShowListReq req;
         for (int s : {1, 2, 3}) req.add_isshow(s);
         return Limited(&Stub::ShowList, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, "the limit dubbo.limits.max-statuses is 2"},
      {"QueryShowStatus of 4 UIDs",
       [&] {
         ::ArtShow::ShowStatusReq req;
         for (const auto& uid : uids(4)) req.add_showuid(uid);
         return Limited(&Stub::QueryShowStatus, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"DelShow of 4 UIDs",
       [&] {
         ::ArtShow::DelShowReq req;
         for (const auto& uid : uids(4)) req.add_showuid(uid);
         return Limited(&Stub::DelShow, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"CancelShow of 4 UIDs",
       [&] {
         ::ArtShow::CancelShowReq req;
         // The first UID is a stored package. If the list were worked through before its length
         // was checked, that package would be cancelled and the snapshot would show it.
         req.add_showuid(package);
         for (const auto& uid : uids(3)) req.add_showuid(uid);
         return Limited(&Stub::CancelShow, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"DelApply of 4 UIDs", del_apply({apply, apply, apply, apply}), grpc::StatusCode::INVALID_ARGUMENT,
       too_many("max-list-ids")},
      {"UpdateApply with 4 links", update_apply([package](auto& req) {
         // All four entries name the same package: the limit counts entries, not different
         // packages.
         for (int i = 0; i < 4; ++i) req.add_rel()->set_showuid(package);
       }),
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"UpdateArtworkReward of 4 artworks",
       [] {
         ::ArtShow::UpdateArtworkRewardReq req;
         // The entries name no artwork, yet the expected answer is about the limit: the length of
         // the list is reported ahead of any complaint about what the entries hold.
         for (int i = 0; i < 4; ++i) req.add_data()->set_reward("1");
         return Limited(&Stub::UpdateArtworkReward, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"UpdateArtworkSaleAddress of 4 artworks",
       [] {
         ::ArtShow::UpdateArtworkSaleAddressReq req;
         for (int i = 0; i < 4; ++i) req.add_data()->set_saleaddress("x");
         return Limited(&Stub::UpdateArtworkSaleAddress, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"ShowDetail of 4 UIDs",
       [&] {
         ::ArtShow::ShowDetailReq req;
         for (const auto& uid : uids(4)) req.add_showuid(uid);
         return Limited(&Stub::ShowDetail, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      {"ArtworkPriceList of 4 UIDs",
       [&] {
         ::ArtShow::ShowDetailReq req;
         for (const auto& uid : uids(4)) req.add_showuid(uid);
         return Limited(&Stub::ArtworkPriceList, req).status;
       },
       grpc::StatusCode::INVALID_ARGUMENT, too_many("max-list-ids")},
      // A request larger than the server takes (4 MiB by default).
      {"CreateShow of 5 MB",
       [] {
         // 5 * 1024 * 1024 = 5242880 bytes in the name alone, against the 4194304 of a 4 MiB
         // limit.
         auto req = NewShow(std::string(5 * 1024 * 1024, 'x'));
         return Limited(&Stub::CreateShow, req).status;
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
  };

  // Taken once, after all rows are arranged, and not renewed between cases. If one case changed a
  // row, the cases after it would fail too, so the first one reported is the one to look at.
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // The UNKNOWN answers have a fixed text and are compared whole. The others contain names and
    // numbers, so the expected text only has to occur in them.
    if (c.code == grpc::StatusCode::UNKNOWN) {
      EXPECT_EQ(status.error_message(), c.message);
    } else {
      EXPECT_NE(status.error_message().find(c.message), std::string::npos) << status.error_message();
    }
    EXPECT_EQ(Snapshot(), before) << "a refused request changed the tables";
  }
  // A count that does not rely on the snapshot: all 50 linked packages are still in status 3, so
  // no link was released by an empty UID.
  EXPECT_EQ(Count("SELECT count(*) FROM art_show WHERE is_show = 3"), 50);
}

// Lists exactly at their limits pass; an empty UID in a lookup matches nothing.
TEST_F(HostileInputTest, ListsAtTheLimitPassAndEmptyUidsMatchNothing) {
  const std::string apply = NewApplication();
  const std::string package = LinkedPackage("at the limit", apply);

  auto create = NewShow("three artworks");
  // Three artworks equal max_artworks. Together with the refusal of four in the test above, this
  // fixes the limit as inclusive.
  for (int i = 0; i < 3; ++i) AddArtwork(create, "w" + std::to_string(i), 1);
  EXPECT_TRUE(Limited(&Stub::CreateShow, create).status.ok());

  ::ArtShow::ShowListReq list;
  // Two statuses equal max_statuses. They select the newly created package and the linked one,
  // which LinkedPackage put in status 3, hence two entries.
  list.add_isshow(1);
  list.add_isshow(3);
  auto listed = Limited(&Stub::ShowList, list);
  ASSERT_TRUE(listed.status.ok()) << listed.status.error_message();
  EXPECT_EQ(listed.res.data_size(), 2);

  ::ArtShow::ShowStatusReq status;
  // Three UIDs with the package added below, exactly max_list_ids. Only the last has a link, so
  // one entry comes back, and the empty UID neither matches anything nor makes the call fail.
  for (const char* uid : {"", "no-such-package"}) status.add_showuid(uid);
  status.add_showuid(package);
  auto statuses = Limited(&Stub::QueryShowStatus, status);
  ASSERT_TRUE(statuses.status.ok()) << statuses.status.error_message();
  ASSERT_EQ(statuses.res.status_size(), 1);
  EXPECT_EQ(statuses.res.status(0).showuid(), package);

  // Taken after the creations above, so it covers just the calls that follow, each with an empty
  // UID.
  const std::string before = Snapshot();
  ::ArtShow::ShowDetailReq detail;
  detail.add_showuid("");
  auto details = Limited(&Stub::ShowDetail, detail);
  ASSERT_TRUE(details.status.ok());
  EXPECT_EQ(details.res.data_size(), 0);
  auto prices = Limited(&Stub::ArtworkPriceList, detail);
  ASSERT_TRUE(prices.status.ok());
  EXPECT_EQ(prices.res.data_size(), 0);

  ::ArtShow::DelShowReq del;
  // DelShow, CancelShow and UpdateArtworkReward accept an empty UID and change nothing, unlike
  // DelApply, which answers it with an error in the test above.
  del.add_showuid("");
  EXPECT_TRUE(Limited(&Stub::DelShow, del).status.ok());
  ::ArtShow::CancelShowReq cancel;
  cancel.add_showuid("");
  EXPECT_TRUE(Limited(&Stub::CancelShow, cancel).status.ok());
  ::ArtShow::UpdateArtworkRewardReq reward;
  // The entry has a reward but no ArtworkPriceUID, so there is no artwork it could apply to.
  reward.add_data()->set_reward("5");
  EXPECT_TRUE(Limited(&Stub::UpdateArtworkReward, reward).status.ok());
  EXPECT_EQ(Snapshot(), before) << "an empty UID changed rows";
}

// A stored link is rewritten only when it belongs to the entry's package: an
// entry naming the link of another package and application changes nothing
// of it.
TEST_F(HostileInputTest, UpdateApplyRewritesOnlyTheLinkOfTheNamedPackage) {
  const std::string apply = NewApplication();
  const std::string fresh = Create(NewShow("not linked yet"));
  // The other package is linked into an application of its own, so both the package and the
  // application differ from those in the request.
  const std::string other = LinkedPackage("other", NewApplication());
  const std::string other_link = Sql("SELECT show_rel_uid FROM show_rel WHERE show_uid = ?", {other}).At(0, 0).value();
  // Covers the columns that the request tries to set, the two owners of the link, and updated_at,
  // which would give away a rewrite with equal values.
  const auto before =
      Sql("SELECT show_uid, apply_uid, `index`, address, show_time, updated_at FROM show_rel "
          "WHERE show_rel_uid = ?",
          {other_link});

  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(apply);
  auto* rel = req.add_rel();
  // The entry pairs the link of one package with the UID of another. An update that looked for the
  // link UID alone would move the row to `fresh` and to this application.
  rel->set_showreluid(other_link);
  rel->set_showuid(fresh);
  rel->set_index(7);
  rel->set_address("moved");
  rel->set_showtime("2030-01-01");
  auto r = Limited(&Stub::UpdateApply, req);
  // The mismatch is not an error: the call succeeds and the foreign link is left as it is.
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  const auto after =
      Sql("SELECT show_uid, apply_uid, `index`, address, show_time, updated_at FROM show_rel "
          "WHERE show_rel_uid = ?",
          {other_link});
  // Checked before the cells are compared, because a deleted row would leave nothing to read.
  ASSERT_EQ(after.RowCount(), 1u);
  for (std::size_t c = 0; c < after.ColumnCount(); ++c) EXPECT_EQ(after.At(0, c), before.At(0, c)) << c;
}

// A page whose reply would exceed the send limit is refused, however the
// caller pages; a smaller page of the same listing is answered.
TEST_F(HostileInputTest, RepliesBeyondTheSendLimitAreRefused) {
  // The names alone take a little over 60 * 200 = 12000 bytes, and the other fields bring the full
  // listing above 16384. A page of 20 has about 4000 bytes of names and fits. Keep this margin
  // when changing the count or the length.
  for (int i = 0; i < 60; ++i) Create(NewShow(std::string(200, 'a' + i % 26) + std::to_string(i)));
  // None of the three sizes keeps the page below the 60 stored packages: -1 is no usable size,
  // 1000 is more than there are, and 2147483647 is the largest 32-bit value, where careless
  // arithmetic on the page would overflow.
  for (int page_size : {-1, 1000, 2147483647}) {
    SCOPED_TRACE(page_size);
    for (auto method : {&Stub::ShowList, &Stub::ShowListWithRel}) {
      ::ArtShow::ShowListReq req;
      req.set_page(1);
      req.set_pagesize(page_size);
      auto r = Limited(method, req);
      EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(r.status.error_message(), "reply exceeds 16384 bytes; use a smaller page");
    }
  }
  ::ArtShow::ShowListReq small;
  // The second page of 20 out of 60 is a full one. The total still counts the whole listing and
  // not just the page.
  small.set_page(2);
  small.set_pagesize(20);
  auto r = Limited(&Stub::ShowList, small);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.res.data_size(), 20);
  EXPECT_EQ(r.res.total(), 60);
}

// UpdateShow and UpdateArtworkReward change artworks and then their package;
// CancelShow and UpdateArtworkSaleAddress change the package and then its
// artworks. Run together on one package, none of them may fail.
TEST_F(HostileInputTest, OppositeOrderWritersOnOnePackageAllSucceed) {
  ::ArtShow::SaveShowReq create = NewShow("contended");
  // Ruler 3 is the sum of the three artworks of ruler 1 added below.
  create.set_price(9000);
  create.set_ruler(3);
  for (int i = 0; i < 3; ++i) AddArtwork(create, "w" + std::to_string(i), 1);
  const std::string package = Create(create);
  std::vector<std::string> artworks;
  for (const auto& a : Artworks(package)) artworks.push_back(a.ArtworkPriceUID);
  ASSERT_EQ(artworks.size(), 3u);

  // Results come from eight threads. The counter is atomic, and the vector of messages is guarded
  // by the mutex.
  std::atomic<int> failed{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto note = [&](const grpc::Status& s, const char* what) {
    if (s.ok()) return;
    ++failed;
    std::lock_guard lock(failures_mu);
    failures.push_back(std::string(what) + ": " + s.error_message());
  };
  // Every writer runs on two threads at once, so the functions share the package UID and the
  // artwork list by reference and only read them. Each builds its own request.
  const std::vector<std::function<void(int)>> writers = {
      [&](int i) {
        ::ArtShow::SaveShowReq req;
        req.set_showuid(package);
        // The price changes with the round, so that updates bring new values instead of repeating
        // the stored ones.
        req.set_price(9000 + i);
        req.set_ruler(3);
        for (const auto& uid : artworks) req.add_artwork()->set_artworkpriceuid(uid);
        note(Call(&Stub::UpdateShow, req).status, "UpdateShow");
      },
      [&](int i) {
        ::ArtShow::UpdateArtworkRewardReq req;
        // Goes through the artworks backwards, while UpdateShow and UpdateArtworkSaleAddress list
        // them forwards. Row locks taken in request order would therefore cross.
        for (auto it = artworks.rbegin(); it != artworks.rend(); ++it) {
          auto* entry = req.add_data();
          entry->set_artworkpriceuid(*it);
          entry->set_reward(std::to_string(i));
        }
        note(Call(&Stub::UpdateArtworkReward, req).status, "UpdateArtworkReward");
      },
      [&](int) {
        ::ArtShow::CancelShowReq req;
        req.add_showuid(package);
        note(Call(&Stub::CancelShow, req).status, "CancelShow");
      },
      [&](int i) {
        ::ArtShow::UpdateArtworkSaleAddressReq req;
        for (const auto& uid : artworks) {
          auto* entry = req.add_data();
          entry->set_artworkpriceuid(uid);
          entry->set_saleaddress("hall " + std::to_string(i));
        }
        note(Call(&Stub::UpdateArtworkSaleAddress, req).status, "UpdateArtworkSaleAddress");
      },
  };
  std::vector<std::thread> threads;
  // Two copies of four writers make 8 threads with 25 calls each, 200 calls on one package. With
  // two copies, each kind of call also competes with itself.
  for (int copy = 0; copy < 2; ++copy) {
    for (const auto& writer : writers) {
      // The reference is to the element in `writers`, not to a copy made by the loop, so it stays
      // valid until the threads are joined.
      threads.emplace_back([&writer] {
        for (int i = 0; i < 25; ++i) writer(i);
      });
    }
  }
  // After the joins no thread is left that could write, so the messages can be read below without
  // the mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace artshow::test::show_rpc
