// Builders between messages and records: the rules that are more than a field
// copy (status narrowing and widening, the package-UID fallback, what an added
// artwork leaves out, the sale-address dump).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "serializer/sale_address.h"
#include "serializer/show_apply.h"
#include "serializer/show_rel.h"

namespace artshow::serializer {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

// ---------------------------------------------------------------------------
// Package status

TEST(BuildArtShowRecord, StoresRequestedStatusInEightBits) {
  struct Case {
    std::int32_t requested;
    std::int8_t stored;
  };
  const Case cases[] = {
      {0, 1},   {1, 1},   {2, 2},   {3, 3},       {4, 4},      {127, 127},   {128, -128}, {255, -1},
      {256, 0}, {257, 1}, {-1, -1}, {-128, -128}, {-129, 127}, {kMax32, -1}, {kMin32, 0},
  };
  for (const Case& c : cases) {
    ::ArtShow::SaveShowReq req;
    req.set_isshow(c.requested);
    EXPECT_EQ(BuildArtShowRecord(req).IsShow, c.stored) << "requested " << c.requested;
  }
}

TEST(BuildShowDetailMessage, WidensStatusWithItsSign) {
  model::ArtShowRes row;
  row.IsShow = -1;
  EXPECT_EQ(BuildShowDetailMessage(row).isshow(), -1);
  EXPECT_EQ(BuildShowStatusMessage(row).isshow(), -1);
  row.IsShow = 3;
  EXPECT_EQ(BuildShowStatusMessage(row).isshow(), 3);
}

TEST(BuildShowDetailMessages, AppendsOneDetailPerRowInOrder) {
  std::vector<model::ArtShowRes> rows(3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].ShowUID = "show-" + std::to_string(i);
    rows[i].Address = "hall-" + std::to_string(i);
    rows[i].ShowTime = "2024-0" + std::to_string(i + 1);
  }
  ::ArtShow::ShowListRes res;
  res.add_data()->set_showuid("already-there");
  BuildShowDetailMessages(rows, res.mutable_data());
  ASSERT_EQ(res.data_size(), 4);
  EXPECT_EQ(res.data(0).showuid(), "already-there");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(res.data(i + 1).showuid(), rows[static_cast<std::size_t>(i)].ShowUID);
    EXPECT_EQ(res.data(i + 1).address(), rows[static_cast<std::size_t>(i)].Address);
    EXPECT_EQ(res.data(i + 1).showtime(), rows[static_cast<std::size_t>(i)].ShowTime);
  }
  EXPECT_EQ(BuildShowDetailMessages(rows).size(), 3);
  EXPECT_TRUE(BuildShowDetailMessages(std::vector<model::ArtShowRes>{}).empty());
}

TEST(BuildArtShowStatusRecord, SetsOnlyUidAndStatus) {
  // A record update writes every non-zero field, so anything else set here
  // would change the package.
  const model::ArtShow show = model::BuildArtShowStatusRecord("show-1", 3);
  EXPECT_EQ(show.ShowUID, "show-1");
  EXPECT_EQ(show.IsShow, 3);
  EXPECT_TRUE(show.ShowSeq.empty() && show.ShowName.empty() && show.ArtistName.empty() && show.ArtistUID.empty() &&
              show.CreateTime.empty() && show.Operator.empty());
  EXPECT_EQ(show.ArtworkNum, 0);
  EXPECT_EQ(show.Ruler, 0);
  EXPECT_EQ(show.Price, 0);
  EXPECT_EQ(show.Reward, 0);
  EXPECT_EQ(show.ID, 0u);
}

// ---------------------------------------------------------------------------
// Artworks of a package

::ArtShow::ArtworkDetail Entry(const std::string& show_uid) {
  ::ArtShow::ArtworkDetail entry;
  entry.set_artworkpriceuid("ap-entry");
  entry.set_showuid(show_uid);
  entry.set_artworkuid("artwork-1");
  entry.set_ruler(4);
  entry.set_tfnum("TF-9");
  return entry;
}

TEST(ArtworkBuilders, PackageUidFallsBackToTheEntrysOnlyWhenEmpty) {
  struct Case {
    const char* given;
    const char* entry;
    const char* expected;
  };
  const Case cases[] = {
      {"show-new", "show-entry", "show-new"},
      {"show-new", "", "show-new"},
      {"", "show-entry", "show-entry"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail> entries;
    *entries.Add() = Entry(c.entry);
    const auto created = BuildArtworkRecords(entries, c.given);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].ShowUID, c.expected) << "creation, given '" << c.given << "', entry '" << c.entry << "'";
    EXPECT_EQ(BuildArtworkRecord(Entry(c.entry), c.given).ShowUID, c.expected)
        << "update, given '" << c.given << "', entry '" << c.entry << "'";
  }
}

TEST(ArtworkBuilders, OnlyCreationKeepsTfnumAndRecordUid) {
  google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail> entries;
  *entries.Add() = Entry("");
  const model::ArtworkPrice created = BuildArtworkRecords(entries, "show").at(0);
  EXPECT_EQ(created.Tfnum, "TF-9");
  EXPECT_EQ(created.ArtworkPriceUID, "ap-entry");

  const model::ArtworkPrice added = BuildArtworkRecord(Entry(""), "show");
  EXPECT_EQ(added.Tfnum, "");
  EXPECT_EQ(added.ArtworkPriceUID, "");
  EXPECT_EQ(added.ArtworkUID, "artwork-1");
  EXPECT_EQ(added.Ruler, 4);
}

TEST(ArtworkBuilders, CreationBuildsOneRecordPerEntryInOrderWithNoAmounts) {
  google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail> entries;
  for (int i = 0; i < 3; ++i) {
    ::ArtShow::ArtworkDetail* e = entries.Add();
    e->set_artworkuid("artwork-" + std::to_string(i));
    e->set_ruler(i + 1);
  }
  const auto records = BuildArtworkRecords(entries, "show");
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].ArtworkUID, "artwork-" + std::to_string(i));
    const model::ArtworkPrice& r = records[i];
    EXPECT_EQ(r.Price | r.RulerPrice | r.ArtworkPrice | r.MarketPrice | r.CopyrightPrice | r.ArtistPrice | r.FloatPrice,
              0);
    EXPECT_TRUE(r.Reward.empty() && r.SaleAddress.empty());
  }
  EXPECT_TRUE(BuildArtworkRecords({}, "show").empty());
}

TEST(BuildArtworkMessages, AppendsOneDetailPerRecordInOrder) {
  std::vector<model::ArtworkPrice> records(2);
  records[0].ArtworkPriceUID = "ap-0";
  records[0].Reward = "not a number";  // carried as text, not read
  records[1].ArtworkPriceUID = "ap-1";
  ::ArtShow::ShowArtworkDetailRes res;
  BuildArtworkMessages(records, res.mutable_data());
  ASSERT_EQ(res.data_size(), 2);
  EXPECT_EQ(res.data(0).artworkpriceuid(), "ap-0");
  EXPECT_EQ(res.data(0).reward(), "not a number");
  EXPECT_EQ(res.data(1).artworkpriceuid(), "ap-1");
  EXPECT_EQ(BuildArtworkMessages(records).size(), 2);
}

// ---------------------------------------------------------------------------
// Rewards

TEST(BuildArtworkPriceMessage, ReadsTheRewardAndAlwaysCarriesData) {
  model::ArtworkPrice record;
  const ::ArtShow::ArtworkPriceRes empty = BuildArtworkPriceMessage(record);
  EXPECT_TRUE(empty.has_data()) << "an artwork in no package answers zeros, not an absent Data";
  EXPECT_EQ(empty.data().reward(), 0);
  EXPECT_TRUE(empty.msg().empty());

  record.Reward = "120";
  EXPECT_EQ(BuildArtworkPriceMessage(record).data().reward(), 120);
  record.Reward = "reward";
  EXPECT_EQ(BuildArtworkPriceMessage(record).data().reward(), 0);
}

// ---------------------------------------------------------------------------
// Applications and links

TEST(BuildShowApplyRecord, WidensStatusAndLeavesTheNumberEmpty) {
  ::ArtShow::SaveApplyReq req;
  req.set_status(-3);
  req.add_rel()->set_showuid("show-1");
  const model::ShowApply apply = BuildShowApplyRecord(req);
  EXPECT_EQ(apply.Status, -3);
  EXPECT_TRUE(apply.ApplySeq.empty());
}

TEST(BuildApplyDetailMessage, NarrowsStatusToItsLow32Bits) {
  struct Case {
    std::int64_t stored;
    std::int32_t wire;
  };
  const Case cases[] = {
      {2, 2},
      {-1, -1},
      {std::int64_t{kMax32}, kMax32},
      {std::int64_t{kMax32} + 1, kMin32},
      {(std::int64_t{1} << 32) + 7, 7},
      {std::int64_t{kMin32} - 1, kMax32},
      {kMax64, -1},
      {kMin64, 0},
  };
  for (const Case& c : cases) {
    model::ShowApply record;
    record.Status = c.stored;
    EXPECT_EQ(BuildApplyDetailMessage(record).status(), c.wire) << c.stored;
  }
}

TEST(BuildShowRelRecords, TakesTheApplicationFromTheRequestNotTheEntry) {
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid("apply-req");
  for (int i = 0; i < 3; ++i) {
    ::ArtShow::ShowRel* rel = req.add_rel();
    rel->set_applyuid("apply-entry");
    rel->set_showuid("show-" + std::to_string(i));
    rel->set_index(i);
    if (i == 1) rel->set_showreluid("rel-1");
  }
  const std::vector<model::ShowRel> rels = BuildShowRelRecords(req);
  ASSERT_EQ(rels.size(), 3u);
  for (std::size_t i = 0; i < rels.size(); ++i) {
    EXPECT_EQ(rels[i].ApplyUID, "apply-req");
    EXPECT_EQ(rels[i].ShowUID, "show-" + std::to_string(i));
    EXPECT_EQ(rels[i].ShowRelUID, i == 1 ? "rel-1" : "");
  }
  EXPECT_TRUE(BuildShowRelRecords(::ArtShow::SaveApplyReq{}).empty());
}

// ---------------------------------------------------------------------------
// Sale addresses

TEST(BuildSaleAddressMessage, WritesOneLinePerRecordDumpingEveryField) {
  std::vector<model::SaleAddress> records(2);
  records[0].ID = 41;
  records[0].CreatedAt = model::Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}} + std::chrono::hours{7} +
                         std::chrono::minutes{8} + std::chrono::seconds{9};
  records[0].UpdatedAt = records[0].CreatedAt;
  records[0].Address = "North\nHall";
  records[0].ParentName = "0";
  records[0].Level = 2;
  records[0].StoreID = "S-1";
  records[1].ID = 42;
  records[1].Address = "South";
  records[1].StoreID = "S-2";

  std::ostringstream out;
  const ::ArtShow::SaleAddressRes res = BuildSaleAddressMessage(records, out);
  ASSERT_EQ(res.address_size(), 2);
  EXPECT_EQ(res.address(1).address(), "South");
  EXPECT_EQ(res.address(1).storeid(), "S-2");
  EXPECT_TRUE(res.msg().empty());

  EXPECT_EQ(out.str(),
            "{ID:41 CreatedAt:2024-03-05 07:08:09 UTC UpdatedAt:2024-03-05 07:08:09 UTC DeletedAt:NULL "
            "Address:North\\nHall ParentName:0 Level:2 StoreID:S-1}\n"
            "{ID:42 CreatedAt:NULL UpdatedAt:NULL DeletedAt:NULL Address:South ParentName: Level:0 "
            "StoreID:S-2}\n");

  std::ostringstream none;
  EXPECT_EQ(BuildSaleAddressMessage({}, none).address_size(), 0);
  EXPECT_TRUE(none.str().empty());
}

}  // namespace
}  // namespace artshow::serializer
