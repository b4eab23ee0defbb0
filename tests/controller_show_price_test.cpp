// Artwork prices, rewards and sale addresses over RPC against the database:
// the request checks and their texts, the reward read as a number and summed
// with wrapping, the read and write orders of the two updates and their
// rollback, the sale-address lookup, and the package status across the
// application and artwork methods.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "controller/art_show_provider.h"
#include "dao/uuid.h"
#include "support/console.h"
#include "support/db.h"
#include "support/sql.h"
#include "support/test_server.h"

namespace artshow {
namespace {

using namespace test::sql;
using test::TableAway;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Stub = ::ArtShow::ArtShow::Stub;

// The two ends of the signed 64-bit range. The reward cases expect a text beyond either end to
// read as the nearer limit instead of failing.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------------------
// Rows of the tests (written and read with plain SQL, support/sql.h).

std::string InsertPackage(int status, std::int64_t reward = 77) {
  // Each call makes its own uid, so a test can insert several packages, or one per case, without
  // them colliding. The default reward of 77 is a marker: an expected "77" later means that the
  // package's reward was left alone, which a 0 could not show as clearly.
  const std::string uid = NewUID();
  // The values are bound in the order of the question marks: show_uid, reward, is_show. The status
  // goes last because is_show is the last column.
  Exec(
      "INSERT INTO art_show (created_at, updated_at, show_uid, show_seq, show_name, artist_name, artist_uid,"
      " artwork_num, ruler, price, reward, create_time, operator, is_show)"
      " VALUES (NOW(), NOW(), ?, 'AS24001', 'package', 'artist', 'artist-uid', 2, 5, 1000, ?, '2024-03-05', 'op', ?)",
      {uid, reward, std::int64_t{status}});
  return uid;
}

// {is_show, reward} of a package.
std::vector<std::string> Package(const std::string& show_uid) {
  // Values come back as text, so expectations are written as "4" or "300", not as numbers. A
  // missing row gives an empty vector, which fails an ElementsAre check cleanly instead of
  // indexing into no rows. The query does not filter on deleted_at.
  auto rows = Select("SELECT is_show, reward FROM art_show WHERE show_uid = ?", {show_uid});
  return rows.empty() ? std::vector<std::string>{} : rows[0];
}

// The columns that the tests vary; everything else in an artwork row is fixed by InsertArtwork.
// Callers use designated initializers, which C++ requires in declaration order, so moving a field
// here breaks call sites that name several of them.
struct Artwork {
  std::string show_uid{};
  // The factor by which this artwork's reward counts in the package's sum.
  std::int32_t ruler = 1;
  // Text here, whereas a package's reward is inserted as a number. That is why tests can store
  // words, signs and overlong digits in it.
  std::string reward{};
  std::string saleAddress{};
  std::string artwork_uid{};  // a new one when empty
};

// A live artwork row; returns its artwork_price_uid.
std::string InsertArtwork(const Artwork& a) {
  // This uid is the key that the two update requests use. ArtworkPrice looks a row up by
  // artwork_uid instead, so a test of that call has to pass its own artwork_uid and keep it.
  const std::string uid = NewUID();
  Exec(
      "INSERT INTO artwork_price (created_at, updated_at, artwork_price_uid, show_uid, artwork_uid, tfnum,"
      " artwork_name, artist_name, small_pic, price, ruler_price, length, width, ruler, artwork_price, market_price,"
      " copyright_price, artist_price, float_price, reward, sale_address) VALUES (NOW(), NOW(), ?, ?, ?, 'TF1',"
      " 'work', 'artist', 'pic.jpg', 1000, 200, 90, 60, ?, 950, 1200, 50, 11, 12, ?, ?)",
      {uid, a.show_uid, a.artwork_uid.empty() ? NewUID() : a.artwork_uid, std::int64_t{a.ruler}, a.reward,
       a.saleAddress});
  return uid;
}

// {reward, sale_address} of an artwork row.
std::vector<std::string> ArtworkTexts(const std::string& artwork_price_uid) {
  // Index 0 is the reward and index 1 the sale address. Callers index the result directly, so they
  // must pass the uid of a row that exists.
  auto rows = Select("SELECT reward, sale_address FROM artwork_price WHERE artwork_price_uid = ?", {artwork_price_uid});
  return rows.empty() ? std::vector<std::string>{} : rows[0];
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

class PriceRpc : public test::DbTest {
 protected:
  // Runs once for the suite, so the tests share one provider and one server. The provider is
  // created first because the server is started on a reference to it.
  static void SetUpTestSuite() {
    provider_ = new controller::ArtShowProvider(test::SharedTestPool(), test::TestConsole());
    server_ = new test::TestServer(test::StartTestServer(*provider_));
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up order: the server goes first, while the provider it was started on
    // still exists.
    delete server_;
    delete provider_;
    server_ = nullptr;
    provider_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test calls through a null
    // stub. The base class set-up must be called explicitly below because this override replaces
    // it.
    ASSERT_NE(server_->stub, nullptr);
    test::SharedTestPool();
    RemoveLeftoverFaults();
    DbTest::SetUp();
  }

  template <class Req, class Res>
  static grpc::Status Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Res*), const Req& req,
                           Res& res) {
    // A gRPC client context serves a single call, so every request gets a new one. The deadline
    // turns a call that never answers into a failed status instead of a hanging test run.
    grpc::ClientContext context;
    test::SetTestDeadline(context);
    // The method arrives as a pointer to a stub member, which lets one helper make every RPC of
    // the suite; the request and response types are deduced from it.
    return ((*server_->stub).*method)(&context, req, &res);
  }

  static ::ArtShow::UpdateArtworkRewardReq Rewards(const std::vector<std::pair<std::string, std::string>>& entries) {
    ::ArtShow::UpdateArtworkRewardReq req;
    // Entries are sent in the order given. The order matters to the server: it decides which
    // package an update applies to.
    for (const auto& [uid, reward] : entries) {
      auto* e = req.add_data();
      e->set_artworkpriceuid(uid);
      e->set_reward(reward);
    }
    return req;
  }

  static ::ArtShow::UpdateArtworkSaleAddressReq SaleAddresses(
      const std::vector<std::pair<std::string, std::string>>& entries) {
    ::ArtShow::UpdateArtworkSaleAddressReq req;
    // Order is kept here too, since the first entry alone selects the package whose status
    // changes.
    for (const auto& [uid, address] : entries) {
      auto* e = req.add_data();
      e->set_artworkpriceuid(uid);
      e->set_saleaddress(address);
    }
    return req;
  }

  // The call's outcome and what it wrote to standard output.
  template <class Req, class Res>
  static std::pair<grpc::Status, std::string> CallPrinting(grpc::Status (Stub::*method)(grpc::ClientContext*,
                                                                                        const Req&, Res*),
                                                           const Req& req, Res& res) {
    // The server runs inside the test process, so what a handler writes to std::cout can be
    // captured here. The capture must be in place before the call and read after it returns, when
    // the handler's output for this request is complete.
    Captured out(std::cout);
    grpc::Status status = Call(method, req, res);
    return {status, out.Text()};
  }

  static void ExpectFailure(const grpc::Status& status, const std::string& text) {
    // The failures checked here share the UNKNOWN code, so the message is what tells them apart
    // and is compared exactly.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), text);
  }

  static controller::ArtShowProvider* provider_;
  static test::TestServer* server_;
};

controller::ArtShowProvider* PriceRpc::provider_ = nullptr;
test::TestServer* PriceRpc::server_ = nullptr;

// --- request checks ---------------------------------------------------------

TEST_F(PriceRpc, RequestChecksFailWithTheirTextsAndWriteNothing) {
  const std::string package = InsertPackage(1);
  InsertArtwork({.show_uid = package});
  // Builds a deferred call. The uids are captured by copy because the inner lambda runs later, in
  // the loop, after this function's parameter is gone.
  auto priceList = [](std::vector<std::string> uids) {
    return [=] {
      ::ArtShow::ShowDetailReq req;
      for (const auto& u : uids) req.add_showuid(u);
      ::ArtShow::ArtworkPriceListRes res;
      return Call(&Stub::ArtworkPriceList, req, res);
    };
  };
  struct Case {
    const char* label;
    std::function<grpc::Status()> call;
    const char* text;
  };
  // An empty uid is refused here when it ends a list of two, even though the package before it
  // exists and has an artwork. A list holding a single empty uid is accepted, as the
  // ArtworkPriceList test further down shows, so the check is not simply "no empty uid".
  const Case cases[] = {
      {"ArtworkPrice without artwork",
       [] {
         ::ArtShow::ArtworkPriceReq req;
         ::ArtShow::ArtworkPriceRes res;
         return Call(&Stub::ArtworkPrice, req, res);
       },
       "无效的记录ID"},
      {"ArtworkPriceList without packages", priceList({}), "查询失败"},
      {"ArtworkPriceList whose last package is empty", priceList({package, ""}), "查询失败"},
      {"ArtworkPriceList of two empty packages", priceList({"", ""}), "查询失败"},
      {"UpdateArtworkReward without entries",
       [] {
         ::ArtShow::CommonRes res;
         return Call(&Stub::UpdateArtworkReward, ::ArtShow::UpdateArtworkRewardReq(), res);
       },
       "参数错误"},
      {"UpdateArtworkSaleAddress without entries",
       [] {
         ::ArtShow::CommonRes res;
         return Call(&Stub::UpdateArtworkSaleAddress, ::ArtShow::UpdateArtworkSaleAddressReq(), res);
       },
       "参数错误"},
  };
  for (const Case& c : cases) {
    // Names the case in failure output; without it a mismatch inside the loop would not say which
    // request caused it.
    SCOPED_TRACE(c.label);
    ExpectFailure(c.call(), c.text);
  }
  EXPECT_THAT(Package(package), ElementsAre("1", "77"));
}

// --- ArtworkPrice -----------------------------------------------------------

TEST_F(PriceRpc, ArtworkPriceAnswersTheSharesWithTheRewardReadAsANumber) {
  struct Case {
    const char* reward;
    std::int64_t expected;
  };
  // An optional sign and leading zeros are accepted. Any other character spoils the whole text:
  // "12a" gives 0, not 12, and a leading space or a decimal point does the same. Values one past a
  // limit, and far past it, are clamped: 9223372036854775808 reads as 9223372036854775807.
  const Case cases[] = {
      {"120", 120},
      {"-7", -7},
      {"+8", 8},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {" 5", 0},
      {"1.5", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
  };
  const std::string package = InsertPackage(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reward \"" << c.reward << "\"");
    // A separate artwork per case keeps the lookup to a single row, although all cases share one
    // package.
    const std::string artwork = NewUID();
    InsertArtwork({.show_uid = package, .reward = c.reward, .artwork_uid = artwork});
    ::ArtShow::ArtworkPriceReq req;
    req.set_artworkuid(artwork);
    ::ArtShow::ArtworkPriceRes res;
    auto status = Call(&Stub::ArtworkPrice, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(res.data().reward(), c.expected);
    EXPECT_EQ(res.data().price(), 1000);
    EXPECT_EQ(res.data().rulerprice(), 200);
    EXPECT_EQ(res.data().artworkprice(), 950);
    EXPECT_EQ(res.data().marketprice(), 1200);
    EXPECT_EQ(res.data().copyrightprice(), 50);
    EXPECT_EQ(res.msg(), "");
  }
}

TEST_F(PriceRpc, ArtworkPriceOfAnArtworkInNoPackageIsAllZeros) {
  // Covers the second way to have no price: the row exists and belongs to a package but is
  // soft-deleted. Its reward of 5 would show up in the answer if the lookup ignored deleted_at.
  const std::string removed = NewUID();
  const std::string row = InsertArtwork({.show_uid = InsertPackage(1), .reward = "5", .artwork_uid = removed});
  Exec("UPDATE artwork_price SET deleted_at = NOW() WHERE artwork_price_uid = ?", {row});
  for (const std::string& artwork : {std::string("never-priced"), removed}) {
    SCOPED_TRACE(artwork);
    ::ArtShow::ArtworkPriceReq req;
    req.set_artworkuid(artwork);
    ::ArtShow::ArtworkPriceRes res;
    auto status = Call(&Stub::ArtworkPrice, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // An unknown artwork is a successful answer, not an error. The data message must be present
    // yet serialize to zero bytes; proto3 leaves out plain fields at their default value, so this
    // one size check covers every field at once.
    EXPECT_TRUE(res.has_data());
    EXPECT_EQ(res.data().ByteSizeLong(), 0u);
  }
}

// --- ArtworkPriceList -------------------------------------------------------

TEST_F(PriceRpc, ArtworkPriceListListsTheLiveArtworksOfTheLastPackage) {
  const std::string a = InsertPackage(1), b = InsertPackage(1);
  const std::string a1 = InsertArtwork({.show_uid = a, .ruler = 3, .reward = "10", .saleAddress = "Store A"});
  const std::string a2 = InsertArtwork({.show_uid = a});
  // Inserted and soft-deleted in one step; its uid is not kept because the row must simply be
  // absent from the lists of package a.
  Exec("UPDATE artwork_price SET deleted_at = NOW() WHERE artwork_price_uid = ?", {InsertArtwork({.show_uid = a})});
  const std::string b1 = InsertArtwork({.show_uid = b});
  // Belongs to no package. It is the row that a request with a single empty uid finds.
  const std::string loose = InsertArtwork({.show_uid = ""});

  struct Case {
    std::vector<std::string> request;
    std::vector<std::string> listed;
  };
  // Several uids are not combined: the last one decides. {a, b} lists b1 alone, while {b, a} lists
  // a1 and a2. An earlier empty uid does no harm when a real one follows, and an unknown package
  // gives an empty list with an OK status.
  const Case cases[] = {
      {{a}, {a1, a2}}, {{a, b}, {b1}}, {{b, a}, {a1, a2}}, {{""}, {loose}}, {{"", b}, {b1}}, {{"no-such-package"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.request));
    ::ArtShow::ShowDetailReq req;
    for (const auto& u : c.request) req.add_showuid(u);
    req.set_applyid("not read");
    ::ArtShow::ArtworkPriceListRes res;
    auto status = Call(&Stub::ArtworkPriceList, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> listed;
    for (const auto& d : res.data()) listed.push_back(d.artworkpriceuid());
    // Compared without regard to order, so these tests promise callers no particular sequence.
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(c.listed));
    EXPECT_EQ(res.msg(), "");
  }

  ::ArtShow::ShowDetailReq req;
  req.add_showuid(a);
  ::ArtShow::ArtworkPriceListRes res;
  ASSERT_TRUE(Call(&Stub::ArtworkPriceList, req, res).ok());
  // Points into the response, so it is valid only while res lives and is unchanged. The search is
  // needed because a1 may come at any position.
  const ::ArtShow::ArtworkPriceDetail* detail = nullptr;
  for (const auto& d : res.data()) {
    if (d.artworkpriceuid() == a1) detail = &d;
  }
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->showuid(), a);
  // InsertArtwork generated this uid and did not return it, so the check is on the 36 characters
  // of a UUID in its usual text form.
  EXPECT_EQ(detail->artworkuid().size(), 36u);
  EXPECT_EQ(detail->ruler(), 3);
  // The list returns the reward as the stored text, unlike ArtworkPrice, which returns a number.
  EXPECT_EQ(detail->reward(), "10");
  EXPECT_EQ(detail->saleaddress(), "Store A");
  EXPECT_EQ(detail->copyrightprice(), 50);
}

// --- UpdateArtworkReward ----------------------------------------------------

TEST_F(PriceRpc, UpdateArtworkRewardStoresTextsAndSetsStatusFourWithTheRewardSum) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::int32_t, std::string>> entries;  // ruler, reward text
    std::string packageReward;                                  // 77 before
  };
  // The sum is ruler times reward over the entries. The first case is 3*100 + 2*0 = 300. A sum of
  // 0 leaves the package's 77 in place, whether every term is 0 or -5 and 5 cancel. Overflow wraps
  // modulo 2^64: 2*(2^63-1) is 2^64-2, stored as -2, and (2^63-1)+3 becomes -2^63+2. Clamping
  // happens earlier, when a single text is read.
  const Case cases[] = {
      {"a number and a word", {{3, "100"}, {2, "abc"}}, "300"},
      {"every reward reads as 0", {{3, "0"}, {2, "none"}}, "77"},
      {"rewards that cancel out", {{1, "-5"}, {1, "5"}}, "77"},
      {"a product beyond 64 bits wraps", {{2, "9223372036854775807"}}, "-2"},
      {"a sum beyond 64 bits wraps", {{1, "9223372036854775807"}, {1, "3"}}, "-9223372036854775806"},
      {"the limit a long text reads as", {{1, "99999999999999999999"}}, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = InsertPackage(3);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [ruler, reward] : c.entries) {
      // The ruler is stored in the row and the reward travels in the request, so the sum needs
      // both sources. The starting text "old" differs from every new one, which makes an unwritten
      // row visible.
      entries.emplace_back(InsertArtwork({.show_uid = package, .ruler = ruler, .reward = "old"}), reward);
    }
    ::ArtShow::CommonRes res;
    auto status = Call(&Stub::UpdateArtworkReward, Rewards(entries), res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(res.msg(), "更新成功");
    // The status moves to 4 in every case, even when the sum is 0 and the reward stays as it was.
    EXPECT_THAT(Package(package), ElementsAre("4", c.packageReward));
    // The text is stored exactly as sent: "abc" and "none" are kept, although they count as 0 in
    // the sum.
    for (const auto& [uid, reward] : entries) EXPECT_EQ(ArtworkTexts(uid)[0], reward);
  }
}

TEST_F(PriceRpc, UpdateArtworkRewardTakesThePackageOfTheFirstRowThatNamesOneAndOnlyItsRows) {
  // Both packages start at status 3 with reward 77, so the one that must stay untouched can be
  // told from the one that moves to 4.
  const std::string first = InsertPackage(3), second = InsertPackage(3);
  const std::string a = InsertArtwork({.show_uid = first, .ruler = 2});
  const std::string b = InsertArtwork({.show_uid = second, .ruler = 5});
  ::ArtShow::CommonRes res;
  // The unknown entry writes nothing; the first package's artwork is
  // rewarded and summed into it; the artwork of the other package is
  // neither written nor counted.
  ASSERT_TRUE(Call(&Stub::UpdateArtworkReward, Rewards({{"no-such-artwork", "9"}, {a, "10"}, {b, "1"}}), res).ok());
  // 10 * 2 = 20. Counting the other package's artwork as well would give 20 + 1*5 = 25.
  EXPECT_THAT(Package(first), ElementsAre("4", "20"));
  EXPECT_THAT(Package(second), ElementsAre("3", "77"));
  EXPECT_EQ(ArtworkTexts(a)[0], "10");
  EXPECT_NE(ArtworkTexts(b)[0], "1");
  // The unknown uid must not create a row either, so the reward it carried is searched for in the
  // whole table.
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM artwork_price WHERE reward = '9'"), "0");
}

TEST_F(PriceRpc, FailedUpdateArtworkRewardLeavesArtworksAndPackageAsTheyWere) {
  struct Case {
    const char* label;
    std::string secondReward;
    // 0 means that no fault is installed; otherwise the status whose write to the package is made
    // to fail.
    int failingStatus;
    std::string printed;  // prefix of the standard output
  };
  // In both cases the first entry is valid, so a still reading "old" afterwards shows that the
  // update is all or nothing. The first case fails on an artwork and prints nothing; the second
  // fails on the package and prints one line. The fault uses 4 because that is the status this
  // update sets.
  const Case cases[] = {
      {"the second reward cannot be stored", std::string(300, '1'), 0, ""},
      {"the package cannot be updated", "20", 4, "update art_show err is : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = InsertPackage(3);
    const std::string a = InsertArtwork({.show_uid = package, .ruler = 2, .reward = "old"});
    const std::string b = InsertArtwork({.show_uid = package, .ruler = 2, .reward = "old"});
    // Held by pointer so that it is optional and can be lifted at a chosen moment; leaving the
    // scope early also destroys it.
    std::unique_ptr<FailingStatusWrite> fault;
    if (c.failingStatus != 0) fault = std::make_unique<FailingStatusWrite>(c.failingStatus);
    ::ArtShow::CommonRes res;
    auto [status, printed] = CallPrinting(&Stub::UpdateArtworkReward, Rewards({{a, "10"}, {b, c.secondReward}}), res);
    // Lifted straight after the call, so the checks below read the tables without the fault in
    // place.
    fault.reset();
    ExpectFailure(status, "更新失败");
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_THAT(printed, StartsWith(c.printed));
      EXPECT_THAT(printed, HasSubstr("injected failure"));
      // The first newline is also the last character, so the output is exactly one complete line.
      EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    }
    EXPECT_THAT(Package(package), ElementsAre("3", "77"));
    EXPECT_EQ(ArtworkTexts(a)[0], "old");
    EXPECT_EQ(ArtworkTexts(b)[0], "old");
  }
}

// --- UpdateArtworkSaleAddress -----------------------------------------------

TEST_F(PriceRpc, UpdateArtworkSaleAddressWritesTextsAndSetsStatusThree) {
  // Starts at 4 so that the move to 3 is visible. The reward must remain 77, since this update
  // changes the package's status and not its reward.
  const std::string package = InsertPackage(4);
  const std::string a = InsertArtwork({.show_uid = package, .saleAddress = "old"});
  const std::string b = InsertArtwork({.show_uid = package, .saleAddress = "old"});
  ::ArtShow::CommonRes res;
  auto status = Call(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{a, "北京门店"}, {b, ""}}), res);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.msg(), "更新成功");
  EXPECT_THAT(Package(package), ElementsAre("3", "77"));
  EXPECT_EQ(ArtworkTexts(a)[1], "北京门店");
  EXPECT_EQ(ArtworkTexts(b)[1], "");  // an empty address clears the stored one
}

TEST_F(PriceRpc, UpdateArtworkSaleAddressReadsOnlyTheFirstEntrysPackage) {
  // Two differences from UpdateArtworkReward are pinned here: the package is not searched for in
  // later entries when the first names no row, and artworks outside the chosen package are still
  // written.
  const std::string package = InsertPackage(4), other = InsertPackage(4);
  const std::string a = InsertArtwork({.show_uid = package});
  const std::string b = InsertArtwork({.show_uid = other});
  ::ArtShow::CommonRes res;
  // The first entry names no row: no package changes, the rest is written.
  ASSERT_TRUE(Call(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{"no-such-artwork", "x"}, {a, "S1"}}), res).ok());
  // Still 4, although the second entry names an artwork of this package.
  EXPECT_THAT(Package(package), ElementsAre("4", "77"));
  EXPECT_EQ(ArtworkTexts(a)[1], "S1");
  // Entries of another package are written; only the first entry's package moves.
  ASSERT_TRUE(Call(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{a, "S2"}, {b, "S3"}}), res).ok());
  EXPECT_THAT(Package(package), ElementsAre("3", "77"));
  EXPECT_THAT(Package(other), ElementsAre("4", "77"));
  EXPECT_EQ(ArtworkTexts(b)[1], "S3");
}

TEST_F(PriceRpc, FailedUpdateArtworkSaleAddressLeavesArtworksAndPackageAsTheyWere) {
  struct Case {
    const char* label;
    std::string secondAddress;
    int failingStatus;
    std::string printed;
  };
  // The same two failure points as for rewards: an artwork text that cannot be stored, and a
  // package write that fails. The fault uses 3, the status that this update sets.
  const Case cases[] = {
      {"the second address cannot be stored", std::string(300, 'x'), 0, ""},
      {"the package cannot be updated", "S2", 3, "update art_show err is : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = InsertPackage(4);
    const std::string a = InsertArtwork({.show_uid = package, .saleAddress = "old"});
    const std::string b = InsertArtwork({.show_uid = package, .saleAddress = "old"});
    std::unique_ptr<FailingStatusWrite> fault;
    if (c.failingStatus != 0) fault = std::make_unique<FailingStatusWrite>(c.failingStatus);
    ::ArtShow::CommonRes res;
    auto [status, printed] =
        CallPrinting(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{a, "S1"}, {b, c.secondAddress}}), res);
    // As in the reward test, the fault is gone before the rows are read back.
    fault.reset();
    ExpectFailure(status, "更新失败");
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_THAT(printed, StartsWith(c.printed));
      EXPECT_THAT(printed, HasSubstr("injected failure"));
    }
    EXPECT_THAT(Package(package), ElementsAre("4", "77"));
    // The first address was acceptable on its own, so "old" here means that the failure of a later
    // step also undid or prevented this write.
    EXPECT_EQ(ArtworkTexts(a)[1], "old");
    EXPECT_EQ(ArtworkTexts(b)[1], "old");
  }
}

// --- QuerySaleAddress -------------------------------------------------------

TEST_F(PriceRpc, QuerySaleAddressListsTheLiveRowsOfAParentAndPrintsEach) {
  auto insert = [](const char* address, const char* parent, int level, const char* store, bool removed = false) {
    // NOW() and NULL are SQL keywords, not values, so the deletion mark is spliced into the
    // statement while the other columns are bound, in the order address, parent, level, store.
    Exec(std::string("INSERT INTO sale_address (created_at, updated_at, deleted_at, address, parent_name, level,"
                     " store_id) VALUES (NOW(), NOW(), ") +
             (removed ? "NOW()" : "NULL") + ", ?, ?, ?, ?)",
         {std::string(address), std::string(parent), std::int64_t{level}, std::string(store)});
  };
  insert("北京", "0", 1, "s1");
  insert("上海", "0", 1, "s2");
  insert("gone", "0", 1, "s3", /*removed=*/true);
  // Stored with an empty parent. It would be listed for an empty request if that were matched
  // literally, so its absence proves that the default parent replaces the empty one.
  insert("no parent", "", 1, "s4");
  insert("朝阳店", "北京", 2, "s5");

  struct Case {
    const char* parent;
    std::vector<std::pair<std::string, std::string>> rows;  // address, store
  };
  // The soft-deleted "gone" has parent "0" but is expected in neither of the first two cases. A
  // parent without children gives an empty, successful answer.
  const Case cases[] = {
      {"", {{"北京", "s1"}, {"上海", "s2"}}},  // the parent "0" by default
      {"0", {{"北京", "s1"}, {"上海", "s2"}}},
      {"北京", {{"朝阳店", "s5"}}},
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parent \"" << c.parent << "\"");
    ::ArtShow::SaleAddressReq req;
    req.set_parentname(c.parent);
    ::ArtShow::SaleAddressRes res;
    auto [status, printed] = CallPrinting(&Stub::QuerySaleAddress, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& a : res.address()) rows.emplace_back(a.address(), a.storeid());
    EXPECT_THAT(rows, ::testing::UnorderedElementsAreArray(c.rows));
    EXPECT_EQ(res.msg(), "");
    // One dump line per row, naming the row's fields.
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Equal counts mean that rows left out of the answer are not printed either; for "nobody" the
    // output is empty.
    ASSERT_EQ(lines.size(), c.rows.size());
    for (const auto& [address, store] : c.rows) {
      // The characters after each value act as end marks: "StoreID:s1}" would not be satisfied by
      // a longer id such as s12.
      EXPECT_THAT(printed, HasSubstr("Address:" + address + " "));
      EXPECT_THAT(printed, HasSubstr("StoreID:" + store + "}"));
    }
    for (const auto& line : lines) EXPECT_THAT(line, StartsWith("{ID:"));
  }
}

// --- reads that fail --------------------------------------------------------

TEST_F(PriceRpc, ReadsThatFailAnswerTheirTexts) {
  const std::string package = InsertPackage(3);
  const std::string artwork = InsertArtwork({.show_uid = package});
  struct Case {
    const char* label;
    const char* table;
    std::function<grpc::Status()> call;
    std::string text;  // empty: the database's own text, naming the table
  };
  // Every request is valid enough to pass the argument checks, so the failure comes from the
  // missing table. For ArtworkPrice any non-empty uid will do, because the read fails before a
  // match matters.
  const Case cases[] = {
      {"ArtworkPrice", "artwork_price",
       [] {
         ::ArtShow::ArtworkPriceReq req;
         req.set_artworkuid("any");
         ::ArtShow::ArtworkPriceRes res;
         return Call(&Stub::ArtworkPrice, req, res);
       },
       "查询失败"},
      {"ArtworkPriceList", "artwork_price",
       [&] {
         ::ArtShow::ShowDetailReq req;
         req.add_showuid(package);
         ::ArtShow::ArtworkPriceListRes res;
         return Call(&Stub::ArtworkPriceList, req, res);
       },
       "查询失败"},
      {"UpdateArtworkReward reading an artwork", "artwork_price",
       [&] {
         ::ArtShow::CommonRes res;
         return Call(&Stub::UpdateArtworkReward, Rewards({{artwork, "1"}}), res);
       },
       "更新失败"},
      {"UpdateArtworkSaleAddress reading the first artwork", "artwork_price",
       [&] {
         ::ArtShow::CommonRes res;
         return Call(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{artwork, "S"}}), res);
       },
       "更新失败"},
      {"QuerySaleAddress", "sale_address",
       [] {
         ::ArtShow::SaleAddressReq req;
         ::ArtShow::SaleAddressRes res;
         return Call(&Stub::QuerySaleAddress, req, res);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Scoped to one iteration: four of the five cases take away the same table, so it has to be
    // back before the next one begins.
    TableAway away(c.table);
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    if (c.text.empty()) {
      // The database words this message itself, so only the table name is checked, not the full
      // text.
      EXPECT_THAT(status.error_message(), HasSubstr(c.table));
    } else {
      EXPECT_EQ(status.error_message(), c.text);
    }
  }
  // Neither failed update touched the package: the status is still 3, not the 4 that a reward
  // update would set, and the reward is still 77.
  EXPECT_THAT(Package(package), ElementsAre("3", "77"));
}

// --- package status across the methods --------------------------------------

TEST_F(PriceRpc, PackageStatusFollowsLinkingReleasingRewardsAndSaleAddresses) {
  // Starts with reward 0 instead of the usual 77, and the artwork has ruler 4, so the final reward
  // can only come from the update below.
  const std::string package = InsertPackage(1, 0);
  const std::string artwork = InsertArtwork({.show_uid = package, .ruler = 4});

  ::ArtShow::SaveApplyReq create;
  // Created without any linked package, so the first status change comes from UpdateApply and not
  // from here.
  create.set_applicant("applicant");
  create.set_applytime("2024-03-05");
  ::ArtShow::SaveApplyRes created;
  ASSERT_TRUE(Call(&Stub::CreateApply, create, created).ok());
  const std::string apply = created.applyuid();

  // Captures by reference and is called twice: once for the new application and once after its
  // package has been released. Both calls send the same package and address.
  auto link = [&] {
    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(apply);
    auto* rel = req.add_rel();
    rel->set_showuid(package);
    rel->set_address("hall");
    ::ArtShow::SaveApplyRes res;
    // Keeps what is written to std::cerr during the call out of the test output. The text is not
    // checked.
    Captured err(std::cerr);
    return Call(&Stub::UpdateApply, req, res);
  };
  // Collects the status after each step, so a single comparison at the end shows the whole
  // sequence and where it departs.
  std::vector<std::string> seen{Package(package)[0]};

  ASSERT_TRUE(link().ok());
  seen.push_back(Package(package)[0]);

  ::ArtShow::DelApplyReq clear;
  clear.add_applyuid(apply);
  ::ArtShow::CommonRes common;
  ASSERT_TRUE(Call(&Stub::DelApply, clear, common).ok());
  seen.push_back(Package(package)[0]);

  // The same application uid is used again, which shows that DelApply leaves it able to take a
  // package.
  ASSERT_TRUE(link().ok());
  seen.push_back(Package(package)[0]);

  ASSERT_TRUE(Call(&Stub::UpdateArtworkReward, Rewards({{artwork, "25"}}), common).ok());
  seen.push_back(Package(package)[0]);

  ASSERT_TRUE(Call(&Stub::UpdateArtworkSaleAddress, SaleAddresses({{artwork, "Store"}}), common).ok());
  seen.push_back(Package(package)[0]);

  // In order: 1 as inserted, 3 linked, 2 released, 3 linked again, 4 after the reward, 3 after the
  // sale address. Status 3 is reached both by linking and by a sale address, so the value alone
  // does not tell which step came last.
  EXPECT_THAT(seen, ElementsAre("1", "3", "2", "3", "4", "3"));
  // 25 * 4 = 100, and the sale-address update that followed left it alone.
  EXPECT_THAT(Package(package), ElementsAre("3", "100"));
  // The package was linked twice with one release in between, so exactly one live link must
  // remain; two would mean that the release left the first one live.
  EXPECT_THAT(Select("SELECT COUNT(*) FROM show_rel WHERE show_uid = ? AND deleted_at IS NULL", {package}),
              ElementsAre(ElementsAre("1")));
}

}  // namespace
}  // namespace artshow
