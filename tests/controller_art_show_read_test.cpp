// The eight package reads through a real client: paging defaults, which rows
// each listing answers, the totals that ignore the filters, the empty-page
// rule of ShowListForArtwork, details, counters, status lookups, and the
// fixed failure texts when the stores fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rpc_show_fixture.h"

namespace artshow::test::show_rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Packages are written directly, a minute apart, so "newest first" is strict.
const model::Time kBase = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 8h;

// Describes one package row. The defaults give a live package with status 1, so a test names only
// the fields it depends on.
struct Pkg {
  std::string name;
  std::string artist = "Ann";
  std::int64_t is_show = 1;
  bool removed = false;
  std::int64_t reward = 0;
  // The default does not follow `artist`: packages with different artist names share this UID
  // unless a test sets it.
  std::string artist_uid = "artist-ann";
};

class ShowRpcReadTest : public ShowRpcTest {
 protected:
  // Writes the package and returns its UID ("uid-" + name).
  std::string Insert(const Pkg& p) {
    const std::string uid = "uid-" + p.name;
    // Each insert is dated one minute after the one before, so the package inserted last is the
    // newest and comes first in listings.
    const model::Time at = kBase + std::chrono::minutes(minute_++);
    Exec(
        "INSERT INTO art_show (created_at, updated_at, deleted_at, show_uid, show_seq, show_name, artist_name, "
        "artist_uid, artwork_num, ruler, price, reward, create_time, operator, is_show) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 2, 7, 1000, ?, '2024-03-01', 'op', ?)",
        {at, at, p.removed ? db::Value(at) : db::Value(db::Null{}), uid, "seq-" + p.name, p.name, p.artist,
         p.artist_uid, p.reward, p.is_show});
    return uid;
  }
  // Writes one artwork with fixed prices, which the ShowArtworkInfo test reads back. They fit
  // together: 285 and 15 add up to 300, and a ruler of 3 at 100 each gives 300 as well.
  void InsertArtwork(const std::string& show_uid, const std::string& name, bool removed = false) {
    Exec(
        "INSERT INTO artwork_price (created_at, updated_at, deleted_at, artwork_price_uid, show_uid, artwork_name, "
        "ruler, price, artwork_price, copyright_price, ruler_price, tfnum, reward, sale_address) "
        "VALUES (?, ?, ?, ?, ?, ?, 3, 300, 285, 15, 100, 'TF', '5', 'Shop')",
        {db::Now(), db::Now(), removed ? db::Value(db::Now()) : db::Value(db::Null{}), "ap-" + name, show_uid, name});
  }

  // Keeps the order of the reply, so callers can check sorting as well as content.
  static std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>& data) {
    std::vector<std::string> out;
    for (const auto& d : data) out.push_back(d.showname());
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so the minutes start at 0 every time.
  int minute_ = 0;
};

// p01 .. p25, p25 the newest.
std::vector<std::string> Numbered(int from, int to_inclusive_down) {
  // Counts down, matching the newest-first order: Numbered(5, 1) gives p05, p04, p03, p02, p01.
  std::vector<std::string> out;
  for (int i = from; i >= to_inclusive_down; --i) out.push_back((i < 10 ? "p0" : "p") + std::to_string(i));
  return out;
}

TEST_F(ShowRpcReadTest, ShowListPagesNewestFirstWithDefaults) {
  // The zero padding keeps the names at equal length, and inserting upwards makes p25 the newest.
  for (int i = 1; i <= 25; ++i) Insert({.name = (i < 10 ? "p0" : "p") + std::to_string(i)});
  struct Case {
    std::int32_t page, size;
    std::vector<std::string> names;
  };
  // Zero means "not given": page 0 is read as page 1 and size 0 as 10. Page 3 of 10 holds the
  // remaining five rows, and page 4 is empty but still a success.
  const Case cases[] = {
      {0, 0, Numbered(25, 16)},  // page 1 of 10
      {1, 0, Numbered(25, 16)}, {2, 10, Numbered(15, 6)}, {3, 10, Numbered(5, 1)}, {4, 10, {}},
      {1, 30, Numbered(25, 1)},
  };
  for (const Case& c : cases) {
    ::ArtShow::ShowListReq req;
    req.set_page(c.page);
    req.set_pagesize(c.size);
    auto r = Call(&Stub::ShowList, req);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    const std::string ctx = "page " + std::to_string(c.page) + " size " + std::to_string(c.size);
    EXPECT_THAT(Names(r.res.data()), ElementsAreArray(c.names)) << ctx;
    // The total stays 25 on the empty page 4 too, unlike in ShowListForArtwork.
    EXPECT_EQ(r.res.total(), 25) << ctx;
    EXPECT_EQ(r.res.msg(), "") << ctx;
  }
}

TEST_F(ShowRpcReadTest, TotalsCountLiveStatusTwoPackagesWhateverTheFilter) {
  Insert({.name = "fresh", .artist = "Ann", .is_show = 1});
  // The only package with a reward and a link, so it shows which listings fill those fields.
  const std::string released = Insert({.name = "released", .artist = "Ann", .is_show = 2, .reward = 9});
  Insert({.name = "released-2", .artist = "Bob", .is_show = 2});
  Insert({.name = "released-3", .artist = "Bob", .is_show = 2});
  Insert({.name = "gone", .artist = "Cid", .is_show = 2, .removed = true});
  Insert({.name = "shown", .artist = "Cid", .is_show = 3});
  InsertLink(released, "apply-1", false, "Hall A", "2024-05-01");

  // ShowList: removed packages too; no reward, place or time.
  ::ArtShow::ShowListReq all;
  all.set_artistname("Bob");  // ignored by ShowList
  auto list = Call(&Stub::ShowList, all);
  ASSERT_TRUE(list.status.ok());
  // All six rows count: the removed package is included, and the artist filter has no effect.
  EXPECT_EQ(list.res.total(), 6);
  // Counts released, released-2 and released-3. "gone" has status 2 as well but is removed.
  EXPECT_EQ(list.res.totalpackagenum(), 3);
  // Ann and Bob. All six packages share the default artist UID, so the 2 can come only from
  // telling artists apart by name.
  EXPECT_EQ(list.res.totalartistnum(), 2);
  for (const auto& d : list.res.data()) {
    // Holds for "released" too, although its row stores a reward of 9 and has a link with a place
    // and a time.
    EXPECT_EQ(d.reward(), 0) << d.showname();
    EXPECT_EQ(d.address(), "") << d.showname();
    EXPECT_EQ(d.showtime(), "") << d.showname();
  }

  // ShowListWithRel: live packages only, every field, the filters change Total only.
  auto with_rel = Call(&Stub::ShowListWithRel, ::ArtShow::ShowListReq{});
  ASSERT_TRUE(with_rel.status.ok());
  // One fewer than ShowList gives, because "gone" is left out.
  EXPECT_EQ(with_rel.res.total(), 5);
  EXPECT_THAT(Names(with_rel.res.data()), ElementsAre("shown", "released-3", "released-2", "released", "fresh"));
  // Newest first puts "released" at index 3, behind shown, released-3 and released-2.
  const auto& row = with_rel.res.data(3);
  EXPECT_EQ(row.reward(), 9);
  EXPECT_EQ(row.address(), "Hall A");
  EXPECT_EQ(row.showtime(), "2024-05-01");
  EXPECT_EQ(row.isshow(), 2);
  EXPECT_EQ(row.operator_(), "op");

  ::ArtShow::ShowListReq by_artist;
  // Part of a name is enough: "Bo" finds both packages of Bob.
  by_artist.set_artistname("Bo");
  auto filtered = Call(&Stub::ShowListWithRel, by_artist);
  ASSERT_TRUE(filtered.status.ok());
  EXPECT_EQ(filtered.res.total(), 2);
  // Without the filter's influence this stays 3; counting only Bob's packages would give 2.
  EXPECT_EQ(filtered.res.totalpackagenum(), 3);
  EXPECT_EQ(filtered.res.totalartistnum(), 2);

  ::ArtShow::ShowListReq status_one;
  status_one.add_isshow(1);
  auto only_fresh = Call(&Stub::ShowList, status_one);
  ASSERT_TRUE(only_fresh.status.ok());
  EXPECT_THAT(Names(only_fresh.res.data()), ElementsAre("fresh"));
  EXPECT_EQ(only_fresh.res.total(), 1);
  EXPECT_EQ(only_fresh.res.totalpackagenum(), 3) << "a new package (status 1) is not counted";
}

TEST_F(ShowRpcReadTest, ShowListWithApplyListsStatusTwoUnlessAsked) {
  Insert({.name = "fresh", .is_show = 1});
  Insert({.name = "released", .is_show = 2});
  // This package gets two links, so a listing with one row per link shows it twice.
  const std::string shown = Insert({.name = "shown", .is_show = 3});
  InsertLink(shown, "apply-1", false, "Hall A");
  InsertLink(shown, "apply-2", true, "Hall B");  // removed links are listed too

  struct Case {
    std::vector<std::int32_t> statuses;
    std::vector<std::string> names;
  };
  // With no status given, status 2 is listed. With several, the last one decides: {1, 3} lists
  // status 3, which is "shown" once per link, and {3, 1} lists status 1.
  const Case cases[] = {
      {{}, {"released"}},
      {{1, 3}, {"shown", "shown"}},
      {{3, 1}, {"fresh"}},
  };
  for (const Case& c : cases) {
    ::ArtShow::ShowListReq req;
    for (auto s : c.statuses) req.add_isshow(s);
    auto r = Call(&Stub::ShowListWithApply, req);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_THAT(Names(r.res.data()), ElementsAreArray(c.names));
    // The total counts listed rows, not packages: the single package "shown" counts as 2.
    EXPECT_EQ(r.res.total(), static_cast<std::int64_t>(c.names.size()));
    // Only "released" is live with status 2, whichever status was asked for.
    EXPECT_EQ(r.res.totalpackagenum(), 1);
  }
}

TEST_F(ShowRpcReadTest, ShowListForArtworkAnswersTotalOnlyForAPageWithRows) {
  // Three packages match. The two inserted next each miss one condition, the artist or status 3.
  for (const char* name : {"s1", "s2", "s3"}) Insert({.name = name, .is_show = 3, .artist_uid = "artist-x"});
  Insert({.name = "other-artist", .is_show = 3, .artist_uid = "artist-y"});
  Insert({.name = "not-shown", .is_show = 2, .artist_uid = "artist-x"});

  struct Case {
    std::int32_t page, size;
    std::int64_t total;
    std::size_t rows;
  };
  // Three matches in pages of two give 2, 1 and 0 rows. On page 3 the total drops to 0 as well,
  // although three packages still match.
  const Case cases[] = {{0, 0, 3, 3}, {1, 2, 3, 2}, {2, 2, 3, 1}, {3, 2, 0, 0}};
  for (const Case& c : cases) {
    ::ArtShow::ShowListForArtworkReq req;
    req.set_artistuid("artist-x");
    req.set_page(c.page);
    req.set_pagesize(c.size);
    auto r = Call(&Stub::ShowListForArtwork, req);
    const std::string ctx = "page " + std::to_string(c.page);
    ASSERT_TRUE(r.status.ok()) << ctx << ": " << r.status.error_message();
    EXPECT_EQ(r.res.total(), c.total) << ctx;
    EXPECT_EQ(static_cast<std::size_t>(r.res.data_size()), c.rows) << ctx;
    for (const auto& d : r.res.data()) EXPECT_EQ(d.artistuid(), "artist-x") << ctx;
  }
}

TEST_F(ShowRpcReadTest, ShowDetailListsLinkRowsOptionallyOfOneApplication) {
  const std::string a = Insert({.name = "a", .is_show = 3});
  const std::string b = Insert({.name = "b", .is_show = 1});
  InsertLink(a, "apply-1", false, "Hall A");
  InsertLink(a, "apply-2", true, "Hall B");

  ::ArtShow::ShowDetailReq req;
  // "a" has two links and "b" has none, which covers both shapes of the answer.
  req.add_showuid(a);
  req.add_showuid(b);
  auto all = Call(&Stub::ShowDetail, req);
  ASSERT_TRUE(all.status.ok());
  std::vector<std::string> places;
  for (const auto& d : all.res.data()) places.push_back(d.showname() + "@" + d.address());
  // One entry per link, removed links included. A package without links still appears once, with
  // an empty place.
  EXPECT_THAT(places, UnorderedElementsAre("a@Hall A", "a@Hall B", "b@"));

  // Naming an application keeps only its link rows, so "b", which has no link, drops out of the
  // answer.
  req.set_applyid("apply-2");
  auto one = Call(&Stub::ShowDetail, req);
  ASSERT_TRUE(one.status.ok());
  ASSERT_EQ(one.res.data_size(), 1);
  EXPECT_EQ(one.res.data(0).address(), "Hall B");

  // An empty request is answered with no rows, not refused as QueryShowStatus does.
  auto none = Call(&Stub::ShowDetail, ::ArtShow::ShowDetailReq{});
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.res.data_size(), 0);
}

TEST_F(ShowRpcReadTest, ShowArtworkInfoListsTheLiveArtworksOfOnePackage) {
  const std::string a = Insert({.name = "a"});
  const std::string b = Insert({.name = "b"});
  InsertArtwork(a, "one");
  InsertArtwork(a, "two");
  InsertArtwork(a, "gone", /*removed=*/true);
  InsertArtwork(b, "elsewhere");

  ::ArtShow::ArtworkDetailReq req;
  req.set_showuid(a);
  auto r = Call(&Stub::ShowArtworkInfo, req);
  ASSERT_TRUE(r.status.ok());
  std::vector<std::string> names;
  for (const auto& d : r.res.data()) names.push_back(d.artworkname());
  EXPECT_THAT(names, UnorderedElementsAre("one", "two"));
  // Either artwork may come first, as no order is promised here; both carry the same values apart
  // from name and UID, so row 0 will do.
  const auto& d = r.res.data(0);
  EXPECT_EQ(d.showuid(), a);
  EXPECT_EQ(d.price(), 300);
  EXPECT_EQ(d.artworkprice(), 285);
  EXPECT_EQ(d.copyrightprice(), 15);
  EXPECT_EQ(d.rulerprice(), 100);
  EXPECT_EQ(d.tfnum(), "TF");
  EXPECT_EQ(d.reward(), "5");
  EXPECT_EQ(d.saleaddress(), "Shop");
}

TEST_F(ShowRpcReadTest, ShowStatisticalInfoCountsTheRequestedStatus) {
  // Here each artist has a UID matching the name, so the artist counts come out the same by
  // either.
  const std::string s1 = Insert({.name = "s1", .artist = "Ann", .is_show = 3, .artist_uid = "u-ann"});
  Insert({.name = "s2", .artist = "Ann", .is_show = 3, .artist_uid = "u-ann"});
  const std::string s3 = Insert({.name = "s3", .artist = "Bob", .is_show = 3, .artist_uid = "u-bob"});
  // A removed package with status 3 and an artist of its own; counting it would give 3 artists and
  // 4 packages.
  Insert({.name = "gone", .artist = "Cid", .is_show = 3, .removed = true, .artist_uid = "u-cid"});
  const std::string r1 = Insert({.name = "r1", .artist = "Dan", .is_show = 2, .artist_uid = "u-dan"});
  Insert({.name = "n1", .artist = "Eve", .is_show = 1, .artist_uid = "u-eve"});
  InsertArtwork(s1, "s1-a");
  InsertArtwork(s3, "s3-a", /*removed=*/true);  // removed artworks count too
  InsertArtwork(r1, "r1-a");

  struct Case {
    std::int32_t is_show;
    std::int64_t artists, packages;
  };
  // Status 3 finds s1, s2 and s3 by two artists, status 2 finds only r1, and status 0 matches
  // nothing and gives zeros, not an error.
  for (const Case& c : {Case{3, 2, 3}, Case{2, 1, 1}, Case{0, 0, 0}}) {
    ::ArtShow::ShowStatisticalInfoReq req;
    req.set_isshow(c.is_show);
    auto r = Call(&Stub::ShowStatisticalInfo, req);
    ASSERT_TRUE(r.status.ok());
    const auto& n = r.res.data();
    EXPECT_EQ(n.artistnum(), c.artists) << c.is_show;
    EXPECT_EQ(n.packagenum(), c.packages) << c.is_show;
    // From here on the counters do not depend on the requested status. Five is the number of live
    // packages: s1, s2, s3, r1 and n1.
    EXPECT_EQ(n.totalnum(), 5) << c.is_show;
    EXPECT_EQ(n.notshownum(), 1) << c.is_show;
    // Below the three live packages with status 3, because s2 has no artwork row. s1 and s3 have
    // one each, and the one of s3 counts although it is removed.
    EXPECT_EQ(n.showhisnum(), 2) << c.is_show;
  }
}

TEST_F(ShowRpcReadTest, QueryShowStatusAnswersOneEntryPerPackageRow) {
  // A request without any package is an error, not an empty answer.
  ExpectFailure(Call(&Stub::QueryShowStatus, ::ArtShow::ShowStatusReq{}).status, "参数错误");

  const std::string linked = Insert({.name = "linked", .is_show = 3});
  const std::string plain = Insert({.name = "plain", .is_show = 2});
  InsertLink(linked, "apply-1");
  InsertLink(linked, "apply-2");
  InsertLink(plain, "apply-3", /*removed=*/true);

  ::ArtShow::ShowStatusReq req;
  req.add_showuid(linked);
  req.add_showuid(plain);
  // An unknown UID gets no entry and does not make the call fail.
  req.add_showuid("no-such-package");
  auto r = Call(&Stub::QueryShowStatus, req);
  ASSERT_TRUE(r.status.ok());
  std::vector<std::string> entries;
  for (const auto& s : r.res.status()) entries.push_back(s.showuid() + "=" + std::to_string(s.isshow()));
  // "linked" appears once for each of its two links, so a client must expect repeated UIDs.
  // "plain" appears once, although its only link is removed.
  EXPECT_THAT(entries, UnorderedElementsAre(linked + "=3", linked + "=3", plain + "=2"));
}

// Each read fails with its fixed text when its store fails; the writes
// report the store's failure or their own fixed text.
TEST_F(ShowRpcReadTest, StoreFailuresBecomeTheFixedTexts) {
  // Status 2 is what the last checks compare with, to show that the failed writes below left the
  // package as it was.
  const std::string uid = Insert({.name = "a", .is_show = 2});
  ::ArtShow::ShowListReq list;
  ::ArtShow::ShowListForArtworkReq for_artwork;
  ::ArtShow::ShowDetailReq detail;
  detail.add_showuid(uid);
  ::ArtShow::ArtworkDetailReq artworks;
  artworks.set_showuid(uid);
  ::ArtShow::ShowStatisticalInfoReq stats;
  ::ArtShow::ShowStatusReq status;
  status.add_showuid(uid);
  ::ArtShow::CancelShowReq cancel;
  cancel.add_showuid(uid);
  ::ArtShow::SaveShowReq update;
  update.set_showuid(uid);
  update.set_isshow(1);

  {
    // The block ends the life of `away`, because the blocks after it and the final checks need the
    // table again.
    TableAway away("show_rel");
    ExpectFailure(Call(&Stub::ShowListWithRel, list).status, "查询失败", "ShowListWithRel");
    ExpectFailure(Call(&Stub::ShowListWithApply, list).status, "查询失败", "ShowListWithApply");
    ExpectFailure(Call(&Stub::ShowListForArtwork, for_artwork).status, "查询失败", "ShowListForArtwork");
    ExpectFailure(Call(&Stub::ShowDetail, detail).status, "查询失败", "ShowDetail");
    ExpectFailure(Call(&Stub::QueryShowStatus, status).status, "查询失败", "QueryShowStatus");
    // CancelShow reports its own text here, where the reads report theirs.
    ExpectFailure(Call(&Stub::CancelShow, cancel).status, "删除错误", "CancelShow");
    // The link test of UpdateShow and the removal pass the store's text on.
    ::ArtShow::DelShowReq del;
    del.add_showuid(uid);
    // The store's wording is not fixed, so only the status code and the name of the table in the
    // text are checked.
    for (const grpc::Status& s : {Call(&Stub::UpdateShow, update).status, Call(&Stub::DelShow, del).status}) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_NE(s.error_message().find("show_rel"), std::string::npos) << s.error_message();
    }
  }
  {
    TableAway away("art_show");
    // CreateShow passes the store's text on as well, so the name of the missing table must appear
    // in it.
    auto created = Call(&Stub::CreateShow, NewShow("b"));
    EXPECT_EQ(created.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_NE(created.status.error_message().find("art_show"), std::string::npos) << created.status.error_message();
  }
  {
    TableAway away("art_show_priced_summary");
    // The listing succeeds, the counters after it fail.
    ExpectFailure(Call(&Stub::ShowList, list).status, "查询失败", "ShowList");
    // The same counters fail here under another text, since this method has its own.
    ExpectFailure(Call(&Stub::ShowStatisticalInfo, stats).status, "统计错误", "ShowStatisticalInfo");
  }
  {
    TableAway away("artwork_price");
    ExpectFailure(Call(&Stub::ShowArtworkInfo, artworks).status, "查询失败", "ShowArtworkInfo");
  }
  // Read only now, when every table is back in place.
  auto show = Package(uid);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->IsShow, 2) << "the failed cancellation changed nothing";
  EXPECT_FALSE(show->DeletedAt) << "the failed removal changed nothing";
  // Only the package inserted at the start remains; a stored "b" would make it 2.
  EXPECT_EQ(Count("SELECT count(*) FROM art_show"), 1) << "the failed creation stored nothing";
}

}  // namespace
}  // namespace artshow::test::show_rpc
