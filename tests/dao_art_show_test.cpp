// The exhibition-package store against the test database: package numbers,
// record updates and soft deletion, the listings with their live-row rules,
// paging and totals, the statistics, and what a failing statement leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "dao/art_show.h"
#include "dao/record_mapping.h"
#include "dao/transaction.h"
#include "support/db.h"
#include "support/store.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using model::ArtShow;
using model::ArtShowRes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using Listing = dao::Page<ArtShowRes>;

// Reads the year in the process's local time zone, because the expected package numbers carry the
// local year and not the UTC one. tm_year counts from 1900, so 124 comes back as 2024.
int LocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Builds the two digits by hand so that a leading zero survives: 2024 gives "24" and 2005 gives
// "05", where plain number formatting would give "5". The year must not be negative.
std::string TwoDigitYear(int year) {
  const int yy = year % 100;
  return std::string(1, static_cast<char>('0' + yy / 10)) + static_cast<char>('0' + yy % 10);
}

// Noon UTC on 1 July: inside that local year in every time zone.
model::Time MidYear(int year) { return std::chrono::sys_days(std::chrono::year(year) / 7 / 1) + 12h; }

// Listing rows are created a minute apart from here, so "newest first" is
// a strict order.
const model::Time kBase = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 8h;

// A package row as the tests write it.
struct Pkg {
  // The order of these fields matters: SeedPackages fills them by position as uid, name, seq,
  // artist, artist_uid, price, reward, is_show, minute, removed. A field inserted in the middle
  // would shift those values, and between fields of like type the compiler would not notice.
  std::string uid{};
  std::string name{};
  std::string seq{};
  std::string artist{};
  std::string artist_uid{};
  std::int64_t price = 0;
  std::int64_t reward = 0;
  std::int64_t is_show = 1;
  int minute = 0;  // created_at = kBase + minute
  // Add turns this into a deleted_at one hour after the creation time. When false, the column is
  // NULL, which is what makes a row live.
  bool removed = false;
  std::string op = "operator-1";
};

struct Link {
  // Nothing here requires the package to exist. One test links "no-such-package" on purpose to see
  // how a link without a package is listed.
  std::string show_uid{};
  std::string apply_uid{};
  std::string address{};
  std::string show_time{};
  bool removed = false;
};

// Keeps the order of the list, so a test can compare it with ElementsAreArray and check the
// sorting together with the selection.
std::vector<std::string> Names(const std::vector<ArtShowRes>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ShowName);
  return out;
}

// A uid alone does not identify a row of a joined listing, since a package comes back once for
// each distinct link. The pair tells such rows apart, and an empty address shows that no link was
// joined.
std::vector<std::pair<std::string, std::string>> UidAndAddress(const std::vector<ArtShowRes>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : list) out.emplace_back(r.ShowUID, r.Address);
  return out;
}

// Sets the paging and the statuses and leaves the other filters at their defaults. Tests that need
// a name, price or time filter set it on the returned query before running it.
dao::ShowListQuery ListReq(std::int32_t page, std::int32_t page_size, std::vector<std::int32_t> statuses = {}) {
  dao::ShowListQuery query;
  query.paging = {.page = page, .page_size = page_size};
  query.statuses = std::move(statuses);
  return query;
}

class ArtShowStoreTest : public DbTest {
 protected:
  void SetUp() override {
    // Has to come before the base set-up, so that tables a TableAway moved aside are under their
    // own names again when DbTest starts working on the database.
    PutBackTablesAway();
    DbTest::SetUp();
  }

  // Inserts with plain SQL instead of the store's own functions, so a test of reading does not
  // depend on the writing code. The artwork number 4, ruler 12 and create time "2024-03-01" are
  // fixed here, and WithRelFillsEveryFieldAndTheLiveLink expects exactly these. A failed ASSERT
  // leaves this helper but not the calling test, which goes on with the failure recorded.
  void Add(const Pkg& p) {
    const model::Time created = kBase + std::chrono::minutes(p.minute);
    auto r = pool().Exec(
        "INSERT INTO art_show (created_at, updated_at, deleted_at, show_uid, show_seq, show_name, artist_name, "
        "artist_uid, artwork_num, ruler, price, reward, create_time, operator, is_show) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {created, created, p.removed ? db::Value(created + 1h) : db::Value(db::Null{}), p.uid, p.seq, p.name, p.artist,
         p.artist_uid, std::int64_t{4}, std::int64_t{12}, p.price, p.reward, std::string("2024-03-01"), p.op,
         p.is_show});
    ASSERT_TRUE(r) << r.error().message;
  }

  // The link's own uid is built from package and address, for example "p1/Beijing Hall". Two links
  // of one package to the same address therefore share it, and some tests insert such pairs, so
  // the column has to accept duplicates.
  void Add(const Link& l) {
    const model::Time now = db::Now();
    auto r = pool().Exec(
        "INSERT INTO show_rel (created_at, updated_at, deleted_at, show_rel_uid, show_uid, apply_uid, `index`, "
        "address, show_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {now, now, l.removed ? db::Value(now) : db::Value(db::Null{}), l.show_uid + "/" + l.address, l.show_uid,
         l.apply_uid, std::int64_t{1}, l.address, l.show_time});
    ASSERT_TRUE(r) << r.error().message;
  }

  // The artwork is tied to its package by show_uid alone. Its own uid is derived from the package,
  // so a second call for the same package would repeat that uid.
  void AddArtwork(const std::string& show_uid, bool removed = false) {
    const model::Time now = db::Now();
    auto r = pool().Exec(
        "INSERT INTO artwork_price (created_at, updated_at, deleted_at, artwork_price_uid, show_uid) "
        "VALUES (?, ?, ?, ?, ?)",
        {now, now, removed ? db::Value(now) : db::Value(db::Null{}), show_uid + "-artwork", show_uid});
    ASSERT_TRUE(r) << r.error().message;
  }

  // `count` rows of the artist created at `at`, optionally removed.
  void AddArtistRows(const std::string& artist_uid, std::int64_t count, model::Time at, bool removed) {
    if (count == 0) return;
    // seq_1_to_1000 is a table of MariaDB's sequence engine holding the numbers 1 to 1000.
    // Selecting from it with seq <= count inserts all rows in one statement, which keeps the case
    // with 999 earlier packages fast. Only the artist and the time stamps are set.
    auto r = pool().Exec(
        "INSERT INTO art_show (created_at, updated_at, deleted_at, artist_uid) "
        "SELECT ?, ?, ?, ? FROM seq_1_to_1000 WHERE seq <= ?",
        {at, at, removed ? db::Value(at) : db::Value(db::Null{}), artist_uid, count});
    ASSERT_TRUE(r) << r.error().message;
    // Guards the limit of the sequence table: a count of 1200 would insert 1000 rows without any
    // SQL error, and the number expected later would be wrong for no visible reason.
    ASSERT_EQ(static_cast<std::int64_t>(r->affected_rows), count);
  }

  // Looks the row up without a deleted_at condition, so removed packages are found too. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value; after a failed query
  // the caller gets a default record.
  ArtShow Stored(const std::string& uid) {
    auto rows = pool().Query("SELECT * FROM art_show WHERE show_uid = ?", {uid});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? dao::ReadFirst<ArtShow>(*rows) : ArtShow{};
  }

  // Runs on the pool and not on a test's open transaction, so it sees committed rows only. A
  // failed or empty result gives -1, which no count can equal, so the caller's comparison fails as
  // well.
  std::int64_t Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool().Query(sql, params);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 0)) : -1;
  }
};

// ---------------------------------------------------------------------------
// Package numbers

class ArtShowStoreNumberTest : public ArtShowStoreTest {};

// Saves one package for each artist after seeding earlier rows, and checks the number built from
// the prefix, the two-digit year and the count plus one. Each case has its own artist, so the rows
// left by earlier cases do not change its count.
TEST_F(ArtShowStoreNumberTest, NumberIsTheArtistsCountInTheLocalYearPlusOne) {
  struct Case {
    const char* artist;
    const char* incoming;
    std::int64_t live_this_year;
    std::int64_t removed_this_year;
    std::int64_t last_year;
    const char* prefix;  // the incoming text after replacement
    const char* number;
  };
  // The count takes live and removed rows of this year: 2 live and 2 removed give 4, so the next
  // number is "005". Last year's 7 rows do not count, so that artist starts at "001". Three digits
  // are a minimum width and not a limit, as 999 rows lead to "1000".
  const Case cases[] = {
      {"first", "T", 0, 0, 0, "AS", "001"},
      {"tenth", "", 9, 0, 0, "", "010"},
      {"ninety-ninth", "T", 98, 0, 0, "AS", "099"},
      {"hundredth", "TT-T", 99, 0, 0, "ASAS-AS", "100"},
      {"thousandth", "xTx", 999, 0, 0, "xASx", "1000"},
      {"removed still count", "T", 2, 2, 0, "AS", "005"},
      {"a new year restarts", "T", 0, 0, 7, "AS", "001"},
      {"only capital T is replaced", "tT", 1, 0, 3, "tAS", "002"},
  };
  const int year = LocalYear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artist);
    AddArtistRows(c.artist, c.live_this_year, MidYear(year), false);
    AddArtistRows(c.artist, c.removed_this_year, MidYear(year), true);
    // The middle of the previous year is far from any year boundary, so the time zone of the
    // server or the process cannot move these rows into the current year.
    AddArtistRows(c.artist, c.last_year, MidYear(year - 1), false);

    auto tx = dao::BeginTransaction(pool());
    ASSERT_TRUE(tx) << tx.error().message;
    ArtShow record;
    record.ArtistUID = c.artist;
    record.ShowSeq = c.incoming;
    // The name has to differ from case to case, because the save refuses a name that a live
    // package already holds.
    record.ShowName = std::string("package of ") + c.artist;
    auto created = dao::SaveArtShowUnderFreeName(**tx, record);
    // Two different outcomes are checked: the result itself says whether the statements ran, and
    // the bool inside it says whether the name was free and the row was written.
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(*created);
    ASSERT_TRUE((*tx)->Commit());

    // In 2024 the incoming "TT-T" with 99 earlier rows becomes "ASAS-AS" + "24" + "100". An empty
    // incoming text stays empty, so the tenth package is just "24010".
    EXPECT_EQ(record.ShowSeq, c.prefix + TwoDigitYear(year) + c.number);
    EXPECT_EQ(Stored(record.ShowUID).ShowSeq, record.ShowSeq);
  }
}

TEST_F(ArtShowStoreNumberTest, SavedRowHoldsTheRecordWithItsNewIdentity) {
  auto tx = dao::BeginTransaction(pool());
  ASSERT_TRUE(tx);
  ArtShow record;
  record.ShowSeq = "T";
  record.ShowName = "Spring";
  record.ArtistName = "Li Bai";
  record.ArtistUID = "artist-1";
  record.ArtworkNum = 3;
  record.Ruler = 20;
  record.Price = 3000;
  record.Reward = 15;
  record.CreateTime = "2024-03-01 10:00";
  record.Operator = "op";
  record.IsShow = 1;
  ASSERT_TRUE(dao::SaveArtShow(**tx, record));
  ASSERT_TRUE((*tx)->Commit());

  // The uid is a random UUID of version 4: the third group starts with 4, and the fourth with 8,
  // 9, a or b, which mark version and variant. Letters must be in lower case.
  EXPECT_THAT(record.ShowUID,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The id the database gave the row has to be written back into the caller's record; the
  // comparison with the stored row below shows that it is the right one.
  EXPECT_GT(record.ID, 0u);
  const ArtShow stored = Stored(record.ShowUID);
  EXPECT_EQ(stored.ID, record.ID);
  EXPECT_EQ(stored.ShowSeq, record.ShowSeq);
  EXPECT_EQ(stored.ShowName, "Spring");
  EXPECT_EQ(stored.ArtistName, "Li Bai");
  EXPECT_EQ(stored.ArtworkNum, 3);
  EXPECT_EQ(stored.Ruler, 20);
  EXPECT_EQ(stored.Price, 3000);
  EXPECT_EQ(stored.Reward, 15);
  EXPECT_EQ(stored.CreateTime, "2024-03-01 10:00");
  EXPECT_EQ(stored.Operator, "op");
  EXPECT_EQ(stored.IsShow, 1);
  ASSERT_TRUE(stored.CreatedAt);
  // Exact equality holds only if the time kept in the record has no finer precision than the
  // column stores. A record holding more digits than the database keeps would differ from the row
  // read back.
  EXPECT_EQ(stored.CreatedAt, record.CreatedAt);
  EXPECT_EQ(stored.UpdatedAt, record.CreatedAt);
  EXPECT_FALSE(stored.DeletedAt);
  // The time is taken inside the save, so it can only be compared with the clock within a
  // tolerance. Five seconds leaves room for a slow database.
  EXPECT_LE(std::chrono::abs(*stored.CreatedAt - db::Now()), 5s);
}

// The count runs on the creating transaction: a second creation in the same
// transaction sees the first, uncommitted one.
TEST_F(ArtShowStoreNumberTest, CreationsInOneTransactionGetConsecutiveNumbers) {
  auto tx = dao::BeginTransaction(pool());
  ASSERT_TRUE(tx);
  ArtShow first, second;
  first.ArtistUID = second.ArtistUID = "artist-1";
  first.ShowSeq = second.ShowSeq = "T";
  ASSERT_TRUE(dao::SaveArtShow(**tx, first));
  ASSERT_TRUE(dao::SaveArtShow(**tx, second));
  // Scalar goes through the pool, outside the transaction, so both uncommitted rows are invisible
  // to it. That the second save still gets "002" shows that the count sees more than the pool
  // does.
  EXPECT_EQ(Scalar("SELECT count(*) FROM art_show"), 0) << "nothing is visible before the commit";
  ASSERT_TRUE((*tx)->Commit());

  const std::string yy = TwoDigitYear(LocalYear());
  EXPECT_EQ(first.ShowSeq, "AS" + yy + "001");
  EXPECT_EQ(second.ShowSeq, "AS" + yy + "002");
  EXPECT_NE(first.ShowUID, second.ShowUID);
  // The function returns the next number and not the bare count: two stored packages give 3. A
  // failed count becomes -1 and fails the comparison.
  EXPECT_EQ(dao::CountArtistNumInShowCurrentYear(pool(), "artist-1").value_or(-1), 3);
}

// The identity is put into the record before the insert runs, so a failing insert does not take it
// back. Callers cannot read a filled ShowUID as proof that the row was stored.
TEST_F(ArtShowStoreNumberTest, FailedInsertLeavesTheNewIdentityInTheRecord) {
  LogCapture log;
  auto tx = dao::BeginTransaction(pool());
  ASSERT_TRUE(tx);
  ArtShow record;
  record.ArtistUID = "artist-1";
  record.ShowSeq = "T";
  record.ShowName = std::string(300, 'x');  // longer than the column
  auto saved = dao::SaveArtShow(**tx, record);
  ASSERT_FALSE(saved);
  ASSERT_TRUE((*tx)->Rollback());

  EXPECT_EQ(record.ShowUID.size(), 36u);
  // The number is "001" because the artist has no rows yet. It was not used up by the failure,
  // since the next save counts the stored rows again.
  EXPECT_EQ(record.ShowSeq, "AS" + TwoDigitYear(LocalYear()) + "001");
  EXPECT_EQ(Scalar("SELECT count(*) FROM art_show"), 0);
  // A captured line is level, message and JSON fields, separated by tabs. ElementsAre with a
  // single entry also proves that the failure is logged once, with the same text that the caller
  // receives in the error.
  EXPECT_THAT(log.Lines(), ElementsAre("error\tArtShow err\t{\"error\": \"" + saved.error().message + "\"}"));
}

TEST_F(ArtShowStoreNumberTest, FailedCountInsertsNothingAndIsReportedUnlogged) {
  LogCapture log;
  {
    // The inner block ends the life of this object before the final count, because that count
    // needs the table back under its own name.
    TableAway parked("art_show");
    EXPECT_FALSE(dao::CountArtistNumInShowCurrentYear(pool(), "artist-1").has_value());
    EXPECT_TRUE(log.Lines().empty()) << "the count itself logs nothing";

    auto tx = dao::BeginTransaction(pool());
    ASSERT_TRUE(tx);
    ArtShow record;
    record.ArtistUID = "artist-1";
    record.ShowSeq = "T";
    auto saved = dao::SaveArtShow(**tx, record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(record.ShowSeq, "T") << "no number without a count";
    // This is the only line in the whole capture, so the failed count stayed silent here too and
    // SaveArtShow alone reported it.
    EXPECT_THAT(log.Lines(), ElementsAre("error\tArtShow err\t{\"error\": \"" + saved.error().message + "\"}"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM art_show"), 0);
}

// ---------------------------------------------------------------------------
// Record updates and soft deletion

class ArtShowStoreWriteTest : public ArtShowStoreTest {
 protected:
  const model::Time kOld = kBase;

  // A live package whose time stamps are kBase.
  void AddBase(const std::string& uid, bool removed = false) {
    // Every value the update test compares is non-zero here or in Add. A zero or empty text
    // written by mistake therefore changes the row and is noticed. The minute stays 0, which makes
    // the creation time exactly kBase.
    Add(Pkg{.uid = uid,
            .name = "Base",
            .seq = "AS24001",
            .artist = "Li Bai",
            .artist_uid = "artist-1",
            .price = 100,
            .reward = 10,
            .is_show = 2,
            .removed = removed,
            .op = "first operator"});
  }
};

TEST_F(ArtShowStoreWriteTest, UpdateWritesOnlyNonZeroFieldsAndNeverUidOrOperator) {
  struct Case {
    const char* name;
    std::function<void(ArtShow&)> patch;
    std::function<void(ArtShow&)> expect;  // applied to the base values
  };
  // The third case shows the limit of this update: a field set to 0 looks the same as one never
  // set, so UpdateArtShow cannot bring a status or reward back to 0. The price of -5 is non-zero
  // and is written, so the rule is "not zero" and not "positive".
  const Case cases[] = {
      {"zero and empty fields keep the stored values", [](ArtShow& r) { r.Operator = "someone else"; },
       [](ArtShow&) {}},
      {"every non-zero field is written, operator is not",
       [](ArtShow& r) {
         r.ShowSeq = "AS24009";
         r.ShowName = "Renamed";
         r.ArtistName = "Du Fu";
         r.ArtistUID = "artist-2";
         r.ArtworkNum = 7;
         r.Ruler = 30;
         r.Price = 4000;
         r.Reward = 25;
         r.CreateTime = "2025-01-01";
         r.IsShow = 3;
         r.Operator = "someone else";
       },
       [](ArtShow& e) {
         e.ShowSeq = "AS24009";
         e.ShowName = "Renamed";
         e.ArtistName = "Du Fu";
         e.ArtistUID = "artist-2";
         e.ArtworkNum = 7;
         e.Ruler = 30;
         e.Price = 4000;
         e.Reward = 25;
         e.CreateTime = "2025-01-01";
         e.IsShow = 3;
       }},
      {"status 0 and reward 0 are skipped, other fields written",
       [](ArtShow& r) {
         r.IsShow = 0;
         r.Reward = 0;
         r.Price = -5;
       },
       [](ArtShow& e) { e.Price = -5; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the table while the loop runs, so each case needs its own uid.
    // Otherwise Stored could return a row already changed by an earlier patch.
    const std::string uid = "show-" + std::to_string(++n);
    AddBase(uid);
    // The expectation starts from the row as stored, so a case lists only the fields it changes
    // and the others are checked as unchanged.
    ArtShow expected = Stored(uid);
    c.expect(expected);

    ArtShow patch;
    patch.ShowUID = uid;
    c.patch(patch);
    ASSERT_TRUE(dao::UpdateArtShow(pool(), patch));

    const ArtShow stored = Stored(uid);
    EXPECT_EQ(stored.ShowUID, uid);
    EXPECT_EQ(stored.Operator, "first operator");
    EXPECT_EQ(stored.ShowSeq, expected.ShowSeq);
    EXPECT_EQ(stored.ShowName, expected.ShowName);
    EXPECT_EQ(stored.ArtistName, expected.ArtistName);
    EXPECT_EQ(stored.ArtistUID, expected.ArtistUID);
    EXPECT_EQ(stored.ArtworkNum, expected.ArtworkNum);
    EXPECT_EQ(stored.Ruler, expected.Ruler);
    EXPECT_EQ(stored.Price, expected.Price);
    EXPECT_EQ(stored.Reward, expected.Reward);
    EXPECT_EQ(stored.CreateTime, expected.CreateTime);
    EXPECT_EQ(stored.IsShow, expected.IsShow);
    EXPECT_EQ(stored.CreatedAt, expected.CreatedAt);
    ASSERT_TRUE(stored.UpdatedAt);
    EXPECT_LE(std::chrono::abs(*stored.UpdatedAt - db::Now()), 5s) << "updated_at is always written";
  }
}

// Both writes succeed even when no live row matches, so callers cannot learn from the result
// whether a package existed. The removed row must keep its updated_at as well, which an update
// without the live-row condition would overwrite.
TEST_F(ArtShowStoreWriteTest, WritesWithoutALiveRowSucceedAndChangeNothing) {
  AddBase("removed", /*removed=*/true);
  const ArtShow before = Stored("removed");

  ArtShow patch;
  patch.ShowUID = "removed";
  patch.ShowName = "Renamed";
  patch.IsShow = 3;
  EXPECT_TRUE(dao::UpdateArtShow(pool(), patch));
  EXPECT_TRUE(dao::DelArtShow(pool(), "removed"));
  patch.ShowUID = "unknown";
  EXPECT_TRUE(dao::UpdateArtShow(pool(), patch));
  EXPECT_TRUE(dao::DelArtShow(pool(), "unknown"));

  const ArtShow after = Stored("removed");
  EXPECT_EQ(after.ShowName, before.ShowName);
  EXPECT_EQ(after.IsShow, before.IsShow);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(after.DeletedAt, before.DeletedAt) << "the first deletion time stays";
  EXPECT_EQ(Scalar("SELECT count(*) FROM art_show"), 1);
}

TEST_F(ArtShowStoreWriteTest, DeleteSetsDeletedAtOnlyOnceAndLeavesUpdatedAt) {
  AddBase("a");
  AddBase("b");
  auto tx = dao::BeginTransaction(pool());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(dao::DelArtShow(**tx, "a"));
  ASSERT_TRUE((*tx)->Commit());

  const ArtShow removed = Stored("a");
  ASSERT_TRUE(removed.DeletedAt);
  EXPECT_LE(std::chrono::abs(*removed.DeletedAt - db::Now()), 5s);
  // AddBase wrote kBase as the update time, so equality shows that deleting touches deleted_at
  // alone.
  EXPECT_EQ(removed.UpdatedAt, kOld);
  EXPECT_FALSE(Stored("b").DeletedAt) << "only the named package";

  // A second deletion keeps the first time.
  ASSERT_TRUE(pool().Exec("UPDATE art_show SET deleted_at = ? WHERE show_uid = 'a'", {kOld}));
  ASSERT_TRUE(dao::DelArtShow(pool(), "a"));
  // The deletion time was first moved back to kOld. Without that, the two deletions would lie so
  // close together that an overwritten time could look the same as a kept one.
  EXPECT_EQ(Stored("a").DeletedAt, kOld);
}

TEST_F(ArtShowStoreWriteTest, UniqueShowNameFindsOnlyLivePackages) {
  Add(Pkg{.uid = "live", .name = "Spring"});
  Add(Pkg{.uid = "gone", .name = "Autumn", .removed = true});
  struct Case {
    const char* name;
    const char* uid;
  };
  // A name that is not found is no error: the call succeeds with an empty record, and the empty
  // uid is the sign that the name is free. "Autumn" belongs to a removed package only and so
  // counts as free.
  for (const Case& c : {Case{"Spring", "live"}, Case{"Autumn", ""}, Case{"Winter", ""}}) {
    auto found = dao::UniqueShowName(SharedTestPool(), c.name);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->ShowUID, c.uid) << c.name;
    EXPECT_EQ(found->ShowName, "") << "only the uid is read";
  }
}

TEST_F(ArtShowStoreWriteTest, CreationUnderATakenNameWritesNothing) {
  Add(Pkg{.uid = "live", .name = "Spring"});
  Add(Pkg{.uid = "gone", .name = "Autumn", .removed = true});
  const auto count = [&] {
    auto rows = pool().Query("SELECT count(*) FROM art_show", {});
    return rows ? db::ToInt64(rows->At(0, 0)) : -1;
  };
  struct Case {
    const char* name;
    bool created;
  };
  for (const Case& c : {Case{"Spring", false}, Case{"Autumn", true}, Case{"Winter", true}}) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round because successful rounds add rows: the count goes from 2 to 2 for
    // "Spring", then to 3 for "Autumn" and 4 for "Winter".
    const std::int64_t before = count();
    auto tx = dao::BeginTransaction(pool());
    ASSERT_TRUE(tx);
    ArtShow record;
    record.ShowName = c.name;
    record.ArtistUID = "artist-x";
    auto created = dao::SaveArtShowUnderFreeName(**tx, record);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, c.created);
    // Committed in the refused case as well. A rollback would hide a row written by mistake,
    // whereas after the commit the count would show it.
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ(count(), before + (c.created ? 1 : 0));
    // A refusal comes before the identity is assigned, unlike a failed insert, which leaves the
    // new uid in the record.
    EXPECT_EQ(record.ShowUID.empty(), !c.created);
  }
}

// ---------------------------------------------------------------------------
// ArtShowListWithRel and ArtShowList

class ArtShowStoreListTest : public ArtShowStoreTest {
 protected:
  // The last number of each package is its minute, so newest first means p5, p4, p3, p2, p1. p4 is
  // a removed package with a live link and p5 a live package with a removed link. With these two a
  // test can tell the live-row condition on packages from the one on links.
  void SeedPackages() {
    Add(Pkg{"p1", "Spring Garden", "AS24001", "Li Bai", "art-li", 100, 10, 1, 1});
    Add(Pkg{"p2", "Autumn Moon", "AS24002", "Du Fu", "art-du", 500, 50, 3, 2});
    Add(Pkg{"p3", "Winter Snow", "AS23003", "Li Qingzhao", "art-qz", 900, 0, 2, 3});
    Add(Pkg{"p4", "Spring Removed", "AS24004", "Li Bai", "art-li", 100, 10, 1, 4, /*removed=*/true});
    Add(Pkg{"p5", "Summer Rain", "AS24005", "Wang Wei", "art-wang", 300, 30, 2, 5});
    Add(Link{"p1", "apply-1", "Beijing Hall", "2024-05-01"});
    Add(Link{"p2", "apply-1", "Shanghai Center", "2024-06-10"});
    Add(Link{"p4", "apply-1", "Beijing Hall", "2024-05-02"});
    Add(Link{"p5", "apply-2", "Beijing Old", "2024-05-03", /*removed=*/true});
  }
};

TEST_F(ArtShowStoreListTest, WithRelFiltersLivePackages) {
  SeedPackages();
  struct Case {
    const char* name;
    std::function<void(dao::ShowListQuery&)> filter;
    std::vector<std::string> expected;  // newest first
  };
  // Most filters would also match the removed p4, for instance "Spring" and "Li", so its absence
  // is checked again and again. "Spr_ng" finds "Spring Garden" because the text reaches the LIKE
  // pattern unescaped. A range filter applies only once its end is set, as the cases with only a
  // start show.
  const std::vector<Case> cases = {
      {"no filter: removed packages are left out",
       [](auto&) {},
       {"Summer Rain", "Winter Snow", "Autumn Moon", "Spring Garden"}},
      {"artist name", [](auto& r) { r.artist_name = "Li"; }, {"Winter Snow", "Spring Garden"}},
      {"show name", [](auto& r) { r.show_name = "Spring"; }, {"Spring Garden"}},
      {"an underscore is a wildcard", [](auto& r) { r.show_name = "Spr_ng"; }, {"Spring Garden"}},
      {"number", [](auto& r) { r.show_seq = "AS24"; }, {"Summer Rain", "Autumn Moon", "Spring Garden"}},
      {"show time between, of live links only",
       [](auto& r) {
         r.start_show_time = "2024-05-01";
         r.end_show_time = "2024-05-31";
       },
       {"Spring Garden"}},
      {"show time with only a start applies no condition",
       [](auto& r) { r.start_show_time = "2024-06-01"; },
       {"Summer Rain", "Winter Snow", "Autumn Moon", "Spring Garden"}},
      {"price with EndPrice 0 applies no condition",
       [](auto& r) { r.start_price = 500; },
       {"Summer Rain", "Winter Snow", "Autumn Moon", "Spring Garden"}},
      {"price between",
       [](auto& r) {
         // Both bounds are inclusive: the prices 300 and 500 lie exactly on them and are both
         // found. The reward case shows the same with 0 and 10.
         r.start_price = 300;
         r.end_price = 500;
       },
       {"Summer Rain", "Autumn Moon"}},
      {"reward with EndReward 0 applies no condition",
       [](auto& r) { r.start_reward = 40; },
       {"Summer Rain", "Winter Snow", "Autumn Moon", "Spring Garden"}},
      {"reward between", [](auto& r) { r.end_reward = 10; }, {"Winter Snow", "Spring Garden"}},
      {"address of live links only", [](auto& r) { r.address = "Beijing"; }, {"Spring Garden"}},
      {"statuses",
       [](auto& r) {
         // Several statuses widen the selection: 2 brings p5 and p3, and 3 adds p2. Different
         // filters narrow it instead, as the next case shows.
         r.statuses.push_back(2);
         r.statuses.push_back(3);
       },
       {"Summer Rain", "Winter Snow", "Autumn Moon"}},
      {"conditions combine",
       [](auto& r) {
         r.artist_name = "Li";
         r.statuses.push_back(1);
       },
       {"Spring Garden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ListReq(1, 10);
    c.filter(req);
    const Listing page = dao::ArtShowListWithRel(SharedTestPool(), req);
    ASSERT_TRUE(page.status) << page.status.error().message;
    EXPECT_THAT(Names(page.list), ElementsAreArray(c.expected));
    // Total and list length agree here because no seeded package has more than one live link.
    // WithRelListsDistinctLinksButCountsEveryLink shows where they part.
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size()));
  }
}

TEST_F(ArtShowStoreListTest, WithRelFillsEveryFieldAndTheLiveLink) {
  SeedPackages();
  const Listing page = dao::ArtShowListWithRel(SharedTestPool(), ListReq(1, 10));
  ASSERT_TRUE(page.status);
  ASSERT_EQ(page.list.size(), 4u);
  // With p4 left out, the order is p5, p3, p2, p1, so the oldest package has index 3. The size
  // check above must be an ASSERT, since this access would otherwise run past the end of a short
  // list.
  const ArtShowRes& p1 = page.list[3];
  EXPECT_EQ(p1.ShowUID, "p1");
  EXPECT_EQ(p1.ShowSeq, "AS24001");
  EXPECT_EQ(p1.ArtistName, "Li Bai");
  EXPECT_EQ(p1.ArtistUID, "art-li");
  EXPECT_EQ(p1.ArtworkNum, 4);
  EXPECT_EQ(p1.Ruler, 12);
  EXPECT_EQ(p1.Price, 100);
  EXPECT_EQ(p1.Reward, 10);
  EXPECT_EQ(p1.CreateTime, "2024-03-01");
  EXPECT_EQ(p1.Operator, "operator-1");
  EXPECT_EQ(p1.IsShow, 1);
  EXPECT_EQ(p1.Address, "Beijing Hall");
  EXPECT_EQ(p1.ShowTime, "2024-05-01");
  const ArtShowRes& p5 = page.list[0];
  EXPECT_EQ(p5.ShowUID, "p5");
  EXPECT_EQ(p5.Address, "") << "its only link is removed";
  EXPECT_EQ(p5.ShowTime, "");
}

TEST_F(ArtShowStoreListTest, WithRelListsDistinctLinksButCountsEveryLink) {
  Add(Pkg{.uid = "two-places", .name = "Two places", .minute = 1});
  Add(Link{"two-places", "apply-1", "Hall A", "2024-05-01"});
  Add(Link{"two-places", "apply-2", "Hall B", "2024-06-01"});
  Add(Link{"two-places", "apply-3", "Hall C", "2024-07-01", /*removed=*/true});
  Add(Pkg{.uid = "same-place", .name = "Same place twice", .minute = 2});
  Add(Link{"same-place", "apply-1", "Hall A", "2024-05-01"});
  // Differs from the link before it in the application only. The rows of this listing do not tell
  // the two apart, so they collapse into one, while the total still counts both.
  Add(Link{"same-place", "apply-2", "Hall A", "2024-05-01"});

  struct Case {
    const char* name;
    std::vector<std::int32_t> statuses;
    const char* show_name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::int64_t total;
  };
  const Case cases[] = {
      {"two live links: listed twice, counted twice",
       {},
       "Two places",
       {{"two-places", "Hall A"}, {"two-places", "Hall B"}},
       2},
      {"the same place and time: listed once, counted twice", {}, "Same place", {{"same-place", "Hall A"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A page size of 0 turns paging off, so the full list can be compared with the total.
    auto req = ListReq(0, 0, c.statuses);
    req.show_name = c.show_name;
    const Listing page = dao::ArtShowListWithRel(SharedTestPool(), req);
    ASSERT_TRUE(page.status);
    // Compared without order, because both rows of a package share its creation time and the
    // sorting leaves their order open.
    EXPECT_THAT(UidAndAddress(page.list), UnorderedElementsAreArray(c.rows));
    EXPECT_EQ(page.total, c.total);
  }
}

TEST_F(ArtShowStoreListTest, PlainListIncludesRemovedAndLeavesRewardAndPlaceEmpty) {
  SeedPackages();
  struct Case {
    std::vector<std::int32_t> statuses;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"Summer Rain", "Spring Removed", "Winter Snow", "Autumn Moon", "Spring Garden"}},
      {{1}, {"Spring Removed", "Spring Garden"}},
      {{1, 3}, {"Spring Removed", "Autumn Moon", "Spring Garden"}},
  };
  for (const auto& c : cases) {
    const Listing page = dao::ArtShowList(SharedTestPool(), ListReq(1, 10, c.statuses));
    ASSERT_TRUE(page.status) << page.status.error().message;
    EXPECT_THAT(Names(page.list), ElementsAreArray(c.expected));
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size()));
    // The packages are stored with rewards such as 10 and 50, and some have live links. Empty
    // values here therefore mean that this listing does not read those columns, not that the data
    // was missing.
    for (const auto& r : page.list) {
      EXPECT_EQ(r.Reward, 0) << r.ShowUID;
      EXPECT_EQ(r.Address, "") << r.ShowUID;
      EXPECT_EQ(r.ShowTime, "") << r.ShowUID;
      EXPECT_EQ(r.Operator, "operator-1") << r.ShowUID;
      EXPECT_FALSE(r.ArtistUID.empty()) << r.ShowUID;
    }
  }
}

// ---------------------------------------------------------------------------
// Paging, the same rule in all four listings

class ArtShowStorePagingTest : public ArtShowStoreTest {};

TEST_F(ArtShowStorePagingTest, PagesFollowTheRule) {
  // 35 rows with pages of 10 give three full pages and a last one of 5, so a partly filled page
  // and one beyond the end are both covered.
  constexpr int kRows = 35;
  std::vector<std::string> newest_first;
  for (int i = 1; i <= kRows; ++i) {
    const std::string uid = "p" + std::to_string(i);
    // Status 3 and the artist "pager" make the same 35 rows match all four listings, so one table
    // of cases and one total serve them all.
    Add(Pkg{.uid = uid, .name = uid, .artist_uid = "pager", .is_show = 3, .minute = i});
    newest_first.insert(newest_first.begin(), uid);
  }
  using Run = std::function<Listing(std::int32_t page, std::int32_t size)>;
  struct Listed {
    const char* name;
    Run run;
    // False for the listings whose row order is not compared with newest_first; for those the page
    // is checked by its size and the total.
    bool ordered;
  };
  const Listed listings[] = {
      {"ArtShowListWithRel", [](auto p, auto s) { return dao::ArtShowListWithRel(SharedTestPool(), ListReq(p, s)); },
       true},
      {"ArtShowList", [](auto p, auto s) { return dao::ArtShowList(SharedTestPool(), ListReq(p, s)); }, true},
      {"ArtShowListByApplyStatus",
       [](auto p, auto s) { return dao::ArtShowListByApplyStatus(SharedTestPool(), ListReq(p, s, {3})); }, false},
      {"QueryArtShowForArtwork",
       [](auto p, auto s) {
         return dao::QueryArtShowForArtwork(SharedTestPool(),
                                            {.paging = {.page = p, .page_size = s}, .artist_uid = "pager"});
       },
       false},
  };
  struct Case {
    std::int32_t page;
    std::int32_t size;
    int first;  // rows first..first+count-1 (1-based, newest first)
    int count;
  };
  // The nth newest row is p(36 - n), so page 3 holds rows 21 to 30, which are p15 down to p6. Page
  // 5 is empty but still reports the total of 35. Size 0 lists everything whatever the page, and
  // so does -1 on page 1. Page 0 with size -1 behaves differently: the failure test uses it to
  // make the page statement fail.
  const Case cases[] = {
      {0, 10, 1, 10}, {1, 10, 1, 10},   {3, 10, 21, 10},  {4, 10, 31, 5},
      {5, 10, 1, 0},  {1, 0, 1, kRows}, {7, 0, 1, kRows}, {1, -1, 1, kRows},
  };
  for (const auto& l : listings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(l.name) + " page " + std::to_string(c.page) + " size " + std::to_string(c.size));
      const Listing page = l.run(c.page, c.size);
      ASSERT_TRUE(page.status) << page.status.error().message;
      EXPECT_EQ(page.total, kRows);
      // Stops the test on a wrong size, so the order comparison that follows only deals with a
      // page of the expected length.
      ASSERT_EQ(page.list.size(), static_cast<std::size_t>(c.count));
      if (l.ordered && c.count > 0) {
        const std::vector<std::string> expected(newest_first.begin() + (c.first - 1),
                                                newest_first.begin() + (c.first - 1 + c.count));
        EXPECT_THAT(Names(page.list), ElementsAreArray(expected));
      }
    }
    // Pages 0 and 1 are the same page.
    EXPECT_THAT(Names(l.run(0, 10).list), ElementsAreArray(Names(l.run(1, 10).list))) << l.name;
  }
}

// ---------------------------------------------------------------------------
// Listings with every link row, and the lookups by application and UID

class ArtShowStoreLinkTest : public ArtShowStoreTest {};

TEST_F(ArtShowStoreLinkTest, ByApplyStatusIncludesRemovedPackagesAndLinks) {
  Add(Pkg{.uid = "s2-links", .name = "a", .reward = 9, .is_show = 2});
  Add(Link{"s2-links", "apply-1", "Hall A", "t1"});
  Add(Link{"s2-links", "apply-2", "Hall B", "t2", /*removed=*/true});
  Add(Pkg{.uid = "s2-removed", .name = "b", .is_show = 2, .removed = true});
  Add(Pkg{.uid = "s1", .name = "c", .is_show = 1});
  Add(Link{"s1", "apply-1", "Hall C", "t3"});
  const std::vector<std::pair<std::string, std::string>> status2 = {
      {"s2-links", "Hall A"}, {"s2-links", "Hall B"}, {"s2-removed", ""}};
  const std::vector<std::pair<std::string, std::string>> status1 = {{"s1", "Hall C"}};
  struct Case {
    std::vector<std::int32_t> statuses;
    const std::vector<std::pair<std::string, std::string>>* expected;
  };
  // Only one status takes effect, and it is the last one in the list: {2, 1} selects status 1 and
  // {1, 2} selects status 2. An empty list falls back to status 2.
  const Case cases[] = {{{}, &status2}, {{2}, &status2}, {{2, 1}, &status1}, {{1, 2}, &status2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    const Listing page = dao::ArtShowListByApplyStatus(SharedTestPool(), ListReq(1, 10, c.statuses));
    ASSERT_TRUE(page.status) << page.status.error().message;
    EXPECT_THAT(UidAndAddress(page.list), UnorderedElementsAreArray(*c.expected));
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected->size()));
    for (const auto& r : page.list) {
      // The package "s2-links" is stored with reward 9 and an operator, so these empty values show
      // that the listing leaves both columns out.
      EXPECT_EQ(r.Reward, 0);
      EXPECT_EQ(r.Operator, "");
    }
  }
}

// The two packages that must be missing differ from the wanted ones in one point each, the status
// or the artist. Removal is ignored on both sides: a removed link gives a row, and a removed
// package without links appears with an empty address.
TEST_F(ArtShowStoreLinkTest, ForArtworkListsTheArtistsShownPackagesWithEveryLink) {
  Add(Pkg{.uid = "shown", .name = "a", .artist_uid = "art-du", .is_show = 3});
  Add(Link{"shown", "apply-1", "Hall A", "t1"});
  Add(Link{"shown", "apply-2", "Hall B", "t2", /*removed=*/true});
  Add(Pkg{.uid = "shown-removed", .name = "b", .artist_uid = "art-du", .is_show = 3, .removed = true});
  Add(Pkg{.uid = "not-shown", .name = "c", .artist_uid = "art-du", .is_show = 2});
  Add(Pkg{.uid = "other-artist", .name = "d", .artist_uid = "art-li", .is_show = 3});
  const Listing page =
      dao::QueryArtShowForArtwork(SharedTestPool(), {.paging = {.page = 1, .page_size = 10}, .artist_uid = "art-du"});
  ASSERT_TRUE(page.status) << page.status.error().message;
  EXPECT_THAT(UidAndAddress(page.list), UnorderedElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                                            {"shown", "Hall A"}, {"shown", "Hall B"}, {"shown-removed", ""}}));
  EXPECT_EQ(page.total, 3);
}

TEST_F(ArtShowStoreLinkTest, ApplicationListIsEveryDistinctLinkRow) {
  Add(Pkg{.uid = "live", .name = "Live", .reward = 7});
  Add(Pkg{.uid = "removed", .name = "Removed", .removed = true});
  Add(Pkg{.uid = "unlinked-removed-link", .name = "Old link"});
  Add(Link{"live", "apply-1", "Hall A", "t1"});
  Add(Link{"live", "apply-1", "Hall A", "t1"});  // the same row twice: listed once
  Add(Link{"removed", "apply-1", "Hall B", "t2"});
  Add(Link{"unlinked-removed-link", "apply-1", "Hall C", "t3", /*removed=*/true});
  // The listing starts from the links, so this one appears although it has no package. Its package
  // columns are then empty, including the uid, which is taken from the package and not from the
  // link.
  Add(Link{"no-such-package", "apply-1", "Hall D", "t4"});
  Add(Link{"live", "apply-2", "Hall E", "t5"});

  auto list = dao::ArtShowListOfApply(SharedTestPool(), "apply-1");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_THAT(UidAndAddress(*list),
              UnorderedElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                  {"live", "Hall A"}, {"removed", "Hall B"}, {"unlinked-removed-link", "Hall C"}, {"", "Hall D"}}));
  for (const auto& r : *list) {
    EXPECT_EQ(r.Operator, "");
    if (r.ShowUID == "live") {
      EXPECT_EQ(r.Reward, 7);
      EXPECT_EQ(r.ShowTime, "t1");
    }
    if (r.ShowUID.empty()) {
      EXPECT_EQ(r.ShowName, "") << "a link without a package";
      EXPECT_EQ(r.ShowTime, "t4");
    }
  }
  auto none = dao::ArtShowListOfApply(SharedTestPool(), "apply-9");
  ASSERT_TRUE(none);
  // An application without links is a success with an empty list and not an error.
  EXPECT_TRUE(none->empty());
}

TEST_F(ArtShowStoreLinkTest, QueryArtShowJoinsOnlyLiveLinks) {
  Add(Pkg{.uid = "two-links", .name = "a", .reward = 9, .is_show = 3});
  Add(Link{"two-links", "apply-1", "Hall A", "t1"});
  Add(Link{"two-links", "apply-2", "Hall B", "t2"});
  Add(Link{"two-links", "apply-3", "Hall C", "t3", /*removed=*/true});
  Add(Pkg{.uid = "never-linked", .name = "b"});
  Add(Pkg{.uid = "links-removed", .name = "c"});
  Add(Link{"links-removed", "apply-1", "Hall D", "t4", /*removed=*/true});
  // Two removed links must still give a single row with an empty address. If the live condition
  // were applied after the join, the package would vanish; without the condition it would be
  // listed twice.
  Add(Link{"links-removed", "apply-2", "Hall E", "t5", /*removed=*/true});
  Add(Pkg{.uid = "package-removed", .name = "d", .removed = true});
  Add(Link{"package-removed", "apply-1", "Hall F", "t6"});
  Add(Pkg{.uid = "not-asked", .name = "e"});

  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> uids;
    Rows expected;
  };
  // A removed package is returned when asked for by uid, an unknown uid is skipped silently, and
  // an empty uid list succeeds with no rows.
  const Case cases[] = {
      {{"two-links"}, {{"two-links", "Hall A"}, {"two-links", "Hall B"}}},
      {{"never-linked", "links-removed"}, {{"never-linked", ""}, {"links-removed", ""}}},
      {{"package-removed", "unknown"}, {{"package-removed", "Hall F"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uids));
    auto list = dao::QueryArtShow(SharedTestPool(), c.uids);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_THAT(UidAndAddress(*list), UnorderedElementsAreArray(c.expected));
    for (const auto& r : *list) {
      EXPECT_EQ(r.Reward, 0);
      EXPECT_EQ(r.Operator, "operator-1");
    }
  }
}

TEST_F(ArtShowStoreLinkTest, ShowRelDetailIncludesRemovedLinksAndFiltersByApplication) {
  Add(Pkg{.uid = "p1", .name = "a"});
  Add(Link{"p1", "apply-1", "Hall A", "t1"});
  Add(Link{"p1", "apply-2", "Hall B", "t2", /*removed=*/true});
  Add(Pkg{.uid = "p2", .name = "b"});

  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> uids;
    const char* apply;
    Rows expected;
  };
  // An empty application means no condition, so p2 appears without a link. Once an application is
  // given, packages without a link of that application drop out, even though their uid was asked
  // for. The removed link of apply-2 is found either way.
  const Case cases[] = {
      {{"p1", "p2"}, "", {{"p1", "Hall A"}, {"p1", "Hall B"}, {"p2", ""}}},
      {{"p1", "p2"}, "apply-2", {{"p1", "Hall B"}}},
      {{"p2"}, "apply-1", {}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uids) + " " + c.apply);
    auto list = dao::ShowRelDetail(SharedTestPool(), {.show_uids = c.uids, .apply_id = c.apply});
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_THAT(UidAndAddress(*list), UnorderedElementsAreArray(c.expected));
  }
}

// The uid lookup must not scan the tables.
TEST_F(ArtShowStoreLinkTest, QueryArtShowUsesIndexes) {
  // With only a handful of rows the optimizer may prefer a full scan even where a good index
  // exists. Sixty packages with one link each give it a reason to use the index.
  for (int i = 0; i < 60; ++i) {
    const std::string uid = "show-" + std::to_string(i);
    Add(Pkg{.uid = uid, .name = uid});
    Add(Link{uid, "apply-1", "Hall", "t"});
  }
  // Refreshes the table statistics after the inserts, since the optimizer chooses its plan from
  // them. The statement returns rows, hence Query and not Exec.
  ASSERT_TRUE(pool().Query("ANALYZE TABLE art_show, show_rel", {}));
  auto plan = pool().Query("EXPLAIN " + dao::QueryArtShowStatement(2), {std::string("show-1"), std::string("show-2")});
  ASSERT_TRUE(plan) << plan.error().message;
  // The column count serves as "not found", as it is one past the last valid index. The two
  // ASSERTs after the loop catch a missing column before it is used for access.
  std::size_t table_col = plan->ColumnCount(), key_col = plan->ColumnCount();
  for (std::size_t c = 0; c < plan->ColumnCount(); ++c) {
    if (plan->Columns()[c] == "table") table_col = c;
    if (plan->Columns()[c] == "key") key_col = c;
  }
  ASSERT_LT(table_col, plan->ColumnCount());
  ASSERT_LT(key_col, plan->ColumnCount());
  // EXPLAIN gives one row for each table in the join, here art_show and show_rel. A NULL in the
  // key column means that no index was chosen for that table.
  ASSERT_EQ(plan->RowCount(), 2u);
  for (std::size_t r = 0; r < plan->RowCount(); ++r) {
    EXPECT_TRUE(plan->At(r, key_col).has_value()) << "no index for " << db::ToText(plan->At(r, table_col));
  }
}

// ---------------------------------------------------------------------------
// Statistics

class ArtShowStoreStatisticsTest : public ArtShowStoreTest {
 protected:
  // Each row decides one question: li-3 and li-3b are two packages of one artist, the two artists
  // called "Wang Wei" differ only by uid, and zhao-4 has a status that counts towards nothing but
  // the total.
  void SeedStatistics() {
    Add(Pkg{.uid = "li-1", .name = "a", .artist = "Li Bai", .artist_uid = "art-li", .is_show = 1});
    AddArtwork("li-1");
    Add(Pkg{.uid = "li-3", .name = "b", .artist = "Li Bai", .artist_uid = "art-li", .is_show = 3});
    AddArtwork("li-3", /*removed=*/true);  // removed artworks still count
    Add(Pkg{.uid = "li-3b", .name = "c", .artist = "Li Bai", .artist_uid = "art-li", .is_show = 3});
    Add(Pkg{.uid = "du-3", .name = "d", .artist = "Du Fu", .artist_uid = "art-du", .is_show = 3});  // no artworks
    Add(Pkg{.uid = "du-2", .name = "e", .artist = "Du Fu", .artist_uid = "art-du", .is_show = 2});  // no artworks
    Add(Pkg{
        .uid = "wang-2", .name = "f", .artist = "Wang Wei", .artist_uid = "art-wang", .is_show = 2, .removed = true});
    AddArtwork("wang-2");  // of a removed package: not counted
    Add(Pkg{.uid = "wang2-3", .name = "g", .artist = "Wang Wei", .artist_uid = "art-wang-2", .is_show = 3});
    AddArtwork("wang2-3");
    Add(Pkg{.uid = "zhao-4", .name = "h", .artist = "Zhao", .artist_uid = "art-zhao", .is_show = 4});
    AddArtwork("zhao-4");
  }
};

TEST_F(ArtShowStoreStatisticsTest, CountsLivePackagesAndArtistsWithArtworks) {
  SeedStatistics();
  struct Case {
    std::int32_t status;
    std::int64_t artists, packages;
  };
  // Live: li-1, li-3, li-3b, du-3, du-2, wang2-3, zhao-4. NotShow: art-li
  // (li-1). ShowHis: art-li (li-3, removed artwork), art-wang-2.
  const Case cases[] = {{3, 3, 4}, {1, 1, 1}, {2, 1, 1}, {5, 0, 0}};
  // For status 3 the packages are li-3, li-3b, du-3 and wang2-3, which makes 4 packages by 3
  // artists. Status 2 leaves du-2 alone because wang-2 is removed. The last three figures do not
  // depend on the status asked for, so they stay the same even for status 5, which matches
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const dao::Statistics s = dao::ShowStatistical(SharedTestPool(), c.status);
    ASSERT_TRUE(s.status) << s.status.error().message;
    EXPECT_EQ(s.ArtistNum, c.artists);
    EXPECT_EQ(s.PackageNum, c.packages);
    EXPECT_EQ(s.TotalNum, 7);
    EXPECT_EQ(s.NotShowNum, 1);
    EXPECT_EQ(s.ShowHisNum, 2);
  }
}

// ---------------------------------------------------------------------------
// Failing statements: the log record and what is still returned

class ArtShowStoreFailureTest : public ArtShowStoreTest {};

TEST_F(ArtShowStoreFailureTest, FailingStatementIsLoggedAndReturned) {
  // One row of status 2 and one of status 3 by "art-du", so counts succeed.
  Add(Pkg{.uid = "s2", .name = "a", .is_show = 2});
  Add(Pkg{.uid = "s3", .name = "b", .artist = "Du Fu", .artist_uid = "art-du", .is_show = 3});
  AddArtwork("s3");

  struct Case {
    const char* name;
    // Moving the table away makes a statement fail on the server without changing the store. The
    // null cases need no missing table, because their paging alone makes the statement fail.
    const char* parked;  // table moved away, or none
    std::function<Status()> call;
    const char* message;
  };
  // OFFSET without LIMIT (a negative page size beyond page 1) is refused by
  // the server: the page statement fails.
  const auto bad_page = [] { return ListReq(0, -1, {2}); };
  // Turns a listing call into a case that returns its status and also checks what came back with
  // the failure. The expected total reveals the order of the statements: 0 for the two listings
  // whose page statement fails before a count is kept, and 1 where the count had already
  // succeeded.
  const auto partial = [](std::function<Listing()> run, std::int64_t total) {
    return [run, total]() -> Status {
      const Listing page = run();
      EXPECT_EQ(page.total, total);
      EXPECT_TRUE(page.list.empty());
      return page.status;
    };
  };
  const auto for_artwork = [](std::int32_t page, std::int32_t size) {
    return dao::QueryArtShowForArtwork(SharedTestPool(),
                                       {.paging = {.page = page, .page_size = size}, .artist_uid = "art-du"});
  };
  // Fixes the status at 3 and compares all five figures. Those reached before the failure must
  // keep their values, and those after it must still be 0.
  const auto stats = [](dao::Statistics expected) {
    return [expected]() -> Status {
      const dao::Statistics s = dao::ShowStatistical(SharedTestPool(), 3);
      EXPECT_EQ(s.ArtistNum, expected.ArtistNum);
      EXPECT_EQ(s.PackageNum, expected.PackageNum);
      EXPECT_EQ(s.TotalNum, expected.TotalNum);
      EXPECT_EQ(s.NotShowNum, 0);
      EXPECT_EQ(s.ShowHisNum, 0);
      return s.status;
    };
  };
  // Drops the value of a call that returns a result and passes on its error, so these calls fit
  // the same Status signature as the others.
  const auto result = [](auto run) {
    return [run]() -> Status {
      auto r = run();
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // The messages are compared character by character, double spaces included, so a changed log
  // text in the store has to be changed here too. In the last case s3 gives one artist and one
  // package, and both live packages give the total of 2 before the next count fails.
  const std::vector<Case> cases = {
      {"ArtShowList page", nullptr, partial([&] { return dao::ArtShowList(SharedTestPool(), bad_page()); }, 0),
       "ArtShowList Find err"},
      {"ArtShowListWithRel page", nullptr,
       partial([&] { return dao::ArtShowListWithRel(SharedTestPool(), bad_page()); }, 0), "ArtShowList Find err"},
      {"ArtShowListByApplyStatus page after the count", nullptr,
       partial([&] { return dao::ArtShowListByApplyStatus(SharedTestPool(), bad_page()); }, 1),
       "ArtShowListByApplyStatus Find err"},
      {"QueryArtShowForArtwork page after the count", nullptr, partial([&] { return for_artwork(0, -1); }, 1),
       "QueryArtShowForArtwork  err"},
      {"ArtShowListByApplyStatus count", "art_show_summary",
       partial([&] { return dao::ArtShowListByApplyStatus(SharedTestPool(), ListReq(1, 10)); }, 0),
       "ArtShowListByApplyStatus Count err"},
      {"QueryArtShowForArtwork count", "art_show", partial([&] { return for_artwork(1, 10); }, 0),
       "QueryArtShowForArtwork count err"},
      {"UpdateArtShow", "art_show",
       [&] {
         ArtShow r;
         r.ShowUID = "s2";
         r.ShowName = "x";
         return dao::UpdateArtShow(pool(), r);
       },
       "ArtShow err"},
      {"DelArtShow", "art_show", [&] { return dao::DelArtShow(pool(), "s2"); }, "ArtShow delete   err"},
      {"UniqueShowName", "art_show", result([] { return dao::UniqueShowName(SharedTestPool(), "a"); }),
       "ArtShow Find err"},
      {"QueryArtShow", "art_show", result([] { return dao::QueryArtShow(SharedTestPool(), {"s2"}); }),
       "ArtShow Find err"},
      {"ArtShowListOfApply", "art_show", result([] { return dao::ArtShowListOfApply(SharedTestPool(), "apply-1"); }),
       "ArtShowList_apply Find err"},
      {"ShowRelDetail", "art_show",
       result([] { return dao::ShowRelDetail(SharedTestPool(), {.show_uids = {"s2"}, .apply_id = ""}); }),
       "ShowRelDetail Find err"},
      {"ShowStatistical first count", "art_show_summary", stats({}), "ShowStatistical artistNum  count err"},
      {"ShowStatistical keeps the counts before the failure", "art_show_priced_summary",
       stats({.ArtistNum = 1, .PackageNum = 1, .TotalNum = 2}), "ShowStatistical totalNum count err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the table away for one round of the loop and puts it back at its end, so the next case
    // starts with all tables in place. It stays empty for cases that need no missing table.
    std::optional<TableAway> parked;
    if (c.parked != nullptr) parked.emplace(c.parked);
    // Created after the table has been moved, so that the capture covers the tested call and
    // nothing logged while the table was being parked.
    LogCapture log;
    const Status status = c.call();
    ASSERT_FALSE(status);
    const std::string& reason = status.error().message;
    EXPECT_FALSE(reason.empty());
    // The expected line below pastes the reason into JSON without escaping. A quote, backslash or
    // line break would make the comparison fail for a reason unrelated to the store, so the test
    // stops here with a clear message instead.
    ASSERT_EQ(reason.find_first_of("\"\\\n"), std::string::npos) << "the reason is logged as it is: " << reason;
    EXPECT_THAT(log.Lines(), ElementsAre("error\t" + std::string(c.message) + "\t{\"error\": \"" + reason + "\"}"));
  }
  // The count also shows that none of the failing calls added or lost a package: only the two rows
  // inserted at the start remain.
  EXPECT_EQ(Scalar("SELECT count(*) FROM art_show"), 2) << "the tables are back";
}

}  // namespace
}  // namespace artshow::test
