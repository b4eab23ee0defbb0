// CreateShow, UpdateShow, DelShow and CancelShow through a real client
// against the test database: request checks and their order, what is
// stored, the allocation as stored, and that a failure after the first
// write leaves nothing behind.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "rpc_show_fixture.h"

namespace artshow::test::show_rpc {
namespace {

// Amounts of one artwork after the allocation.
struct Amounts {
  std::int64_t ruler_price, artwork_price, copyright_price, price;
};
Amounts AmountsOf(const model::ArtworkPrice& a) { return {a.RulerPrice, a.ArtworkPrice, a.CopyrightPrice, a.Price}; }
// EXPECT_EQ needs this to compare whole sets of amounts, so one mismatch fails the check with all
// four values shown.
bool operator==(const Amounts& x, const Amounts& y) {
  return x.ruler_price == y.ruler_price && x.artwork_price == y.artwork_price &&
         x.copyright_price == y.copyright_price && x.price == y.price;
}
// gtest prints a failed comparison through this operator. It has to stay in the namespace of
// Amounts, where argument-dependent lookup finds it; otherwise gtest falls back to dumping raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Amounts& a) {
  return os << "{ruler " << a.ruler_price << ", artwork " << a.artwork_price << ", copyright " << a.copyright_price
            << ", price " << a.price << "}";
}

// It gets past the request checks and fails at the insert, which is how the tests below reach
// failures inside the store.
const std::string kTooLong(300, 'x');  // beyond the VARCHAR(256) columns

// --- CreateShow ---------------------------------------------------------------

class ShowRpcCreateTest : public ShowRpcTest {};

// Each case carries one fault or several, and the expected text belongs to the check that must
// fire first: name, then time, then number, then artwork ruler.
TEST_F(ShowRpcCreateTest, RequestChecksComeInOrderAndStoreNothing) {
  using Req = ::ArtShow::SaveShowReq;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Req&);
    const char* text;
  };
  const Case cases[] = {
      {"no name, no time, no number",
       [](Req& r) {
         r.clear_showname();
         r.clear_createtime();
         r.clear_showseq();
       },
       "画展包名缺失"},
      {"no time, no number",
       [](Req& r) {
         r.clear_createtime();
         r.clear_showseq();
       },
       "生成时间缺失"},
      {"no number", [](Req& r) { r.clear_showseq(); }, "无效的画家编号"},
      {"no number, negative ruler",
       [](Req& r) {
         r.clear_showseq();
         // Index 1 is the second artwork, so the ruler check has to look past the first one. The
         // missing number must still be reported before it.
         r.mutable_artwork(1)->set_ruler(-1);
       },
       "无效的画家编号"},
      {"negative artwork ruler", [](Req& r) { r.mutable_artwork(1)->set_ruler(-1); }, "画作尺寸无效"},
  };
  for (const Case& c : cases) {
    // The request starts out valid and is rebuilt for every case, so a fault from one case cannot
    // leak into the next.
    auto req = NewShow("Spring");
    req.set_price(10000);
    req.set_ruler(7);
    AddArtwork(req, "a", 3);
    AddArtwork(req, "b", 4);
    c.change(req);
    auto r = Call(&Stub::CreateShow, req);
    ExpectFailure(r.status, c.text, c.name);
  }
  // The counts have no deleted_at filter, so a row that was written and then soft-deleted would
  // show up here too.
  EXPECT_EQ(Count("SELECT count(*) FROM art_show"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price"), 0);
}

// The worked allocation example end to end: 10000 over rulers 3 and 4 with
// a package ruler count of 7.
TEST_F(ShowRpcCreateTest, StoresThePackageAndItsAllocatedArtworks) {
  auto req = NewShow("Spring");
  // Values the server must replace are sent on purpose: this uid, the number "T" and the uid of
  // artwork "b". The number cannot simply be left out, because an empty one is refused.
  req.set_showuid("ignored-uid");
  req.set_showseq("T");
  req.set_price(10000);
  req.set_ruler(7);
  req.set_artworknum(2);
  req.set_reward(12);
  AddArtwork(req, "a", 3, "TF-1");
  AddArtwork(req, "b", 4, "TF-2")->set_artworkpriceuid("ignored-artwork-uid");

  auto r = Call(&Stub::CreateShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.res.msg(), "创建成功");
  const std::string uid = r.res.showuid();
  // 36 characters is the length of a UUID written as text with its hyphens.
  EXPECT_EQ(uid.size(), 36u);
  EXPECT_NE(uid, "ignored-uid");

  auto show = Package(uid);
  ASSERT_TRUE(show);
  // The sent "T" is gone. The number is built from "AS", the year digits and a three-digit
  // counter, which starts at 001 in an empty table.
  EXPECT_EQ(show->ShowSeq, "AS" + YearDigits() + "001");
  EXPECT_EQ(show->ShowName, "Spring");
  EXPECT_EQ(show->ArtistUID, "artist-1");
  EXPECT_EQ(show->Price, 10000);
  EXPECT_EQ(show->Ruler, 7);
  EXPECT_EQ(show->Reward, 12);
  EXPECT_EQ(show->Operator, "operator-1");
  EXPECT_EQ(show->IsShow, 1) << "status 0 is stored as 1";
  EXPECT_FALSE(show->DeletedAt);

  auto artworks = Artworks(uid);
  ASSERT_EQ(artworks.size(), 2u);
  EXPECT_EQ(artworks[0].ArtworkName, "a");
  EXPECT_EQ(artworks[0].Tfnum, "TF-1");
  EXPECT_EQ(AmountsOf(artworks[0]), (Amounts{1429, 4071, 214, 4285}));
  EXPECT_EQ(artworks[1].ArtworkName, "b");
  EXPECT_EQ(artworks[1].Tfnum, "TF-2");
  EXPECT_NE(artworks[1].ArtworkPriceUID, "ignored-artwork-uid");
  EXPECT_EQ(artworks[1].ArtworkPriceUID.size(), 36u);
  EXPECT_EQ(AmountsOf(artworks[1]), (Amounts{1429, 5429, 286, 5715}));
  EXPECT_EQ(artworks[0].Price + artworks[1].Price, 10000);
}

// Allocation takes both a positive price and a positive package ruler count. With either one zero
// or negative the request still succeeds and the artworks are stored with zero amounts.
TEST_F(ShowRpcCreateTest, StatusAndAllocationFollowTheRequest) {
  struct Case {
    std::int32_t is_show;
    std::int64_t price;
    std::int32_t ruler;
    int stored_status;
    bool allocated;
  };
  const Case cases[] = {
      {0, 10000, 7, 1, true},  {3, 10000, 7, 3, true}, {2, 0, 7, 2, false},
      {1, 10000, 0, 1, false}, {259, -5, 7, 3, false}, {1, 10000, -7, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string ctx = "case " + std::to_string(n);
    // The counter goes into the name because all these packages stay live together, and a repeated
    // name would be refused.
    auto req = NewShow("Show " + std::to_string(n++));
    req.set_isshow(c.is_show);
    req.set_price(c.price);
    req.set_ruler(c.ruler);
    AddArtwork(req, "a", 3);
    AddArtwork(req, "b", 4);
    const std::string uid = Create(req);
    auto show = Package(uid);
    ASSERT_TRUE(show) << ctx;
    EXPECT_EQ(show->IsShow, c.stored_status) << ctx;
    auto artworks = Artworks(uid);
    ASSERT_EQ(artworks.size(), 2u) << ctx;
    for (const auto& a : artworks) {
      if (c.allocated) {
        EXPECT_GT(a.Price, 0) << ctx;
      } else {
        EXPECT_EQ(AmountsOf(a), (Amounts{0, 0, 0, 0})) << ctx;
      }
    }
  }
}

TEST_F(ShowRpcCreateTest, NamesAreUniqueAmongLivePackagesAndNumbersKeepCounting) {
  const std::string first = Create(NewShow("Spring"));
  // The name is taken even for a different artist, so uniqueness is not per artist.
  auto again = Call(&Stub::CreateShow, NewShow("Spring", "artist-2"));
  ExpectFailure(again.status, "画展包名已存在");

  ::ArtShow::DelShowReq del;
  del.add_showuid(first);
  ASSERT_TRUE(Call(&Stub::DelShow, del).status.ok());

  // The name is free again; the removed package still counts for the number.
  const std::string second = Create(NewShow("Spring"));
  auto show = Package(second);
  ASSERT_TRUE(show);
  // 002 shows two things: the removed package still counts, and the refused attempt in between
  // used up no number.
  EXPECT_EQ(show->ShowSeq, "AS" + YearDigits() + "002");
  EXPECT_EQ(Count("SELECT count(*) FROM art_show WHERE show_name = 'Spring' AND deleted_at IS NULL"), 1);
}

// The valid artwork comes before the one that fails, so the package and a first artwork may
// already be written when the error occurs. All of it has to be rolled back.
TEST_F(ShowRpcCreateTest, AFailedArtworkInsertLeavesNoPackageAndNoArtwork) {
  auto req = NewShow("Spring");
  req.set_price(10000);
  req.set_ruler(7);
  AddArtwork(req, "a", 3);
  AddArtwork(req, kTooLong, 4);
  auto r = Call(&Stub::CreateShow, req);
  ExpectFailure(r.status, "画展包画作创建失败");
  EXPECT_EQ(Count("SELECT count(*) FROM art_show"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price"), 0);

  // Nothing of the failed creation counts: the next package is the first.
  auto show = Package(Create(NewShow("Spring")));
  ASSERT_TRUE(show);
  EXPECT_EQ(show->ShowSeq, "AS" + YearDigits() + "001");
}

// Unlike a failed artwork insert, which answers with a fixed text, this one passes on the database
// message. The test therefore looks for the column name in it instead of comparing the whole text.
TEST_F(ShowRpcCreateTest, AFailedPackageInsertReportsTheStoreFailure) {
  auto req = NewShow(kTooLong);
  AddArtwork(req, "a", 3);
  auto r = Call(&Stub::CreateShow, req);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(r.status.error_message().find("show_name"), std::string::npos) << r.status.error_message();
  EXPECT_EQ(Count("SELECT count(*) FROM art_show"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price"), 0);
}

// --- UpdateShow ---------------------------------------------------------------

class ShowRpcUpdateTest : public ShowRpcTest {
 protected:
  // A package with two unpriced artworks (rulers 2 and 3).
  void SetUp() override {
    // The base fixture is set up before the first request goes out. A failed ASSERT further down
    // in SetUp makes gtest skip the test body, so the tests can rely on the uids.
    ShowRpcTest::SetUp();
    auto req = NewShow("Spring");
    AddArtwork(req, "a", 2, "TF-A");
    AddArtwork(req, "b", 3, "TF-B");
    show_ = Create(req);
    auto artworks = Artworks(show_);
    ASSERT_EQ(artworks.size(), 2u);
    a_ = artworks[0].ArtworkPriceUID;
    b_ = artworks[1].ArtworkPriceUID;
  }

  ::ArtShow::SaveShowReq UpdateOf(const std::string& uid) const {
    ::ArtShow::SaveShowReq req;
    // All other fields stay at their defaults. An update takes a zero price or an empty name as
    // "keep the stored value", so each test sets just what it wants changed.
    req.set_showuid(uid);
    return req;
  }
  // Lists an artwork that is already stored, with a name and a ruler that differ from the stored
  // ones. If an update wrote them or allocated by them, the expected names and amounts would no
  // longer match.
  static void ListStored(::ArtShow::SaveShowReq& req, const std::string& artwork_price_uid) {
    auto* a = req.add_artwork();
    a->set_artworkpriceuid(artwork_price_uid);
    a->set_artworkname("renamed in the request");
    a->set_ruler(9);
  }

  // The package, its artwork "a" with ruler 2 and its artwork "b" with ruler 3.
  std::string show_, a_, b_;
};

// Every case has a negative ruler, and the first two also ask for status 1. Each later case
// removes the fault reported before it, so the texts show the order: uid, then link, then ruler.
TEST_F(ShowRpcUpdateTest, RequestChecksComeInOrder) {
  InsertLink(show_, "apply-1");
  struct Case {
    const char* name;
    std::string uid;
    std::int32_t is_show;
    int ruler;
    const char* text;
  };
  const Case cases[] = {
      {"no uid", "", 1, -1, "无效的记录ID"},
      {"status 1 while linked", show_, 1, -1, "画展包已被使用"},
      {"negative ruler", show_, 2, -1, "画作尺寸无效"},
  };
  for (const Case& c : cases) {
    auto req = UpdateOf(c.uid);
    req.set_isshow(c.is_show);
    req.set_showname("Renamed");
    AddArtwork(req, "c", c.ruler);
    ExpectFailure(Call(&Stub::UpdateShow, req).status, c.text, c.name);
  }
  EXPECT_EQ(Package(show_)->ShowName, "Spring");
  EXPECT_EQ(Artworks(show_).size(), 2u);
}

// The refusal itself is covered by the test above. This one covers the two requests that must
// pass: status 1 with just a removed link, and status 2 with a live one.
TEST_F(ShowRpcUpdateTest, StatusOneIsRefusedOnlyWhileALiveLinkExists) {
  InsertLink(show_, "apply-old", /*removed=*/true);
  auto req = UpdateOf(show_);
  req.set_isshow(1);
  auto r = Call(&Stub::UpdateShow, req);
  ASSERT_TRUE(r.status.ok()) << "a removed link does not count: " << r.status.error_message();

  InsertLink(show_, "apply-1");
  req.set_isshow(2);
  r = Call(&Stub::UpdateShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.res.msg(), "更新成功");
  EXPECT_EQ(r.res.showuid(), show_);
  EXPECT_EQ(Package(show_)->IsShow, 2);
}

// Two stored artworks and a new one share 10019 over the package ruler count
// 10 with rulers 2, 3 and 5; the stored ones keep everything but their
// amounts.
TEST_F(ShowRpcUpdateTest, ReallocatesOverTheListedArtworksAndAddsNewOnes) {
  auto req = UpdateOf(show_);
  req.set_showname("Summer");
  req.set_showseq("X-1");
  req.set_price(10019);
  req.set_ruler(10);
  // The setter ends in an underscore because operator is a C++ keyword and protobuf renames such
  // fields.
  req.set_operator_("someone else");
  ListStored(req, a_);
  ListStored(req, b_);
  AddArtwork(req, "c", 5, "TF-C");

  auto r = Call(&Stub::UpdateShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  auto show = Package(show_);
  EXPECT_EQ(show->ShowName, "Summer");
  EXPECT_EQ(show->ShowSeq, "X-1") << "stored as sent on update";
  EXPECT_EQ(show->Price, 10019);
  EXPECT_EQ(show->Operator, "operator-1") << "never written by an update";
  EXPECT_EQ(show->IsShow, 1);

  auto artworks = Artworks(show_);
  ASSERT_EQ(artworks.size(), 3u);
  EXPECT_EQ(artworks[0].ArtworkName, "a");
  EXPECT_EQ(artworks[0].Ruler, 2);
  EXPECT_EQ(artworks[0].Tfnum, "TF-A");
  // The stored ruler 2 counts, not the 9 sent in the request: 10019 * 2 / 10 is 2003.8, and the
  // stored price is 2003.
  EXPECT_EQ(AmountsOf(artworks[0]), (Amounts{1002, 1903, 100, 2003}));
  EXPECT_EQ(artworks[1].ArtworkName, "b");
  EXPECT_EQ(AmountsOf(artworks[1]), (Amounts{1002, 2855, 150, 3005}));
  EXPECT_EQ(artworks[2].ArtworkName, "c");
  EXPECT_EQ(artworks[2].Tfnum, "") << "an added artwork is stored without Tfnum";
  EXPECT_EQ(artworks[2].ArtworkPriceUID.size(), 36u);
  EXPECT_EQ(AmountsOf(artworks[2]), (Amounts{1002, 4760, 250, 5010}));
}

TEST_F(ShowRpcUpdateTest, DeletesListedArtworksAndKeepsWhatIsSentAsZero) {
  // Give the artworks amounts first.
  auto priced = UpdateOf(show_);
  priced.set_price(10000);
  priced.set_ruler(5);
  ListStored(priced, a_);
  ListStored(priced, b_);
  ASSERT_TRUE(Call(&Stub::UpdateShow, priced).status.ok());
  // Taken after the pricing update, so the later comparison is against real amounts and not
  // against zeros that would match anyway.
  const auto before_b = AmountsOf(*Artwork(b_));

  auto req = UpdateOf(show_);
  req.add_delartwork()->set_artworkpriceuid(a_);
  req.set_artistname("New Name");
  auto r = Call(&Stub::UpdateShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  // The row can still be read by its uid after removal; the deletion just sets DeletedAt.
  EXPECT_TRUE(Artwork(a_)->DeletedAt) << "soft-deleted";
  EXPECT_FALSE(Artwork(b_)->DeletedAt);
  EXPECT_EQ(AmountsOf(*Artwork(b_)), before_b) << "nothing is allocated without price";
  auto show = Package(show_);
  EXPECT_EQ(show->ArtistName, "New Name");
  EXPECT_EQ(show->Price, 10000) << "a price sent as 0 keeps the stored one";
  EXPECT_EQ(show->ShowName, "Spring");
}

// One request combines a package change, new amounts, an insert that fails and a removal. Whatever
// order the server writes them in, none may remain.
TEST_F(ShowRpcUpdateTest, AFailureLeavesThePackageAndItsArtworksAsTheyWere) {
  auto req = UpdateOf(show_);
  req.set_showname("Summer");
  req.set_price(10000);
  req.set_ruler(5);
  ListStored(req, a_);
  ListStored(req, b_);
  AddArtwork(req, kTooLong, 5);
  req.add_delartwork()->set_artworkpriceuid(a_);

  ExpectFailure(Call(&Stub::UpdateShow, req).status, "更新失败");
  auto show = Package(show_);
  EXPECT_EQ(show->ShowName, "Spring");
  EXPECT_EQ(show->Price, 0);
  auto artworks = Artworks(show_);
  ASSERT_EQ(artworks.size(), 2u);
  for (const auto& a : artworks) {
    EXPECT_EQ(AmountsOf(a), (Amounts{0, 0, 0, 0})) << a.ArtworkName;
    EXPECT_FALSE(a.DeletedAt) << a.ArtworkName;
  }
}

TEST_F(ShowRpcUpdateTest, AnArtworkUIDWithoutLiveRowIsInsertedAfresh) {
  auto req = UpdateOf(show_);
  auto* gone = req.add_artwork();
  gone->set_artworkpriceuid("no-such-artwork");
  gone->set_artworkname("ignored");
  ASSERT_TRUE(Call(&Stub::UpdateShow, req).status.ok());
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price WHERE show_uid = '' AND artwork_name = ''"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM artwork_price WHERE artwork_price_uid = 'no-such-artwork'"), 0);
}

// --- DelShow ------------------------------------------------------------------

class ShowRpcDelTest : public ShowRpcTest {
 protected:
  // Artworks are named after the package, such as "fresh-0" and "fresh-1". No price is set, so
  // they have no amounts.
  std::string PackageWithArtworks(const std::string& name, int artworks) {
    auto req = NewShow(name);
    for (int i = 0; i < artworks; ++i) AddArtwork(req, name + "-" + std::to_string(i), 1);
    return Create(req);
  }
  std::int64_t LiveArtworks(const std::string& show_uid) {
    return Count("SELECT count(*) FROM artwork_price WHERE show_uid = ? AND deleted_at IS NULL", {show_uid});
  }
};

TEST_F(ShowRpcDelTest, AnEmptyListIsRefused) {
  ExpectFailure(Call(&Stub::DelShow, ::ArtShow::DelShowReq{}).status, "无效的记录ID");
}

TEST_F(ShowRpcDelTest, RemovesPackagesNotInUseWithTheirArtworks) {
  const std::string fresh = PackageWithArtworks("fresh", 2);
  const std::string released = PackageWithArtworks("released", 1);
  // Status 2 together with a removed link stands for a package that was used once and is free
  // again. The fresh one still has status 1 and no link.
  SetStatus(released, 2);
  InsertLink(released, "apply-1", /*removed=*/true);
  const std::string other = PackageWithArtworks("other", 1);

  ::ArtShow::DelShowReq req;
  req.add_showuid(fresh);
  req.add_showuid(released);
  // An unknown uid is passed over and does not make the request fail.
  req.add_showuid("no-such-package");
  auto r = Call(&Stub::DelShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.res.msg(), "删除成功");

  EXPECT_TRUE(Removed(fresh));
  EXPECT_TRUE(Removed(released));
  EXPECT_EQ(LiveArtworks(fresh), 0);
  EXPECT_EQ(LiveArtworks(released), 0);
  EXPECT_FALSE(Removed(other));
  EXPECT_EQ(LiveArtworks(other), 1);
}

// Statuses 3 and 4 both count as in use. Both orders are tried because an idle package listed
// first could be removed before the used one is noticed.
TEST_F(ShowRpcDelTest, OnePackageInUseKeepsEveryPackageOfTheRequest) {
  for (int in_use_status : {3, 4}) {
    for (bool in_use_first : {false, true}) {
      // Each round creates "idle" and "used" again, and names must be unique among live packages,
      // so the tables are emptied first.
      TruncateAll(pool());
      const std::string idle = PackageWithArtworks("idle", 1);
      const std::string used = PackageWithArtworks("used", 1);
      SetStatus(idle, 2);
      SetStatus(used, in_use_status);
      ::ArtShow::DelShowReq req;
      // Both branches yield a temporary std::vector<std::string>, which the range-based for keeps
      // alive for the whole loop.
      for (const auto& uid : in_use_first ? std::vector{used, idle} : std::vector{idle, used}) req.add_showuid(uid);
      const std::string ctx = "status " + std::to_string(in_use_status) + (in_use_first ? " first" : " last");
      ExpectFailure(Call(&Stub::DelShow, req).status, "存在画展包被使用,无法删除", ctx);
      EXPECT_FALSE(Removed(idle)) << ctx;
      EXPECT_FALSE(Removed(used)) << ctx;
      EXPECT_EQ(LiveArtworks(idle), 1) << ctx;
    }
  }
}

// A package with two live links comes twice; the second time finds nothing
// left to remove.
TEST_F(ShowRpcDelTest, APackageWithSeveralLiveLinksIsRemovedOnce) {
  const std::string uid = PackageWithArtworks("twice", 1);
  // With status 2 the live links added below do not block the removal.
  SetStatus(uid, 2);
  InsertLink(uid, "apply-1");
  InsertLink(uid, "apply-2");
  ::ArtShow::DelShowReq req;
  req.add_showuid(uid);
  ASSERT_TRUE(Call(&Stub::DelShow, req).status.ok());
  EXPECT_TRUE(Removed(uid));
}

TEST_F(ShowRpcDelTest, AStoreFailureAfterTheFirstRemovalUndoesIt) {
  const std::string first = PackageWithArtworks("first", 1);
  const std::string second = PackageWithArtworks("second", 1);
  Exec("UPDATE artwork_price SET artwork_name = 'undeletable' WHERE show_uid = ?", {second});
  // The check holds for the renamed row while it is live and fails once deleted_at is set. The
  // second package therefore cannot be removed, while the first one can.
  Constraint guard("artwork_price", "test_undeletable", "artwork_name <> 'undeletable' OR deleted_at IS NULL");

  ::ArtShow::DelShowReq req;
  req.add_showuid(first);
  req.add_showuid(second);
  auto r = Call(&Stub::DelShow, req);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
  // PostgreSQL-style check errors name the constraint, so finding it here proves that the planned
  // failure occurred and not some other one.
  EXPECT_NE(r.status.error_message().find("test_undeletable"), std::string::npos) << r.status.error_message();
  EXPECT_FALSE(Removed(first));
  EXPECT_FALSE(Removed(second));
  EXPECT_EQ(LiveArtworks(first), 1);
}

// --- CancelShow ---------------------------------------------------------------

class ShowRpcCancelTest : public ShowRpcTest {
 protected:
  // A linked package in `status` whose artworks carry a reward and a sale
  // address, and whose own reward is 70.
  std::string RewardedPackage(const std::string& name, std::int64_t status) {
    // The package has to be created first, since the status, the artwork columns and the links are
    // all set afterwards by its uid.
    auto req = NewShow(name);
    req.set_reward(70);
    AddArtwork(req, name + "-a", 1);
    AddArtwork(req, name + "-b", 1);
    const std::string uid = Create(req);
    SetStatus(uid, status);
    Exec("UPDATE artwork_price SET reward = '35', sale_address = 'Shop' WHERE show_uid = ?", {uid});
    InsertLink(uid, "apply-1");
    InsertLink(uid, "apply-2");
    return uid;
  }
  std::int64_t ClearedArtworks(const std::string& uid) {
    // Cleared means empty strings. A column set to NULL would not match = '' and would not be
    // counted.
    return Count("SELECT count(*) FROM artwork_price WHERE show_uid = ? AND reward = '' AND sale_address = ''", {uid});
  }
};

// Packages with status 4 and status 1 both end at 2, so the release does not depend on the status
// before. The third package is not listed and shows that nothing else is touched.
TEST_F(ShowRpcCancelTest, ReleasesEveryListedPackage) {
  const std::string rewarded = RewardedPackage("rewarded", 4);
  const std::string fresh = RewardedPackage("fresh", 1);
  const std::string untouched = RewardedPackage("untouched", 3);
  ::ArtShow::CancelShowReq req;
  req.add_showuid(rewarded);
  req.add_showuid(fresh);
  req.add_showuid("no-such-package");
  auto r = Call(&Stub::CancelShow, req);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.res.msg(), "删除成功");

  for (const auto& uid : {rewarded, fresh}) {
    auto show = Package(uid);
    EXPECT_EQ(show->IsShow, 2);
    EXPECT_EQ(show->Reward, 70) << "the package's own reward stays";
    EXPECT_FALSE(show->DeletedAt);
    EXPECT_EQ(LiveLinks(uid), 0);
    EXPECT_EQ(ClearedArtworks(uid), 2);
  }
  EXPECT_EQ(Package(untouched)->IsShow, 3);
  EXPECT_EQ(LiveLinks(untouched), 2);
  EXPECT_EQ(ClearedArtworks(untouched), 0);
}

// Unlike DelShow, which refuses an empty list, CancelShow has nothing to do and reports success.
TEST_F(ShowRpcCancelTest, AnEmptyListSucceeds) {
  auto r = Call(&Stub::CancelShow, ::ArtShow::CancelShowReq{});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.res.msg(), "删除成功");
}

TEST_F(ShowRpcCancelTest, AFailureForTheSecondPackageLeavesTheFirstUnchanged) {
  const std::string first = RewardedPackage("first", 3);
  const std::string second = RewardedPackage("stuck", 3);
  // The package passes this check at status 3 and breaks it when the release sets status 2. It is
  // listed second, so the first package's status, links and artwork columns must be restored.
  Constraint guard("art_show", "test_stuck", "show_name <> 'stuck' OR is_show <> 2");
  ::ArtShow::CancelShowReq req;
  req.add_showuid(first);
  req.add_showuid(second);
  ExpectFailure(Call(&Stub::CancelShow, req).status, "删除错误");
  for (const auto& uid : {first, second}) {
    EXPECT_EQ(Package(uid)->IsShow, 3) << uid;
    EXPECT_EQ(LiveLinks(uid), 2) << uid;
    EXPECT_EQ(ClearedArtworks(uid), 0) << uid;
  }
}

}  // namespace
}  // namespace artshow::test::show_rpc
