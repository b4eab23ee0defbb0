// Stores of artwork_price and sale_address against the test database.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "dao/artwork_price.h"
#include "dao/record_mapping.h"
#include "dao/sale_address.h"
#include "db/statement_log.h"
#include "support/db.h"
#include "support/store.h"

namespace artshow::test {
namespace {

using model::ArtworkPrice;
using Values = std::vector<std::pair<std::string, std::string>>;

// Serves as a time that no write under test can produce, so a row whose updated_at still reads
// this text was not written. The comparison is on text, so the form must match what the column
// gives back, down to the seconds and no fraction.
constexpr const char* kOld = "2001-01-01 00:00:00";

// Renders the value as the single parameter of a one-placeholder text, so fields of different
// types can be compared as strings and a failed comparison prints something readable.
std::string Show(const db::Value& v) { return db::StatementLog::Render("?", {v}); }

// Every data column of the two records (not the common ones) is equal.
void ExpectSameData(const ArtworkPrice& want, const ArtworkPrice& got) {
  // Walking the mapping rather than naming members means that a column added to the mapping is
  // compared here without a change to this helper.
  for (const auto& f : dao::Mapping<ArtworkPrice>::Fields()) {
    // The id and the time columns differ from row to row and are left out. The artwork_price_uid
    // is not skipped, so a caller must first put the expected UID into the wanted record.
    if (f.column == "id" || f.column.ends_with("_at")) continue;
    EXPECT_EQ(Show(dao::GetField(want, f)), Show(dao::GetField(got, f))) << f.column;
  }
}

// The numbers all differ from one another, so a value stored in the wrong column shows up as a
// mismatch. The UID stays empty because saving assigns it, and the Chinese text checks that
// non-ASCII characters survive the round trip.
ArtworkPrice Sample(const std::string& show, const std::string& artwork) {
  ArtworkPrice r;
  r.ShowUID = show;
  r.ArtworkUID = artwork;
  r.Tfnum = "TF-" + artwork;
  r.ArtworkName = "名画 " + artwork;
  r.ArtistName = "画家";
  r.SmallPic = "https://pic/" + artwork;
  r.Price = 1'000'000;
  r.RulerPrice = 20'000;
  r.Length = 120;
  r.Width = 80;
  r.Ruler = 9;
  r.ArtworkPrice = 700'000;
  r.MarketPrice = 1'200'000;
  r.CopyrightPrice = 300'000;
  r.ArtistPrice = 50'000;
  r.FloatPrice = -7;
  r.Reward = "15";
  r.SaleAddress = "上海";
  return r;
}

class ArtworkPriceStore : public DbTest {
 protected:
  // Takes the record by value: the UID assigned by the save lands in this copy and is handed back
  // as the result, while the caller's record stays as it was. Tests that reuse one record for
  // several rows depend on that.
  std::string Save(ArtworkPrice r) {
    auto s = dao::SaveArtworkPrice(pool(), r);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return r.ArtworkPriceUID;
  }

  // One column of the row with this uid, live or not; "NULL" for NULL.
  std::string Column(const std::string& uid, const std::string& column) {
    // A placeholder can bind a value but not a column name, so the name is joined into the text;
    // callers pass literals. There is no condition on deleted_at, which is what makes deleted rows
    // visible here.
    auto r = pool().Query("SELECT `" + column + "` FROM artwork_price WHERE artwork_price_uid = ?", {uid});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // The expectation above does not end the function, so a failed query must be caught before the
    // result is read. The returned text differs from both "NULL" and an empty column, which keeps
    // the three outcomes apart.
    if (!r || r->Empty()) return "<no row>";
    return r->At(0, 0).value_or("NULL");
  }

  // The assertion returns from this helper and not from the test that called it; the test is
  // marked as failed but runs on.
  void Exec(const std::string& sql, const db::Params& params = {}) {
    auto r = pool().Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Puts updated_at back to a fixed old time so that a write shows.
  void AgeAll() { Exec(std::string("UPDATE artwork_price SET updated_at = '") + kOld + "'"); }

  // Sets the deletion time with plain SQL, so the test picks the time itself and does not lean on
  // the delete functions it is meant to check.
  void Kill(const std::string& uid, const char* when) {
    Exec("UPDATE artwork_price SET deleted_at = ? WHERE artwork_price_uid = ?", {std::string(when), uid});
  }
};

// Canonical lower-case text of a version-4 UUID.
bool IsUuidV4(const std::string& s) {
  // The length test comes first because the fixed positions read below, up to index 19, must
  // exist.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Hyphens at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 digits.
    // Upper-case hex digits are refused in the other positions.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth group,
  // whose top two bits are 10 in this UUID variant, which leaves 8, 9, a and b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Uses the single save as the reference for the batch save: the same records go in both ways under
// two show UIDs, and the stored rows are then compared pairwise in id order.
TEST_F(ArtworkPriceStore, ArtworksSavedTogetherAreTheRowsSavedOneByOneInTheSameOrder) {
  // Runs that take one statement, several of one shape, and several shapes.
  for (std::size_t count : {1u, 3u, 10u, 70u}) {
    SCOPED_TRACE(count);
    // The table is not emptied between the counts, so the count goes into the show UIDs. For 10
    // records they are "single-10" and "multi-10", and neither query meets rows of another round.
    const std::string one_by_one = "single-" + std::to_string(count), together = "multi-" + std::to_string(count);
    std::vector<ArtworkPrice> batch;
    for (std::size_t i = 0; i < count; ++i) {
      ArtworkPrice r = Sample(one_by_one, "w" + std::to_string(i));
      // Stores the position in the row, so two rows swapped by the batch save would differ from
      // the reference at that index.
      r.Ruler = static_cast<std::int64_t>(i);
      // Odd positions get an empty reward and even ones their number, for example "2" for i = 2
      // and "" for i = 3, so one batch mixes zero and non-zero values.
      r.Reward = i % 2 ? "" : std::to_string(i);
      Save(r);
      // Changing the show is enough to reuse the record: Save worked on a copy, so r still has no
      // UID when it enters the batch.
      r.ShowUID = together;
      batch.push_back(r);
    }
    auto saved = dao::SaveArtworkPrices(pool(), batch);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;

    // Reads with plain SQL ordered by id, which follows the order of insertion. The lambda returns
    // a value, so it can use EXPECT but not ASSERT, and it gives an empty vector when the query
    // fails.
    auto read = [&](const std::string& show) {
      auto rows = pool().Query("SELECT * FROM artwork_price WHERE show_uid = ? ORDER BY id", {show});
      EXPECT_TRUE(rows.has_value());
      return rows ? dao::ReadAll<ArtworkPrice>(*rows) : std::vector<ArtworkPrice>{};
    };
    const auto want = read(one_by_one), got = read(together);
    // Must stop the test on a mismatch, because the loop below indexes want with the positions of
    // got.
    ASSERT_EQ(got.size(), want.size());
    std::set<std::string> uids;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The expected record is the stored single row with the two fields that have to differ
      // replaced: the show and the UID. The remaining data columns must match as they are.
      ArtworkPrice expected = want[i];
      expected.ShowUID = together;
      expected.ArtworkPriceUID = got[i].ArtworkPriceUID;  // each row has a new one
      ExpectSameData(expected, got[i]);
      EXPECT_EQ(got[i].ArtworkPriceUID, batch[i].ArtworkPriceUID) << "the records learn their UIDs";
      EXPECT_EQ(got[i].ArtworkPriceUID.size(), 36u);
      EXPECT_FALSE(got[i].DeletedAt.has_value());
      EXPECT_TRUE(got[i].CreatedAt.has_value());
      uids.insert(got[i].ArtworkPriceUID);
    }
    // A UID given to two rows would collapse in the set and make it smaller than the list of rows.
    EXPECT_EQ(uids.size(), got.size());
  }
}

TEST_F(ArtworkPriceStore, SaveGivesEachRowANewUuidAndStoresEveryColumn) {
  ArtworkPrice first = Sample("show-1", "a-1");
  // This 16-character text must be replaced by the save; the checks for 36 characters and UUID
  // form below would fail if it were kept.
  first.ArtworkPriceUID = "chosen-by-caller";
  ArtworkPrice second;  // all zero: still inserted with every column
  const auto before = db::Now();
  ASSERT_TRUE(dao::SaveArtworkPrice(pool(), first).has_value());
  ASSERT_TRUE(dao::SaveArtworkPrice(pool(), second).has_value());

  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->ArtworkPriceUID.size(), 36u);
    EXPECT_TRUE(IsUuidV4(r->ArtworkPriceUID)) << r->ArtworkPriceUID;
  }
  EXPECT_NE(first.ArtworkPriceUID, second.ArtworkPriceUID);
  // The save also fills in the row's id. The second record is inserted later and so must get the
  // larger one.
  EXPECT_NE(first.ID, 0u);
  EXPECT_GT(second.ID, first.ID);

  auto got = dao::QueryArtworkPriceByUid(SharedTestPool(), first.ArtworkPriceUID);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ExpectSameData(first, *got);
  EXPECT_EQ(got->ID, first.ID);
  ASSERT_TRUE(got->CreatedAt.has_value());
  EXPECT_GE(*got->CreatedAt, before);
  // A fresh row carries one and the same time in both columns. CreatedAt was shown to be set just
  // above, so two missing times cannot pass as equal.
  EXPECT_EQ(got->UpdatedAt, got->CreatedAt);
  EXPECT_FALSE(got->DeletedAt.has_value());

  auto zero = dao::QueryArtworkPriceByUid(SharedTestPool(), second.ArtworkPriceUID);
  ASSERT_TRUE(zero.has_value());
  ExpectSameData(second, *zero);
  // Column returns the text "NULL" for a NULL, so this tells a stored empty string from a column
  // the insert left out.
  EXPECT_EQ(Column(second.ArtworkPriceUID, "reward"), "") << "zero values are written, not left NULL";
  EXPECT_EQ(Column(second.ArtworkPriceUID, "price"), "0");
}

// A lookup that finds no live row succeeds with an all-zero record instead of failing. Callers
// therefore have to look at the UID or the ID, not at the status, to learn whether something was
// found.
TEST_F(ArtworkPriceStore, ReadsSeeOnlyLiveRows) {
  const auto live = Save(Sample("show-1", "a-1"));
  const auto dead = Save(Sample("show-1", "a-2"));
  const auto other = Save(Sample("show-2", "a-3"));
  Kill(dead, kOld);

  auto list = dao::ArtworkPriceList(SharedTestPool(), "show-1");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ArtworkPriceUID, live);
  auto none = dao::ArtworkPriceList(SharedTestPool(), "show-none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  struct Lookup {
    const char* name;
    std::function<Result<ArtworkPrice>()> call;
    std::string want_uid;  // empty: an all-zero record
  };
  // Covers both lookups with a live, a deleted and an unknown key. Artwork a-3 belongs to show-2,
  // which shows that the lookup by artwork needs no show.
  const Lookup lookups[] = {
      {"uid of a live row", [&] { return dao::QueryArtworkPriceByUid(SharedTestPool(), live); }, live},
      {"uid of a deleted row", [&] { return dao::QueryArtworkPriceByUid(SharedTestPool(), dead); }, ""},
      {"unknown uid", [] { return dao::QueryArtworkPriceByUid(SharedTestPool(), "no-such-uid"); }, ""},
      {"artwork of a live row", [] { return dao::QueryArtworkPriceByArtworkUid(SharedTestPool(), "a-3"); }, other},
      {"artwork of a deleted row", [] { return dao::QueryArtworkPriceByArtworkUid(SharedTestPool(), "a-2"); }, ""},
      {"unknown artwork", [] { return dao::QueryArtworkPriceByArtworkUid(SharedTestPool(), "a-9"); }, ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    auto got = l.call();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->ArtworkPriceUID, l.want_uid);
    if (l.want_uid.empty()) {
      // The whole record is compared with an empty one, so data of a deleted row cannot leak out
      // beside an empty UID.
      ExpectSameData(ArtworkPrice{}, *got);
      EXPECT_EQ(got->ID, 0u);
    }
  }
}

// Zero and empty fields mean "not given" to this update, so it cannot reset a column to zero.
// Clearing a reward takes UpdateArtworkInfoWithMap, which writes empty values too.
TEST_F(ArtworkPriceStore, UpdateWritesOnlyNonZeroFields) {
  const auto uid = Save(Sample("show-1", "a-1"));
  const auto sibling = Save(Sample("show-1", "a-2"));
  // Has to run after both saves and before the update: then an updated_at other than kOld proves a
  // write, and the sibling's unchanged one proves there was none.
  AgeAll();
  const auto created = Column(uid, "created_at");

  ArtworkPrice change;
  change.ArtworkPriceUID = uid;
  change.Price = 2'000'000;  // written
  change.ArtworkPrice = 0;   // kept
  change.Tfnum = "TF-new";   // written
  change.Reward = "";        // kept
  change.FloatPrice = -1;    // negative is not zero: written
  ASSERT_TRUE(dao::UpdateArtworkPrice(pool(), change).has_value());

  // Starts from the sample and repeats the three written fields. ArtworkPrice therefore stays at
  // 700000 and Reward at "15", although the change carried 0 and "" for them.
  ArtworkPrice want = Sample("show-1", "a-1");
  want.ArtworkPriceUID = uid;
  want.Price = 2'000'000;
  want.Tfnum = "TF-new";
  want.FloatPrice = -1;
  auto got = dao::QueryArtworkPriceByUid(SharedTestPool(), uid);
  ASSERT_TRUE(got.has_value());
  ExpectSameData(want, *got);
  EXPECT_NE(Column(uid, "updated_at"), kOld);
  EXPECT_EQ(Column(uid, "created_at"), created);
  EXPECT_EQ(Column(sibling, "updated_at"), kOld) << "only the named row is written";

  change.ArtworkPriceUID = "no-such-uid";
  EXPECT_TRUE(dao::UpdateArtworkPrice(pool(), change).has_value()) << "no matching row is no error";
}

TEST_F(ArtworkPriceStore, DeletesMarkOnlyLiveRowsAndLeaveUpdatedAt) {
  const auto a = Save(Sample("show-1", "a-1"));
  const auto b = Save(Sample("show-1", "a-2"));
  const auto c = Save(Sample("show-1", "a-3"));
  const auto d = Save(Sample("show-2", "a-4"));
  AgeAll();

  // Both bounds are formatted like the column, year first, so comparing the texts compares the
  // times. The upper bound also catches a row that was not deleted, since "NULL" sorts after any
  // text that starts with a digit.
  const auto before = db::FormatTime(db::Now());
  ASSERT_TRUE(dao::DelArtworkPrice(pool(), {a, b}).has_value());
  // An empty list succeeds and must not turn into a delete without a condition; c still being live
  // below confirms it.
  ASSERT_TRUE(dao::DelArtworkPrice(pool(), {}).has_value());
  const auto after = db::FormatTime(db::Now());
  for (const auto& uid : {a, b}) {
    const auto deleted = Column(uid, "deleted_at");
    EXPECT_GE(deleted, before);
    EXPECT_LE(deleted, after);
    EXPECT_EQ(Column(uid, "updated_at"), kOld);
  }
  EXPECT_EQ(Column(c, "deleted_at"), "NULL");

  // Rows a and b are already deleted here, so c is the one live row of show-1 left to mark.
  ASSERT_TRUE(dao::DelArtworkPriceByShowUid(pool(), "show-1").has_value());
  EXPECT_NE(Column(c, "deleted_at"), "NULL");
  EXPECT_EQ(Column(c, "updated_at"), kOld);
  EXPECT_EQ(Column(d, "deleted_at"), "NULL") << "another package's artworks stay";
}

TEST_F(ArtworkPriceStore, DeletedRowsAreUntouchedByEveryWrite) {
  struct Write {
    const char* name;
    std::function<Status(const std::string& uid)> call;
  };
  // The entries that ignore the uid aim at show-1, the show of the deleted row, so without the
  // check for live rows they would hit it.
  const Write writes[] = {
      {"UpdateArtworkPrice",
       [&](const std::string& uid) {
         ArtworkPrice r;
         r.ArtworkPriceUID = uid;
         r.Price = 1;
         r.Reward = "99";
         return dao::UpdateArtworkPrice(pool(), r);
       }},
      {"UpdateArtworkInfoWithMap by uid",
       [&](const std::string& uid) {
         return dao::UpdateArtworkInfoWithMap(pool(), {{"reward", "99"}}, "", uid);
       }},
      {"UpdateArtworkInfoWithMap by show",
       [&](const std::string&) {
         return dao::UpdateArtworkInfoWithMap(pool(), {{"reward", "99"}}, "show-1", "");
       }},
      {"DelArtworkPrice", [&](const std::string& uid) { return dao::DelArtworkPrice(pool(), {uid}); }},
      {"DelArtworkPriceByShowUid", [&](const std::string&) { return dao::DelArtworkPriceByShowUid(pool(), "show-1"); }},
  };
  // Differs from both kOld and the current time, so a second deletion that overwrote the first
  // would be noticed.
  constexpr const char* kFirstDeletion = "2002-02-02 02:02:02";
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    TruncateAll(pool());
    const auto uid = Save(Sample("show-1", "a-1"));
    Kill(uid, kFirstDeletion);
    // Comes after Kill so that the deleted row ends up with the known updated_at whatever Kill's
    // statement did to it.
    AgeAll();
    // Matching no live row counts as success for these writes; the checks that follow are what
    // show that nothing changed. The calls try to store reward "99" and price 1 against the stored
    // "15" and 1000000.
    ASSERT_TRUE(w.call(uid).has_value());
    EXPECT_EQ(Column(uid, "deleted_at"), kFirstDeletion);
    EXPECT_EQ(Column(uid, "updated_at"), kOld);
    EXPECT_EQ(Column(uid, "reward"), "15");
    EXPECT_EQ(Column(uid, "price"), "1000000");
  }
}

TEST_F(ArtworkPriceStore, UpdateArtworkInfoWithMapWritesEveryEntryToTheChosenRows) {
  // Rows a and b belong to show-1, c to show-2; all start with reward "15"
  // and sale address "上海".
  struct Row {
    std::string reward = "15";
    std::string sale_address = "上海";
    std::string show;
    // Tells whether updated_at must have moved, which reveals a write even where the new value
    // equals the old one.
    bool written = false;
  };
  // The UID of row a exists only after the save inside the loop, so a case names the row with this
  // marker and the loop puts the real UID in.
  enum Target { kNone, kA };
  struct Case {
    const char* name;
    Values values;
    std::string show_key;
    Target artwork_key;
    bool ok;
    Row a, b, c;
  };
  const Row a0{.show = "show-1"}, b0{.show = "show-1"}, c0{.show = "show-2"};
  // Works on a copy of the row and marks it as written. For example, with(a0, "8", "上海") expects
  // reward "8", the old address, still show-1, and a new updated_at.
  auto with = [](Row r, std::string reward, std::string sale) {
    r.reward = std::move(reward);
    r.sale_address = std::move(sale);
    r.written = true;
    return r;
  };
  // Refused calls expect a0, b0 and c0 untouched even when a good entry stands beside the bad one:
  // with reward and colour given together, the reward must not be written either. Key columns, in
  // contrast, are dropped quietly and the other entries still apply.
  const std::vector<Case> cases = {
      {"by artwork: an empty reward clears it", {{"reward", ""}}, "", kA, true, with(a0, "", "上海"), b0, c0},
      {"by show: clears every live artwork of the package",
       {{"reward", ""}, {"sale_address", ""}},
       "show-1",
       kNone,
       true,
       with(a0, "", ""),
       with(b0, "", ""),
       c0},
      {"by show: a show_uid entry moves nothing",
       {{"show_uid", "show-2"}, {"reward", "8"}},
       "show-1",
       kNone,
       true,
       with(a0, "8", "上海"),
       with(b0, "8", "上海"),
       c0},
      {"the artwork key wins over the show key", {{"reward", "7"}}, "show-1", kA, true, with(a0, "7", "上海"), b0, c0},
      {"by artwork: an artwork_price_uid entry is left out",
       {{"artwork_price_uid", "hijacked"}, {"sale_address", "北京"}},
       "",
       kA,
       true,
       with(a0, "15", "北京"),
       b0,
       c0},
      {"both keys empty: nothing", {{"reward", ""}}, "", kNone, true, a0, b0, c0},
      {"an unknown column: nothing", {{"reward", ""}, {"colour", "red"}}, "show-1", kNone, false, a0, b0, c0},
      {"a name that is no plain column: nothing", {{"reward`='x',`sale_address", "y"}}, "", kA, false, a0, b0, c0},
      {"a common column: nothing", {{"deleted_at", "2020-01-01 00:00:00"}}, "", kA, false, a0, b0, c0},
      {"a column given twice: nothing", {{"reward", "1"}, {"reward", "2"}}, "", kA, false, a0, b0, c0},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TruncateAll(pool());
    const std::string a = Save(Sample("show-1", "a-1"));
    const std::string b = Save(Sample("show-1", "a-2"));
    const std::string c = Save(Sample("show-2", "a-3"));
    AgeAll();
    LogCapture logs;
    auto s = dao::UpdateArtworkInfoWithMap(pool(), k.values, k.show_key, k.artwork_key == kA ? a : "");
    EXPECT_EQ(s.has_value(), k.ok);
    // A refused set of values is both returned and logged, in exactly one record. The double space
    // belongs to the message text.
    if (!k.ok) {
      ASSERT_EQ(logs.Records().size(), 1u);
      EXPECT_EQ(logs.Records()[0].payload, LogLine("Artwork price update  err", s.error()));
    }
    // Looks at the three rows in every case, so a write that reaches too far is caught as well as
    // one that is missing.
    for (const auto& [uid, want] : {std::pair{a, k.a}, std::pair{b, k.b}, std::pair{c, k.c}}) {
      EXPECT_EQ(Column(uid, "reward"), want.reward) << uid;
      EXPECT_EQ(Column(uid, "sale_address"), want.sale_address) << uid;
      EXPECT_EQ(Column(uid, "show_uid"), want.show) << uid;
      EXPECT_EQ(Column(uid, "updated_at") != kOld, want.written) << uid;
    }
  }
}

TEST_F(ArtworkPriceStore, FailingStatementsAreLoggedAndReturned) {
  const auto uid = Save(Sample("show-1", "a-1"));
  // The text is the message expected in the log. The update logs the same message as the save, and
  // the two deletes share one, so the message alone does not tell which function failed.
  const FailingCall calls[] = {
      {"Artwork price save err",
       [&] {
         ArtworkPrice r = Sample("show-1", "a-2");
         return dao::SaveArtworkPrice(pool(), r);
       }},
      {"Artwork price save err",
       [&] {
         ArtworkPrice r;
         r.ArtworkPriceUID = uid;
         r.Price = 5;
         return dao::UpdateArtworkPrice(pool(), r);
       }},
      {"Artwork list err", [&] { return StatusOf(dao::ArtworkPriceList(SharedTestPool(), "show-1")); }},
      {"Artwork price  artwork_id query err",
       [&] { return StatusOf(dao::QueryArtworkPriceByArtworkUid(SharedTestPool(), "a-1")); }},
      {"Artwork price  id  query err", [&] { return StatusOf(dao::QueryArtworkPriceByUid(SharedTestPool(), uid)); }},
      {"Artwork delete  err", [&] { return dao::DelArtworkPrice(pool(), {uid}); }},
      {"Artwork delete  err", [&] { return dao::DelArtworkPriceByShowUid(pool(), "show-1"); }},
      {"Artwork price update  err",
       [&] {
         return dao::UpdateArtworkInfoWithMap(pool(), {{"reward", ""}}, "", uid);
       }},
  };
  ExpectEachFailsAndLogsOnce("artwork_price", calls);
}

TEST_F(ArtworkPriceStore, UidStatementsUseAnIndex) {
  std::vector<std::string> uids;
  // Makes forty rows with distinct UIDs, spread over four shows. A condition on the UID then picks
  // one row in forty, which gives the index an advantage over reading the whole table.
  for (int i = 0; i < 40; ++i) uids.push_back(Save(Sample("show-" + std::to_string(i % 4), "a")));
  // Stands between the store functions and the pool and keeps the SQL and parameters they send.
  // The index check thus runs on the real statement and not on a copy that could drift away from
  // it.
  RecordingHandle recorder(pool());

  struct Statement {
    const char* name;
    std::function<Status()> run;
  };
  const Statement statements[] = {
      {"UpdateArtworkPrice",
       [&] {
         ArtworkPrice r;
         r.ArtworkPriceUID = uids[7];
         r.Price = 3;
         return dao::UpdateArtworkPrice(recorder, r);
       }},
      {"UpdateArtworkInfoWithMap",
       [&] {
         return dao::UpdateArtworkInfoWithMap(recorder, {{"reward", "1"}}, "", uids[9]);
       }},
      {"DelArtworkPrice",
       [&] {
         return dao::DelArtworkPrice(recorder, {uids[3], uids[5]});
       }},
  };
  for (const auto& s : statements) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(IndexUsed(pool(), recorder.Sql(), recorder.Params()), "idx_artwork_price_uid") << recorder.Sql();
  }
  // The lookup by uid has the same condition as the update.
  EXPECT_EQ(
      IndexUsed(pool(),
                "SELECT * FROM `artwork_price` WHERE artwork_price_uid = ?  AND `artwork_price`.`deleted_at` IS NULL",
                {uids[11]}),
      "idx_artwork_price_uid");
}

class SaleAddressStore : public DbTest {};

TEST_F(SaleAddressStore, ListsTheLiveRowsOfExactlyOneParent) {
  // The parents include the text "0", an empty string and a NULL. A3 is deleted, and C1 with its
  // NULL parent belongs to none of the results, because NULL equals nothing in SQL, not even the
  // empty string.
  auto r = pool().Exec(
      "INSERT INTO sale_address (address, parent_name, level, store_id, deleted_at) VALUES "
      "('A1', '0', 1, 's-1', NULL), ('A2', '0', 2, 's-2', NULL), ('A3', '0', 1, 's-3', '2001-01-01'), "
      "('B1', '', 1, 's-4', NULL), ('C1', NULL, 1, 's-5', NULL), ('D1', '华东', 3, 's-6', NULL)",
      {});
  ASSERT_TRUE(r.has_value()) << r.error().message;

  const std::map<std::string, std::set<std::string>> cases = {
      {"0", {"A1", "A2"}}, {"", {"B1"}}, {"华东", {"D1"}}, {"none", {}}};
  for (const auto& [parent, want] : cases) {
    SCOPED_TRACE("parent \"" + parent + "\"");
    auto got = dao::QuerySaleAddress(SharedTestPool(), parent);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::set<std::string> addresses;
    for (const auto& a : *got) {
      addresses.insert(a.Address);
      EXPECT_EQ(a.ParentName, parent);
    }
    EXPECT_EQ(addresses, want);
  }

  auto got = dao::QuerySaleAddress(SharedTestPool(), "华东");
  // The second condition is evaluated only when the query succeeded, so size() is not read from an
  // error.
  ASSERT_TRUE(got.has_value() && got->size() == 1u);
  EXPECT_EQ((*got)[0].Level, 3);
  EXPECT_EQ((*got)[0].StoreID, "s-6");
}

// Unlike the artwork_price functions, this query leaves logging to its caller, who gets the error
// with the table's name in the message.
TEST_F(SaleAddressStore, AFailureIsReturnedWithoutALogRecord) {
  TableAway away("sale_address");
  LogCapture logs;
  auto got = dao::QuerySaleAddress(SharedTestPool(), "0");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("sale_address"), std::string::npos);
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace artshow::test
