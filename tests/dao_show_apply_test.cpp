// Stores of show_apply and show_rel against the test database.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "dao/show_apply.h"
#include "dao/show_rel.h"
#include "dao/transaction.h"
#include "support/db.h"
#include "support/store.h"

namespace artshow::test {
namespace {

using model::ShowApply;
using model::ShowRel;
using UidSet = std::set<std::string>;

// Text put into updated_at before a call under test. If it reads back unchanged afterwards, the
// row was not written.
constexpr const char* kOld = "2001-01-01 00:00:00";
// Stands for an earlier deletion. It differs from kOld and from the current time, so overwriting
// it by a second deletion would show.
constexpr const char* kFirstDeletion = "2002-02-02 02:02:02";

// Canonical lower-case text of a version-4 UUID.
bool IsUuidV4(const std::string& s) {
  // Anything but 36 characters is refused here, which also makes the reads at index 14 and 19
  // valid.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The third group has to start with the version digit 4, and the fourth with 8, 9, a or b, the
  // digits whose top two bits are 10.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Sets the process's time zone for its lifetime.
class TimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid afterwards. The variable belongs to the whole process, so other threads see
  // the change as well.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ itself; this call makes the new zone take effect.
    tzset();
  }
  ~TimeZone() {
    // Restores an earlier value, or removes the variable if there was none. Setting it to an empty
    // string instead would not be the same as leaving it unset.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Gives the 14 digits of year, month, day, hour, minute and second in the current zone, for
// example 20240305100000. With a fixed width and the largest unit first, comparing two such texts
// compares the times.
std::string LocalStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// Holds the raw SQL helpers shared by the two fixtures below. They go around the store functions,
// so the tests can prepare and inspect rows, deleted ones included, without relying on the code
// under test.
class StoreTest : public DbTest {
 protected:
  void Exec(const std::string& sql, const db::Params& params = {}) {
    auto r = pool().Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // One column of the row whose `key` column equals `uid`, live or not;
  // "NULL" for NULL.
  std::string Column(const std::string& table, const std::string& key, const std::string& uid,
                     const std::string& column) {
    // Table and column names cannot be bound as parameters and are joined into the text from
    // literals in the tests. The backticks are needed because show_rel has a column called index,
    // which is a reserved word.
    auto r = pool().Query("SELECT `" + column + "` FROM `" + table + "` WHERE `" + key + "` = ?", {uid});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r || r->Empty()) return "<no row>";
    return r->At(0, 0).value_or("NULL");
  }

  std::int64_t Count(const std::string& sql) {
    auto r = pool().Query(sql, {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // A failed query yields -1, a number that no count can equal, so the caller's comparison fails
    // too.
    return r ? db::ToInt64(r->At(0, 0)) : -1;
  }
};

// ---------------------------------------------------------------------------
// show_apply

class ShowApplyStore : public StoreTest {
 protected:
  std::string App(const std::string& uid, const std::string& column) {
    return Column("show_apply", "apply_uid", uid, column);
  }

  // Returns the record after the save has filled it in, so the caller has the stored UID, number,
  // status and id at hand.
  ShowApply Saved(std::string applicant = "张三") {
    ShowApply r;
    r.Applicant = std::move(applicant);
    r.ApplicantID = "u-1";
    r.Num = 3;
    r.ApplyTime = "2024-03-05 10:00";
    r.Remark = "first";
    auto s = dao::SaveShowApply(SharedTestPool(), r);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return r;
  }
};

TEST_F(ShowApplyStore, SaveGivesANewUidLocalTimeNumberAndStatusOne) {
  // The sign in a POSIX zone is reversed: minus 8 means east of Greenwich. The object has to live
  // until after the second LocalStamp call, so that both bounds and the number are made in the
  // same zone.
  TimeZone zone("XYZ-8");  // eight hours ahead of UTC: a UTC number would not fit
  ShowApply r;
  // The UID, the number and the status set here are all overwritten by the save; status 7 becomes
  // 1.
  r.ApplyUID = "chosen-by-caller";
  r.ApplySeq = "chosen-by-caller";
  r.Status = 7;
  r.Applicant = "张三";
  r.Num = 4;
  r.Remark = "备注";
  const auto before = LocalStamp();
  ASSERT_TRUE(dao::SaveShowApply(SharedTestPool(), r).has_value());
  const auto after = LocalStamp();
  const ShowApply second = Saved();

  EXPECT_TRUE(IsUuidV4(r.ApplyUID)) << r.ApplyUID;
  EXPECT_EQ(second.ApplyUID.size(), 36u);
  EXPECT_NE(r.ApplyUID, second.ApplyUID);
  // The number is the prefix ASA followed by the 14 digits of a local time stamp, 3 + 14 = 17
  // characters.
  ASSERT_EQ(r.ApplySeq.size(), 17u) << r.ApplySeq;
  EXPECT_EQ(r.ApplySeq.substr(0, 3), "ASA");
  EXPECT_EQ(r.ApplySeq.find_first_not_of("0123456789", 3), std::string::npos) << r.ApplySeq;
  // Without the prefix the number has the same form as LocalStamp, so it must lie between the
  // stamps taken before and after the save. A UTC number would be eight hours too early.
  EXPECT_GE(r.ApplySeq.substr(3), before);
  EXPECT_LE(r.ApplySeq.substr(3), after);
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.ID, 0u);
  EXPECT_GT(second.ID, r.ID);

  auto got = dao::ShowApplyDetail(SharedTestPool(), r.ApplyUID);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->ID, r.ID);
  EXPECT_EQ(got->ApplySeq, r.ApplySeq);
  EXPECT_EQ(got->Status, 1);
  EXPECT_EQ(got->Applicant, "张三");
  EXPECT_EQ(got->Num, 4);
  EXPECT_EQ(got->Remark, "备注");
  EXPECT_EQ(got->ApplyTime, "");
  EXPECT_TRUE(got->CreatedAt.has_value());
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  EXPECT_FALSE(got->DeletedAt.has_value());
}

// The update hands its open transaction to the caller, who decides whether the change stays. The
// test takes the same change through a rollback first and then a commit.
TEST_F(ShowApplyStore, UpdateWritesNonZeroFieldsInTheTransactionItReturns) {
  const ShowApply stored = Saved();
  const ShowApply other = Saved("王五");
  // Runs after both saves and covers the whole table, so the second application can serve as the
  // row that must stay untouched.
  Exec(std::string("UPDATE show_apply SET updated_at = '") + kOld + "'");

  ShowApply change;
  change.ApplyUID = stored.ApplyUID;
  change.Applicant = "李四";
  change.ApplyTime = "2024-04-01";
  change.Status = 0;   // kept
  change.Num = 0;      // kept
  change.Remark = "";  // kept

  {
    auto status = dao::UpdateShowApply(SharedTestPool(), change);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    auto& tx = *status;
    ASSERT_NE(tx, nullptr);
    // This read does not go through the open transaction, so it must still find the committed
    // name.
    EXPECT_EQ(dao::ShowApplyDetail(SharedTestPool(), stored.ApplyUID)->Applicant, "张三")
        << "not visible before the commit";
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  EXPECT_EQ(App(stored.ApplyUID, "applicant"), "张三");
  // The new updated_at belongs to the same transaction and has to vanish with the rollback.
  EXPECT_EQ(App(stored.ApplyUID, "updated_at"), kOld);

  {
    // The rolled-back change can be sent again as it is; this time the commit makes it last.
    auto status = dao::UpdateShowApply(SharedTestPool(), change);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE((*status)->Commit().has_value());
  }
  auto got = dao::ShowApplyDetail(SharedTestPool(), stored.ApplyUID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Applicant, "李四");
  EXPECT_EQ(got->ApplyTime, "2024-04-01");
  // The zero status and number and the empty remark in the change counted as not given, so the
  // values from the save, 1, 3 and "first", are still there.
  EXPECT_EQ(got->Status, 1);
  EXPECT_EQ(got->Num, 3);
  EXPECT_EQ(got->Remark, "first");
  EXPECT_EQ(got->ApplySeq, stored.ApplySeq);
  EXPECT_EQ(got->ApplicantID, "u-1");
  EXPECT_NE(App(stored.ApplyUID, "updated_at"), kOld);
  EXPECT_EQ(App(other.ApplyUID, "updated_at"), kOld);
  EXPECT_EQ(App(other.ApplyUID, "applicant"), "王五");

  // Shows the other side of the rule: the same fields are written once they are not zero.
  change.Status = 5;
  change.Remark = "second";
  {
    auto status = dao::UpdateShowApply(SharedTestPool(), change);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE((*status)->Commit().has_value());
  }
  EXPECT_EQ(App(stored.ApplyUID, "status"), "5");
  EXPECT_EQ(App(stored.ApplyUID, "remark"), "second");
}

// An unknown and a deleted application look the same to the caller: the update succeeds without
// effect, and the detail is an all-zero record.
TEST_F(ShowApplyStore, UpdateAndDetailIgnoreMissingAndDeletedApplications) {
  const ShowApply dead = Saved();
  Exec("UPDATE show_apply SET deleted_at = ?, updated_at = ? WHERE apply_uid = ?",
       {std::string(kFirstDeletion), std::string(kOld), dead.ApplyUID});

  for (const std::string& uid : {dead.ApplyUID, std::string("no-such-uid")}) {
    SCOPED_TRACE(uid);
    ShowApply change;
    change.ApplyUID = uid;
    change.Applicant = "李四";
    change.Status = 3;
    auto status = dao::UpdateShowApply(SharedTestPool(), change);
    ASSERT_TRUE(status.has_value()) << "no live row is no error";
    // Even an update that matched no row returns an open transaction, which the caller must still
    // end.
    ASSERT_TRUE((*status)->Commit().has_value());

    auto got = dao::ShowApplyDetail(SharedTestPool(), uid);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, 0u);
    EXPECT_EQ(got->ApplyUID, "");
    EXPECT_EQ(got->Status, 0);
  }
  EXPECT_EQ(App(dead.ApplyUID, "applicant"), "张三");
  EXPECT_EQ(App(dead.ApplyUID, "updated_at"), kOld);
  EXPECT_EQ(App(dead.ApplyUID, "deleted_at"), kFirstDeletion);
}

TEST_F(ShowApplyStore, ListPagesTheLiveApplicationsOfOneStatus) {
  // 35 live applications in status 2, 4 in status 1, 2 deleted ones in status 2.
  for (int i = 0; i < 41; ++i) {
    // The numbers 9, 19, 29 and 39 get status 1, which makes 4 rows. Of the other 37 rows, 10 and
    // 20 are deleted, and 35 live ones remain in status 2.
    const std::int64_t status = i % 10 == 9 ? 1 : 2;
    db::Value deleted = i == 10 || i == 20 ? db::Value(std::string(kOld)) : db::Value(db::Null{});
    Exec("INSERT INTO show_apply (apply_uid, status, deleted_at) VALUES (?, ?, ?)",
         {"apply-" + std::to_string(i), status, deleted});
  }
  auto list = [](int page, int size, int status) {
    return dao::ShowApplyList(SharedTestPool(), {.paging = {.page = page, .page_size = size}, .status = status});
  };
  auto uids = [](const std::vector<ShowApply>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ApplyUID);
    return out;
  };

  // A page size of 0 returns the full listing, whose order then serves as the reference for the
  // slices below.
  const auto all = list(1, 0, 2);
  ASSERT_TRUE(all.status.has_value()) << all.status.error().message;
  ASSERT_EQ(all.total, 35);
  const auto every = uids(all.list);
  ASSERT_EQ(every.size(), 35u);
  EXPECT_EQ(UidSet(every.begin(), every.end()).size(), 35u);
  EXPECT_EQ(UidSet(every.begin(), every.end()).count("apply-10"), 0u) << "deleted rows are not listed";

  struct Case {
    int page, size, status;
    std::int64_t total;
    // Half-open bounds into the full listing: 20 to 30 means the rows at index 20 up to 29, and
    // equal bounds mean an empty page.
    std::size_t from, to;  // the slice of the full status-2 listing
  };
  // Pages 0 and -1 act as page 1, a size of 0 ignores the page number, and status 0 lists status
  // 2. Page 4 holds the last five rows, 30 to 35; page 5 lies past the end and is empty while the
  // total stays 35.
  const Case cases[] = {
      {1, 10, 2, 35, 0, 10},  {0, 10, 2, 35, 0, 10},  {3, 10, 2, 35, 20, 30}, {4, 10, 2, 35, 30, 35},
      {5, 10, 2, 35, 35, 35}, {0, 0, 2, 35, 0, 35},   {3, 0, 2, 35, 0, 35},   {1, 10, 0, 35, 0, 10},
      {3, 10, 0, 35, 20, 30}, {-1, 10, 2, 35, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " size " << c.size << " status " << c.status);
    const auto got = list(c.page, c.size, c.status);
    ASSERT_TRUE(got.status.has_value());
    EXPECT_EQ(got.total, c.total);
    // Comparing exact sequences also demands that separate calls sort the rows alike; otherwise a
    // reader could miss or repeat rows while paging.
    EXPECT_EQ(uids(got.list), std::vector<std::string>(every.begin() + c.from, every.begin() + c.to));
  }

  const auto ones = list(1, 10, 1);
  EXPECT_EQ(ones.total, 4);
  EXPECT_EQ(ones.list.size(), 4u);
  for (const auto& r : ones.list) EXPECT_EQ(r.Status, 1);
  // A status without applications is an ordinary empty result, not an error.
  const auto none = list(1, 10, 9);
  ASSERT_TRUE(none.status.has_value());
  EXPECT_EQ(none.total, 0);
  EXPECT_TRUE(none.list.empty());
}

TEST_F(ShowApplyStore, FailingStatementsAreLoggedAndReturned) {
  // Has to be saved while the table is still there, since the calls below need an existing UID.
  const ShowApply stored = Saved();
  TableAway away("show_apply");
  TableAway summary_away("show_apply_summary");  // where the listing's count comes from
  LogCapture logs;
  // Expects exactly one error record with the message and the returned error, then clears the log
  // so that the next call is counted on its own.
  auto expect_logged = [&](const char* message, const Error& e) {
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].payload, LogLine(message, e));
    EXPECT_NE(e.message.find("show_apply"), std::string::npos) << e.message;
    logs.Clear();
  };

  ShowApply fresh;
  fresh.Status = 9;
  auto saved = dao::SaveShowApply(SharedTestPool(), fresh);
  ASSERT_FALSE(saved.has_value());
  expect_logged("ShowApply err", saved.error());
  // A failed save leaves the UID, number and status in the record. Having a UID is therefore no
  // proof that the application was stored.
  EXPECT_EQ(fresh.ApplyUID.size(), 36u) << "the record is filled before the insert";
  EXPECT_EQ(fresh.ApplySeq.size(), 17u);
  EXPECT_EQ(fresh.Status, 1);

  ShowApply change;
  change.ApplyUID = stored.ApplyUID;
  change.Remark = "x";
  auto updated = dao::UpdateShowApply(SharedTestPool(), change);
  ASSERT_FALSE(updated.has_value());
  expect_logged("ShowApply err", updated.error());
  // On failure the caller gets no transaction it could end, so the update has to close it before
  // returning.
  EXPECT_EQ(SharedTestPool().Stats().in_transactions, 0) << "the transaction is rolled back, not left open";

  auto page = dao::ShowApplyList(SharedTestPool(), {.paging = {.page = 0, .page_size = 0}});
  ASSERT_FALSE(page.status.has_value());
  // The count is the first statement to fail, and the single record shows that the listing stops
  // there instead of logging a second failure for the rows.
  expect_logged("ShowApplyList count err", page.status.error());
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.list.empty());

  auto detail = dao::ShowApplyDetail(SharedTestPool(), stored.ApplyUID);
  ASSERT_FALSE(detail.has_value());
  expect_logged("ShowApplyDetail err", detail.error());
}

// ---------------------------------------------------------------------------
// show_rel

class ShowRelStore : public StoreTest {
 protected:
  std::string Rel(const std::string& uid, const std::string& column) {
    return Column("show_rel", "show_rel_uid", uid, column);
  }

  // Saves one link and returns the UID the save wrote into the vector. The address is built from
  // the show, for example "上海 show-1", and the cases below expect that text when the address is
  // kept.
  std::string Link(const std::string& apply, const std::string& show, std::int32_t index = 1) {
    std::vector<ShowRel> rels(1);
    rels[0].ApplyUID = apply;
    rels[0].ShowUID = show;
    rels[0].Index = index;
    rels[0].Address = "上海 " + show;
    rels[0].ShowTime = "2024-05-01";
    auto s = dao::SaveShowRels(pool(), rels);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return rels[0].ShowRelUID;
  }

  // Sets the deletion time directly to the fixed early one, so a later delete that touched this
  // link again would be seen.
  void Kill(const std::string& uid) {
    Exec("UPDATE show_rel SET deleted_at = ? WHERE show_rel_uid = ?", {std::string(kFirstDeletion), uid});
  }
  void AgeAll() { Exec(std::string("UPDATE show_rel SET updated_at = '") + kOld + "'"); }
};

ShowRel MakeRel(std::string show, std::string apply, std::int32_t index, std::string address = "",
                std::string show_time = "") {
  // The link's own UID is left empty, which makes SaveShowRels insert the entry as new. A test
  // that wants an update fills the UID in afterwards.
  ShowRel r;
  r.ShowUID = std::move(show);
  r.ApplyUID = std::move(apply);
  r.Index = index;
  r.Address = std::move(address);
  r.ShowTime = std::move(show_time);
  return r;
}

UidSet Uids(const std::vector<ShowRel>& rels) {
  // A set ignores the order of the links but also hides duplicates, so a test that cares about
  // those has to compare the sizes as well.
  UidSet out;
  for (const auto& r : rels) out.insert(r.ShowRelUID);
  return out;
}

// The vector is changed in place: after the call each of the two entries carries its new UID and
// id, with ids rising in the order of the entries.
TEST_F(ShowRelStore, SaveInsertsEntriesWithoutUidAsNewLinks) {
  std::vector<ShowRel> rels(2);
  rels[0] = MakeRel("show-1", "apply-1", 1, "北京", "2024-05-01");
  rels[1] = MakeRel("show-2", "apply-1", 2, "", "");
  ASSERT_TRUE(dao::SaveShowRels(pool(), rels).has_value());

  EXPECT_TRUE(IsUuidV4(rels[0].ShowRelUID)) << rels[0].ShowRelUID;
  EXPECT_EQ(rels[1].ShowRelUID.size(), 36u);
  EXPECT_NE(rels[0].ShowRelUID, rels[1].ShowRelUID);
  EXPECT_NE(rels[0].ID, 0u);
  EXPECT_GT(rels[1].ID, rels[0].ID);

  auto got = dao::QueryShowRel(SharedTestPool(), "apply-1", "show-1");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->ShowRelUID, rels[0].ShowRelUID);
  EXPECT_EQ(got->ID, rels[0].ID);
  EXPECT_EQ(got->Index, 1);
  EXPECT_EQ(got->Address, "北京");
  EXPECT_EQ(got->ShowTime, "2024-05-01");
  EXPECT_TRUE(got->CreatedAt.has_value());
  EXPECT_FALSE(got->DeletedAt.has_value());
  EXPECT_EQ(Rel(rels[1].ShowRelUID, "index"), "2");
}

// An entry with a UID updates and does not insert, even if no row matches. The live row must match
// in UID and show; the application is neither compared nor changed.
TEST_F(ShowRelStore, SaveWithAStoredUidUpdatesThatLiveLinkOnly) {
  struct Case {
    const char* name;
    ShowRel entry;  // ShowRelUID filled in below unless `uid` says otherwise
    // The real UID is known only after the link is saved inside the loop, so a case says which
    // kind it wants.
    enum { kStored, kDeleted, kUnknown } uid;
    std::string index, address, show_time;
    bool written;
  };
  // An index of 0 or an empty text keeps the stored value, as in the second case, where index 1
  // and the address stay. The third case gives nothing to store but still moves updated_at, so a
  // matching row is written in any case.
  const Case cases[] = {
      {"every field replaced", MakeRel("show-1", "apply-1", 4, "广州", "2024-06-01"), Case::kStored, "4", "广州",
       "2024-06-01", true},
      {"zero and empty fields kept", MakeRel("show-1", "apply-1", 0, "", "2024-06-01"), Case::kStored, "1",
       "上海 show-1", "2024-06-01", true},
      {"package and application never move", MakeRel("show-1", "apply-9", 0, "", ""), Case::kStored, "1", "上海 show-1",
       "2024-05-01", true},
      {"a link of another package changes nothing", MakeRel("show-9", "apply-1", 4, "广州", "2024-06-01"),
       Case::kStored, "1", "上海 show-1", "2024-05-01", false},
      {"a deleted link stays as it is", MakeRel("show-1", "apply-1", 4, "广州", ""), Case::kDeleted, "1", "上海 show-1",
       "2024-05-01", false},
      {"an unknown uid changes nothing", MakeRel("show-1", "apply-1", 4, "广州", ""), Case::kUnknown, "1",
       "上海 show-1", "2024-05-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateAll(pool());
    const std::string stored = Link("apply-1", "show-1");
    // Belongs to the same application as the stored link but to another show; its updated_at shows
    // whether the update reached beyond the UID.
    const std::string sibling = Link("apply-1", "show-2");
    if (c.uid == Case::kDeleted) Kill(stored);
    // Must follow Kill and both saves, so that the save under test is the one call left that could
    // move updated_at.
    AgeAll();

    std::vector<ShowRel> rels{c.entry};
    rels[0].ShowRelUID = c.uid == Case::kUnknown ? "no-such-uid" : stored;
    LogCapture logs;
    ASSERT_TRUE(dao::SaveShowRels(pool(), rels).has_value());
    // An entry whose link is missing, deleted or of another show is passed over without an error
    // or a log record, so the caller is not told.
    EXPECT_TRUE(logs.Records().empty());

    // Counts deleted rows too, so an extra insert would show in every case, including the one with
    // the deleted link.
    EXPECT_EQ(Count("SELECT count(*) FROM show_rel"), 2) << "no link is added";
    EXPECT_EQ(Rel(stored, "show_uid"), "show-1");
    EXPECT_EQ(Rel(stored, "apply_uid"), "apply-1");
    EXPECT_EQ(Rel(stored, "index"), c.index);
    EXPECT_EQ(Rel(stored, "address"), c.address);
    EXPECT_EQ(Rel(stored, "show_time"), c.show_time);
    EXPECT_EQ(Rel(stored, "updated_at") != kOld, c.written);
    EXPECT_EQ(Rel(stored, "deleted_at"), c.uid == Case::kDeleted ? kFirstDeletion : "NULL");
    EXPECT_EQ(Rel(sibling, "updated_at"), kOld);
  }
}

// An entry with a UID and one without can stand in one call. The first keeps its UID and gets
// index 2, the second receives a new UID and index 3.
TEST_F(ShowRelStore, SaveHandlesEntriesInOrderAndMixesUpdatesWithInserts) {
  const std::string stored = Link("apply-1", "show-1");
  std::vector<ShowRel> rels(2);
  rels[0] = MakeRel("show-1", "apply-1", 2);
  rels[0].ShowRelUID = stored;
  rels[1] = MakeRel("show-2", "apply-1", 3, "", "");
  ASSERT_TRUE(dao::SaveShowRels(pool(), rels).has_value());
  EXPECT_EQ(rels[0].ShowRelUID, stored);
  auto list = dao::QueryShowRelList(SharedTestPool(), "apply-1", "");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Uids(*list), (UidSet{stored, rels[1].ShowRelUID}));
  EXPECT_EQ(Rel(stored, "index"), "2");
  EXPECT_EQ(Rel(rels[1].ShowRelUID, "index"), "3");
}

TEST_F(ShowRelStore, DeletesMarkOnlyLiveLinksWhichThenDisappearFromEveryQuery) {
  struct Case {
    const char* name;
    // Takes the general handle, so the same delete function can run inside a transaction, as here,
    // or directly on the pool, as in the other tests.
    std::function<Status(db::Handle&, const std::vector<std::string>& links)> run;
    // Names the live links the call must delete. Position 4 does not appear although three of the
    // calls would match it, because it was already deleted and must keep its first deletion time.
    std::set<int> deleted;  // positions in `links`
  };
  const Case cases[] = {
      {"by link uid",
       [](db::Handle& h, const auto& l) {
         return dao::DelShowRelWithUID(h, {l[1], l[4]});
       },
       {1}},
      {"by an empty uid list", [](db::Handle& h, const auto&) { return dao::DelShowRelWithUID(h, {}); }, {}},
      {"by application", [](db::Handle& h, const auto&) { return dao::DelShowReWithApplyUID(h, "apply-1"); }, {1, 2}},
      {"by package", [](db::Handle& h, const auto&) { return dao::DelShowReWithShowUID(h, "show-1"); }, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateAll(pool());
    // links[1..3] are live, links[4] (apply-1, show-1) was deleted earlier.
    const std::vector<std::string> links = {"", Link("apply-1", "show-1"), Link("apply-1", "show-2"),
                                            Link("apply-2", "show-1"), Link("apply-1", "show-1")};
    Kill(links[4]);
    AgeAll();

    const auto before = db::FormatTime(db::Now());
    // The deletes become visible to the queries below only with the commit, so the result is
    // checked after it.
    auto tx = dao::BeginTransaction(pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.run(**tx, links).has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());

    UidSet live;
    for (int i = 1; i <= 3; ++i) {
      const bool gone = c.deleted.count(i) > 0;
      if (!gone) live.insert(links[i]);
      const auto deleted_at = Rel(links[i], "deleted_at");
      if (gone) {
        EXPECT_GE(deleted_at, before) << i;
      } else {
        EXPECT_EQ(deleted_at, "NULL") << i;
      }
      // Deleting a link sets deleted_at alone; updated_at stays at the old time for deleted and
      // remaining links alike.
      EXPECT_EQ(Rel(links[i], "updated_at"), kOld) << i;
    }
    EXPECT_EQ(Rel(links[4], "deleted_at"), kFirstDeletion);

    // Gathers the links of both applications, so the comparison finds a deleted link that is still
    // listed as well as a live one that was lost.
    UidSet all;
    for (const char* apply : {"apply-1", "apply-2"}) {
      auto of_apply = dao::QueryShowRelList(SharedTestPool(), apply, "");
      ASSERT_TRUE(of_apply.has_value());
      for (const auto& uid : Uids(*of_apply)) all.insert(uid);
    }
    EXPECT_EQ(all, live);
    auto of_show = dao::QueryShowRelByShowUid(SharedTestPool(), "show-1");
    ASSERT_TRUE(of_show.has_value());
    // Links 1 and 3 are the live ones of show-1. The query returns a single link and does not say
    // which, so either is accepted; if both are gone, the record must be all zero.
    const UidSet show_1_live = [&] {
      UidSet s;
      for (int i : {1, 3})
        if (live.count(links[i])) s.insert(links[i]);
      return s;
    }();
    if (show_1_live.empty()) {
      EXPECT_EQ(of_show->ID, 0u);
    } else {
      EXPECT_EQ(show_1_live.count(of_show->ShowRelUID), 1u);
    }
    auto pair = dao::QueryShowRel(SharedTestPool(), "apply-1", "show-1");
    ASSERT_TRUE(pair.has_value());
    // Two links were made for this pair, and links[4] is deleted from the start. Once links[1] is
    // gone too, the query must give an empty record and not fall back to the older one.
    EXPECT_EQ(pair->ShowRelUID, live.count(links[1]) ? links[1] : "");
  }
}

TEST_F(ShowRelStore, QueriesApplyTheGivenConditionsToLiveLinks) {
  const std::string l1 = Link("apply-1", "show-1");
  const std::string l2 = Link("apply-1", "show-2");
  const std::string l3 = Link("apply-2", "show-1");
  // A deleted twin of l1 with the same two UIDs; it must not turn up in any of the results.
  Kill(Link("apply-1", "show-1"));

  struct ListCase {
    std::string apply, show;
    UidSet want;
  };
  // Without any UID the lookup names no link: it never lists every link.
  const ListCase lists[] = {
      {"", "", {}},
      {"apply-1", "", {l1, l2}},
      {"", "show-1", {l1, l3}},
      {"apply-1", "show-1", {l1}},
      {"apply-2", "show-2", {}},
      {"apply-9", "", {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE("apply \"" + c.apply + "\" show \"" + c.show + "\"");
    auto got = dao::QueryShowRelList(SharedTestPool(), c.apply, c.show);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(Uids(*got), c.want);
    // The set above would hide a link returned twice; the size does not.
    EXPECT_EQ(got->size(), c.want.size());

    // The link of one package within one application needs both UIDs.
    auto one = dao::QueryShowRel(SharedTestPool(), c.apply, c.show);
    ASSERT_TRUE(one.has_value());
    // With one UID missing, the single lookup returns a zero record even where the list finds
    // links, for example for apply-1 without a show.
    if (c.want.empty() || c.apply.empty() || c.show.empty()) {
      EXPECT_EQ(one->ID, 0u);
      EXPECT_EQ(one->ShowRelUID, "");
    } else {
      EXPECT_EQ(c.want.count(one->ShowRelUID), 1u) << one->ShowRelUID;
    }
  }

  struct ShowCase {
    std::string show;
    UidSet want;
  };
  const ShowCase shows[] = {{"show-2", {l2}}, {"show-1", {l1, l3}}, {"", {}}, {"show-9", {}}};
  for (const auto& c : shows) {
    SCOPED_TRACE("show \"" + c.show + "\"");
    auto got = dao::QueryShowRelByShowUid(SharedTestPool(), c.show);
    ASSERT_TRUE(got.has_value());
    if (c.want.empty()) {
      EXPECT_EQ(got->ID, 0u);
    } else {
      EXPECT_EQ(c.want.count(got->ShowRelUID), 1u);
    }
  }
}

TEST_F(ShowRelStore, FailingStatementsAreLoggedAndReturned) {
  const std::string stored = Link("apply-1", "show-1");
  // The first two calls use the same function: an entry without a UID fails in the insert and one
  // with a UID in the update, and each path has its own message.
  const FailingCall calls[] = {
      {"ShowRels save err",
       [&] {
         std::vector<ShowRel> rels(1);
         return dao::SaveShowRels(pool(), rels);
       }},
      {"ShowRels updates err",
       [&] {
         std::vector<ShowRel> rels(1);
         rels[0].ShowRelUID = stored;
         rels[0].Index = 3;
         return dao::SaveShowRels(pool(), rels);
       }},
      {"ShowRel delete err", [&] { return dao::DelShowRelWithUID(pool(), {stored}); }},
      {"DelShowReWithApplyUID  err", [&] { return dao::DelShowReWithApplyUID(pool(), "apply-1"); }},
      {"DelShowReWithShowUID  err", [&] { return dao::DelShowReWithShowUID(pool(), "show-1"); }},
      {"QueryShowRel err", [&] { return StatusOf(dao::QueryShowRelByShowUid(SharedTestPool(), "show-1")); }},
      {"QueryShowRel err", [&] { return StatusOf(dao::QueryShowRel(SharedTestPool(), "apply-1", "show-1")); }},
      {"QueryShowRelList err", [&] { return StatusOf(dao::QueryShowRelList(SharedTestPool(), "apply-1", "")); }},
  };
  ExpectEachFailsAndLogsOnce("show_rel", calls);

  // The first failure ends the loop: the second entry is not attempted.
  TableAway away("show_rel");
  LogCapture logs;
  std::vector<ShowRel> rels(2);
  ASSERT_FALSE(dao::SaveShowRels(pool(), rels).has_value());
  EXPECT_EQ(logs.Records().size(), 1u);
  // The UID is assigned before the insert is tried, so the failed first entry has one. The second
  // entry's empty UID proves that the loop did not reach it.
  EXPECT_EQ(rels[0].ShowRelUID.size(), 36u);
  EXPECT_EQ(rels[1].ShowRelUID, "");
}

TEST_F(ShowRelStore, UidStatementsUseAnIndex) {
  std::vector<std::string> links;
  for (int i = 0; i < 40; ++i) {
    // Gives each of the 40 applications one link, spread over 5 shows, so a condition on a link
    // UID or an application picks a single row. That makes the index the better choice over a full
    // read.
    links.push_back(Link("apply-" + std::to_string(i), "show-" + std::to_string(i % 5)));
    ShowApply a;
    // Fills show_apply as well, because the last check of this test asks for the index used on
    // that table.
    ASSERT_TRUE(dao::SaveShowApply(SharedTestPool(), a).has_value());
  }
  RecordingHandle recorder(pool());
  struct Statement {
    const char* name;
    std::function<Status()> run;
    // The statements filter by different columns, so each one names the index it must use.
    const char* index;
  };
  const Statement statements[] = {
      {"SaveShowRels with a stored uid",
       [&] {
         std::vector<ShowRel> rels(1);
         rels[0].ShowRelUID = links[7];
         rels[0].Index = 9;
         return dao::SaveShowRels(recorder, rels);
       },
       "idx_show_rel_show_rel_uid"},
      {"DelShowRelWithUID",
       [&] {
         return dao::DelShowRelWithUID(recorder, {links[3], links[4]});
       },
       "idx_show_rel_show_rel_uid"},
      {"DelShowReWithApplyUID", [&] { return dao::DelShowReWithApplyUID(recorder, "apply-11"); },
       "idx_show_rel_apply_uid"},
  };
  for (const auto& s : statements) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.run().has_value());
    // Asks about the SQL and values that the call just sent through the recorder, so a changed
    // condition in the store code is checked without an edit here.
    EXPECT_EQ(IndexUsed(pool(), recorder.Sql(), recorder.Params()), s.index) << recorder.Sql();
  }
  // The application lookups (detail and update) filter show_apply the same way.
  EXPECT_EQ(IndexUsed(pool(), "SELECT * FROM `show_apply` WHERE apply_uid = ? AND `show_apply`.`deleted_at` IS NULL",
                      {std::string("x")}),
            "idx_show_apply_apply_uid");
}

}  // namespace
}  // namespace artshow::test
