// Applications over RPC against the database: the request checks and their
// texts, what each method writes, the rollback of a failed update or
// clearing, the package statuses, the console lines, and many concurrent
// updates and clearings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Stub = ::ArtShow::ArtShow::Stub;

// ---------------------------------------------------------------------------
// Rows of the tests (written and read with plain SQL, support/sql.h).

// Whether `text` has the shape of `mask`: '9' stands for any ASCII digit,
// every other character for itself.
bool MatchesMask(std::string_view text, std::string_view mask) {
  // Equal lengths first, so that text[i] below stays within `text`; a longer or shorter text is a
  // mismatch even when its start fits the mask.
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    // A '9' in the mask accepts the range '0' to '9', so a mask cannot ask for a literal 9. With
    // "ASA99", "ASA07" matches and "ASA0x" fails at its last character.
    if (mask[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != mask[i]) return false;
  }
  return true;
}

// Counts the occurrences of `part` that do not overlap: each search resumes behind the last hit,
// so "aa" is found once in "aaa". `part` must not be empty, as the search would then never move
// on.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A live package in `status`.
std::string InsertPackage(int status) {
  const std::string uid = NewUID();
  // Writing the row directly lets a test start from whatever status it needs. The other columns
  // are fixed, and ApplyDetail's printed line is compared with them literally, so changing a value
  // here changes that expectation too.
  Exec(
      "INSERT INTO art_show (created_at, updated_at, show_uid, show_seq, show_name, artist_name, artist_uid,"
      " artwork_num, ruler, price, reward, create_time, operator, is_show)"
      " VALUES (NOW(), NOW(), ?, 'AS24001', 'package', 'artist', 'artist-uid', 2, 5, 1000, 0, '2024-03-05', 'op', ?)",
      {uid, std::int64_t{status}});
  return uid;
}

// The package's status; -1 when there is no such package.
int PackageStatus(const std::string& show_uid) {
  const std::string text = SelectOne("SELECT is_show FROM art_show WHERE show_uid = ?", {show_uid});
  // from_chars leaves its target alone when the text does not start with a number, so an empty
  // text keeps the -1.
  int status = -1;
  std::from_chars(text.data(), text.data() + text.size(), status);
  return status;
}

// A live application in `status`.
std::string InsertApplication(int status, const std::string& applicant = "applicant") {
  const std::string uid = NewUID();
  // Goes around CreateApply, which stores status 1 whatever the request says. The fixed apply_seq,
  // applicant_id, num, time and remark are compared again in the ApplyList test.
  Exec(
      "INSERT INTO show_apply (created_at, updated_at, apply_uid, apply_seq, applicant, applicant_id, num,"
      " apply_time, status, remark)"
      " VALUES (NOW(), NOW(), ?, 'ASA20240305143007', ?, 'id-1', 2, '2024-03-05', ?, 'kept')",
      {uid, applicant, std::int64_t{status}});
  return uid;
}

// A live link; returns its UID.
std::string InsertLink(const std::string& apply_uid, const std::string& show_uid) {
  const std::string uid = NewUID();
  // Only the link row is written; the package's own status stays as it was. Tests that want a
  // consistent start therefore insert the package with status 3, the one UpdateApply gives to
  // linked packages.
  Exec(
      "INSERT INTO show_rel (created_at, updated_at, show_rel_uid, show_uid, apply_uid, `index`, address, show_time)"
      " VALUES (NOW(), NOW(), ?, ?, ?, 1, 'hall', '2024-05-01')",
      {uid, show_uid, apply_uid});
  return uid;
}

// The show UIDs of the live links of an application, in insertion order.
std::vector<std::string> LinkedPackages(const std::string& apply_uid) {
  std::vector<std::string> out;
  // Removed links keep their row with deleted_at set, hence the filter. A package linked twice
  // appears twice in the result.
  for (auto& row :
       Select("SELECT show_uid FROM show_rel WHERE apply_uid = ? AND deleted_at IS NULL ORDER BY id", {apply_uid})) {
    out.push_back(row[0]);
  }
  return out;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

class ApplyRpc : public test::DbTest {
 protected:
  static void SetUpTestSuite() {
    // One provider and one server serve all tests of the suite. The provider comes first because
    // the server is started on a reference to it.
    provider_ = new controller::ArtShowProvider(test::SharedTestPool(), test::TestConsole());
    server_ = new test::TestServer(test::StartTestServer(*provider_, /*threads=*/128));
  }
  static void TearDownTestSuite() {
    // The reverse of the set-up: the server goes first, since it works on the provider. Both
    // pointers return to null so that no stale one is left behind.
    delete server_;
    delete provider_;
    server_ = nullptr;
    provider_ = nullptr;
  }
  void SetUp() override {
    // A null stub would crash the first call, so the test ends here with a plain failure instead.
    ASSERT_NE(server_->stub, nullptr);
    test::SharedTestPool();
    // Faults that an earlier, interrupted test left in the database are cleared before the base
    // set-up and the test body run, or they would make writes fail here as well.
    RemoveLeftoverFaults();
    DbTest::SetUp();
  }

  static Stub& stub() { return *server_->stub; }

  // Runs one blocking call. Req and Res are deduced from the stub method, so a request or response
  // of the wrong type does not compile.
  template <class Req, class Res>
  static grpc::Status Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Res*), const Req& req,
                           Res& res) {
    // A gRPC client context serves a single call, so each call gets a new one, with a deadline
    // that keeps a hanging server from hanging the test.
    grpc::ClientContext context;
    test::SetTestDeadline(context);
    return (stub().*method)(&context, req, &res);
  }

  // Files an application through CreateApply.
  static std::string CreateApplication(const std::string& applicant = "applicant") {
    ::ArtShow::SaveApplyReq req;
    req.set_applicant(applicant);
    req.set_applytime("2024-03-05 10:00:00");
    req.set_remark("kept");
    ::ArtShow::SaveApplyRes res;
    auto status = Call(&Stub::CreateApply, req, res);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
    // functions. After a failure the caller carries on with whatever UID the response holds.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return res.applyuid();
  }

  static ::ArtShow::ShowRel* AddRel(::ArtShow::SaveApplyReq& req, const std::string& show_uid, int index = 1,
                                    const std::string& address = "hall", const std::string& showTime = "2024-05-01") {
    // The entry belongs to `req`; the returned pointer lets a caller set further fields and is
    // valid only as long as the request is.
    auto* rel = req.add_rel();
    rel->set_showuid(show_uid);
    rel->set_index(index);
    rel->set_address(address);
    rel->set_showtime(showTime);
    return rel;
  }

  static void AddDelRel(::ArtShow::SaveApplyReq& req, const std::string& relUID, const std::string& show_uid) {
    auto* del = req.add_delrel();
    del->set_showreluid(relUID);
    del->set_showuid(show_uid);
  }

  static grpc::Status UpdateApply(const ::ArtShow::SaveApplyReq& req) {
    ::ArtShow::SaveApplyRes res;
    // Drops the response; tests that look at its message or UID use Call directly.
    return Call(&Stub::UpdateApply, req, res);
  }

  static void ExpectFailure(const grpc::Status& status, const std::string& text) {
    // Checks the code as well as the text: the provider's failures arrive as UNKNOWN, so a
    // transport failure such as an expired deadline does not pass for one.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), text);
  }

  static controller::ArtShowProvider* provider_;
  static test::TestServer* server_;
};

// Null until SetUpTestSuite has run; SetUp reads server_->stub, so the server has to exist before
// any test body starts.
controller::ArtShowProvider* ApplyRpc::provider_ = nullptr;
test::TestServer* ApplyRpc::server_ = nullptr;

// --- request checks ---------------------------------------------------------

TEST_F(ApplyRpc, RequestChecksFailWithTheirTextsAndWriteNothing) {
  // A package in status 1 for the UpdateApply case to name. Were it linked in spite of the missing
  // UID, its status would become 3 and the last check would notice.
  const std::string package = InsertPackage(1);
  struct Case {
    const char* label;
    // Stored as a callable so that the request is sent inside the loop, under the case's trace
    // label, and not while the table is being built.
    std::function<grpc::Status()> call;
    const char* text;
  };
  auto create = [](const char* applicant, const char* applyTime) {
    // Captures by value: the inner lambda runs after `create` has returned and its parameters are
    // gone. The pointers themselves stay valid because they name string literals.
    return [=] {
      ::ArtShow::SaveApplyReq req;
      req.set_applicant(applicant);
      req.set_applytime(applyTime);
      ::ArtShow::SaveApplyRes res;
      return Call(&Stub::CreateApply, req, res);
    };
  };
  // The first case lacks both fields and expects the applicant's text, which fixes the order of
  // the checks: applicant before time.
  const Case cases[] = {
      {"CreateApply without applicant and time", create("", ""), "申请人无效"},
      {"CreateApply without applicant", create("", "2024-03-05"), "申请人无效"},
      {"CreateApply without time", create("someone", ""), "生成时间缺失"},
      {"UpdateApply without UID",
       [&] {
         ::ArtShow::SaveApplyReq req;
         // The rest of the request is filled in, so that the missing UID is the only ground for
         // refusal and there would be something to write.
         req.set_applicant("someone");
         AddRel(req, package);
         return UpdateApply(req);
       },
       "无效的记录ID"},
      {"UpdateApplyStatus without UID",
       [] {
         ::ArtShow::UpdateApplyStatusReq req;
         req.set_status(2);
         ::ArtShow::CommonRes res;
         return Call(&Stub::UpdateApplyStatus, req, res);
       },
       "无效的记录ID"},
      {"DelApply without UIDs",
       [] {
         ::ArtShow::DelApplyReq req;
         ::ArtShow::CommonRes res;
         return Call(&Stub::DelApply, req, res);
       },
       "无效的记录ID"},
      {"ApplyDetail without UID",
       [] {
         ::ArtShow::ApplyShowReq req;
         ::ArtShow::ApplyShowRes res;
         return Call(&Stub::ApplyDetail, req, res);
       },
       "无效的记录ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFailure(c.call(), c.text);
  }
  // Counts whole tables, removed rows included, so it relies on both being empty when the test
  // starts.
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_apply"), "0");
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_rel"), "0");
  EXPECT_EQ(PackageStatus(package), 1);
}

// --- CreateApply ------------------------------------------------------------

TEST_F(ApplyRpc, CreateApplyStoresStatusOneAndIgnoresLinks) {
  const std::string package = InsertPackage(1);
  ::ArtShow::SaveApplyReq req;
  req.set_applicant("王五");
  req.set_applicantid("id-7");
  req.set_num(3);
  req.set_applytime("2024-03-05 10:00:00");
  // The caller's UID and status are set to values that must not be stored: the row is looked up by
  // the UID in the response and has status 1, not 7.
  req.set_applyuid("chosen-by-caller");
  req.set_status(7);
  req.set_remark("first");
  // Links in the request are ignored on creation: show_rel stays empty and the package keeps
  // status 1.
  AddRel(req, package);
  AddDelRel(req, "some-link", package);
  ::ArtShow::SaveApplyRes res;
  auto status = Call(&Stub::CreateApply, req, res);
  ASSERT_TRUE(status.ok()) << status.error_message();

  EXPECT_EQ(res.msg(), "创建成功");
  EXPECT_EQ(res.applyuid().size(), 36u);
  EXPECT_NE(res.applyuid(), "chosen-by-caller");
  auto rows = Select(
      "SELECT applicant, applicant_id, num, apply_time, status, remark, apply_seq FROM show_apply"
      " WHERE apply_uid = ? AND deleted_at IS NULL",
      {res.applyuid()});
  ASSERT_EQ(rows.size(), 1u);
  // Leaves out the last column, apply_seq: it is generated, so its exact value is unknown here and
  // only its shape can be checked, as "ASA" and fourteen digits.
  EXPECT_THAT(std::vector<std::string>(rows[0].begin(), rows[0].end() - 1),
              ElementsAre("王五", "id-7", "3", "2024-03-05 10:00:00", "1", "first"));
  EXPECT_TRUE(MatchesMask(rows[0].back(), "ASA99999999999999")) << rows[0].back();
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_rel"), "0");
  EXPECT_EQ(PackageStatus(package), 1);
}

TEST_F(ApplyRpc, CreateApplyFailsWhenTheRowCannotBeStored) {
  ::ArtShow::SaveApplyReq req;
  req.set_applicant(std::string(300, 'a'));  // longer than the column
  req.set_applytime("2024-03-05");
  ::ArtShow::SaveApplyRes res;
  // The text differs from those of the request checks, which shows that the request passed them
  // and failed at the write.
  ExpectFailure(Call(&Stub::CreateApply, req, res), "创建失败");
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_apply"), "0");
}

// --- UpdateApply ------------------------------------------------------------

TEST_F(ApplyRpc, UpdateApplyWritesFieldsLinksAndStatusesAndTracesEachEntry) {
  const std::string apply = CreateApplication();
  // Two different starting statuses, 1 and 2; linking moves both packages to 3.
  const std::string p1 = InsertPackage(1), p2 = InsertPackage(2);
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(apply);
  req.set_applicant("changed");
  req.set_num(5);
  req.set_status(5);
  req.set_remark("second");
  AddRel(req, p1, 1, "上海展厅", "2024-05-01");
  // The entry's own application UID is to have no effect: both the stored link and the trace line
  // carry the UID of the request.
  AddRel(req, p2, 2, "hall\tB", "2024-06-01")->set_applyuid("ignored");
  ::ArtShow::SaveApplyRes res;
  grpc::Status status;
  std::vector<std::string> trace;
  {
    // The server runs in this process, so its trace goes to the same std::cerr. The capture covers
    // just the call, and the lines are read before it ends.
    Captured err(std::cerr);
    status = Call(&Stub::UpdateApply, req, res);
    trace = err.Lines();
  }
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.msg(), "更新成功");
  EXPECT_EQ(res.applyuid(), apply);

  // The request sets no time, so the one from CreateApplication stays, while the four fields it
  // does set are replaced.
  EXPECT_THAT(Select("SELECT applicant, num, status, remark, apply_time FROM show_apply WHERE apply_uid = ?", {apply}),
              ElementsAre(ElementsAre("changed", "5", "5", "second", "2024-03-05 10:00:00")));
  EXPECT_THAT(Select("SELECT show_uid, apply_uid, `index`, address, show_time, LENGTH(show_rel_uid) FROM show_rel"
                     " WHERE deleted_at IS NULL ORDER BY `index`"),
              ElementsAre(ElementsAre(p1, apply, "1", "上海展厅", "2024-05-01", "36"),
                          ElementsAre(p2, apply, "2", "hall\tB", "2024-06-01", "36")));
  EXPECT_EQ(PackageStatus(p1), 3);
  EXPECT_EQ(PackageStatus(p2), 3);

  // One line per entry, as the entry was built (no link UID yet), after the
  // local time; control characters escaped so that the line stays one line.
  const std::string common = "&{Common:{ID:0 CreatedAt:NULL UpdatedAt:NULL DeletedAt:NULL} ShowRelUID: ";
  // "ShowRelUID: " followed directly by "ShowUID:" is an empty link UID and the blank between two
  // fields. The entry is traced before it has a UID, although the stored row has one of 36
  // characters.
  const std::string expected[] = {
      common + "ShowUID:" + p1 + " ApplyUID:" + apply + " Index:1 Address:上海展厅 ShowTime:2024-05-01}",
      common + "ShowUID:" + p2 + " ApplyUID:" + apply + " Index:2 Address:hall\\tB ShowTime:2024-06-01}",
  };
  ASSERT_EQ(trace.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // substr(20) throws on a line shorter than that, so the length is asserted first. The prefix
    // takes 20 characters: ten for the date, eight for the time and a blank after each.
    ASSERT_GT(trace[i].size(), 20u);
    EXPECT_TRUE(MatchesMask(trace[i].substr(0, 20), "9999/99/99 99:99:99 ")) << trace[i];
    EXPECT_EQ(trace[i].substr(20), expected[i]);
  }
}

TEST_F(ApplyRpc, UpdateApplyKeepsStoredValuesForZeroAndEmptyFields) {
  struct Case {
    const char* label;
    int status;
    const char* remark;
    // Applicant is left empty in every case, so the third value is what CreateApplication stored.
    std::vector<std::string> expected;  // status, remark, applicant
  };
  const Case cases[] = {
      {"status 0 and empty remark", 0, "", {"1", "kept", "applicant"}},
      {"status 5", 5, "", {"5", "kept", "applicant"}},
      {"status 1 again with a remark", 1, "new", {"1", "new", "applicant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new application for each case, so that the status or remark written by one is not the
    // stored value the next one starts from.
    const std::string apply = CreateApplication();
    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(apply);
    req.set_status(c.status);
    req.set_remark(c.remark);
    ASSERT_TRUE(UpdateApply(req).ok());
    EXPECT_THAT(Select("SELECT status, remark, applicant FROM show_apply WHERE apply_uid = ?", {apply}),
                ElementsAre(c.expected));
  }
}

TEST_F(ApplyRpc, UpdateApplyReusesTheLiveLinkOfAPackageInsteadOfAddingOne) {
  const std::string apply = CreateApplication();
  const std::string package = InsertPackage(2);
  const std::string link = InsertLink(apply, package);
  // The same package linked to another application does not count.
  const std::string other = InsertApplication(1);
  const std::string otherLink = InsertLink(other, package);

  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(apply);
  // The link is found by application and package; the link UID in the entry plays no part, so one
  // that matches no row neither fails the call nor leads to a second link.
  AddRel(req, package, 4, "moved")->set_showreluid("a-link-uid-that-names-nothing");
  ASSERT_TRUE(UpdateApply(req).ok());

  // Ordered by id, the application's link comes before that of the other application, and both
  // keep their UIDs.
  EXPECT_THAT(
      Select("SELECT show_rel_uid FROM show_rel WHERE show_uid = ? AND deleted_at IS NULL ORDER BY id", {package}),
      ElementsAre(ElementsAre(link), ElementsAre(otherLink)));
  // Counts removed rows too, so removing the old link and adding a new one would show up as 3.
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_rel"), "2");
  EXPECT_EQ(PackageStatus(package), 3);
}

TEST_F(ApplyRpc, UpdateApplyLinksAPackageNamedTwiceTwice) {
  const std::string apply = CreateApplication();
  const std::string package = InsertPackage(1);
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(apply);
  // Both entries name a package that had no link before the request. Reuse covers links that were
  // already there, so the second entry does not take over the link of the first.
  AddRel(req, package, 1);
  AddRel(req, package, 2);
  ASSERT_TRUE(UpdateApply(req).ok());
  EXPECT_THAT(LinkedPackages(apply), ElementsAre(package, package));
}

TEST_F(ApplyRpc, UpdateApplyRemovesDelRelLinksOfAnyApplicationAfterLinking) {
  const std::string apply = CreateApplication();
  const std::string other = InsertApplication(1);
  // `kept` starts in 2, is raised to 3 by its Rel entry and falls back to 2 when its link is
  // removed. The other two start in 3, as linked packages do.
  const std::string kept = InsertPackage(2), dropped = InsertPackage(3), foreign = InsertPackage(3);
  const std::string keptLink = InsertLink(apply, kept);
  const std::string droppedLink = InsertLink(apply, dropped);
  const std::string foreignLink = InsertLink(other, foreign);

  // `kept` is named in Rel and its link in DelRel: linking comes first, so
  // the link ends removed and the package released.
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid(apply);
  AddRel(req, kept);
  AddDelRel(req, keptLink, kept);
  AddDelRel(req, droppedLink, dropped);
  // The link belongs to `other`, yet naming it in this request removes it and releases its
  // package: the UID of the link decides, not its application.
  AddDelRel(req, foreignLink, foreign);
  ASSERT_TRUE(UpdateApply(req).ok());

  EXPECT_THAT(LinkedPackages(apply), IsEmpty());
  EXPECT_THAT(LinkedPackages(other), IsEmpty());
  EXPECT_EQ(PackageStatus(kept), 2);
  EXPECT_EQ(PackageStatus(dropped), 2);
  EXPECT_EQ(PackageStatus(foreign), 2);
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_rel"), "3");  // nothing added for `kept`
}

TEST_F(ApplyRpc, UpdateApplyOfAnApplicationWithoutRowStillLinks) {
  const std::string package = InsertPackage(1);
  ::ArtShow::SaveApplyReq req;
  req.set_applyuid("no-such-application");
  AddRel(req, package);
  // An update that matches no application row counts as success, so the links are still written.
  // No application is created on the way.
  ASSERT_TRUE(UpdateApply(req).ok());
  EXPECT_THAT(LinkedPackages("no-such-application"), ElementsAre(package));
  EXPECT_EQ(PackageStatus(package), 3);
  EXPECT_EQ(SelectOne("SELECT COUNT(*) FROM show_apply"), "0");
}

TEST_F(ApplyRpc, FailedUpdateApplyLeavesNothingOfTheRequestBehind) {
  struct Case {
    const char* label;
    // Changes the otherwise valid request so that it fails at one particular step.
    std::function<void(::ArtShow::SaveApplyReq&)> spoil;
    int failingStatus;  // art_show writes of this status fail; 0 for none
  };
  // The cases fail at three different depths: at the application's own fields, midway through the
  // new links, and at the release of a package, when the fields and links have already been
  // written. The later the failure, the more there is to roll back.
  const Case cases[] = {
      {"the application's fields cannot be written",
       [](::ArtShow::SaveApplyReq& r) { r.set_remark(std::string(300, 'r')); }, 0},
      {"the second of three new links cannot be stored",
       [](::ArtShow::SaveApplyReq& r) { r.mutable_rel(1)->set_address(std::string(300, 'x')); }, 0},
      {"a released package's status cannot be written", [](::ArtShow::SaveApplyReq&) {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The checks below read all of show_rel without a filter, so each case needs empty tables.
    test::TruncateAll(pool());
    const std::string apply = InsertApplication(1, "before");
    const std::string old = InsertPackage(3);
    const std::string oldLink = InsertLink(apply, old);
    const std::string p1 = InsertPackage(1), p2 = InsertPackage(1), p3 = InsertPackage(1);

    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(apply);
    req.set_applicant("after");
    req.set_status(6);
    AddRel(req, p1, 1);
    AddRel(req, p2, 2);
    AddRel(req, p3, 3);
    AddDelRel(req, oldLink, old);
    // Has to follow the AddRel calls: one case edits mutable_rel(1), the second of three entries,
    // which must exist by then.
    c.spoil(req);
    {
      // The fault is created only for cases that ask for one and ends with this block, before the
      // rows are checked and the next case writes statuses again.
      std::unique_ptr<FailingStatusWrite> fault;
      if (c.failingStatus != 0) fault = std::make_unique<FailingStatusWrite>(c.failingStatus);
      Captured err(std::cerr);
      ExpectFailure(UpdateApply(req), "更新失败");
    }

    EXPECT_THAT(Select("SELECT applicant, status, remark FROM show_apply WHERE apply_uid = ?", {apply}),
                ElementsAre(ElementsAre("before", "1", "kept")));
    // One assertion for two outcomes: a single row means that no new link was left, and an empty
    // deleted_at, which is how NULL reads back, means that the old link was not removed.
    EXPECT_THAT(Select("SELECT show_rel_uid, deleted_at FROM show_rel"), ElementsAre(ElementsAre(oldLink, "")));
    // Each package is back in its starting status: 3 for the linked one and 1 for the three that
    // the request tried to link.
    EXPECT_EQ(PackageStatus(old), 3);
    EXPECT_EQ(PackageStatus(p1), 1);
    EXPECT_EQ(PackageStatus(p2), 1);
    EXPECT_EQ(PackageStatus(p3), 1);
  }
}

// --- UpdateApplyStatus ------------------------------------------------------

TEST_F(ApplyRpc, UpdateApplyStatusWritesStatusAndRemarkThatAreSet) {
  struct Case {
    const char* label;
    int status;
    const char* remark;
    std::vector<std::string> expected;  // status, remark
  };
  // Zero and the empty text mean "not set" and keep the stored value. There is no range check on
  // the status, so -4 is stored as it is.
  const Case cases[] = {
      {"status 2 without remark keeps the remark", 2, "", {"2", "kept"}},
      {"status 0 keeps the status", 0, "checked", {"1", "checked"}},
      {"any other status is stored", -4, "odd", {"-4", "odd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string apply = CreateApplication();
    ::ArtShow::UpdateApplyStatusReq req;
    req.set_applyuid(apply);
    req.set_status(c.status);
    req.set_remark(c.remark);
    ::ArtShow::CommonRes res;
    auto status = Call(&Stub::UpdateApplyStatus, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(res.msg(), "更新成功");
    EXPECT_THAT(Select("SELECT status, remark FROM show_apply WHERE apply_uid = ?", {apply}), ElementsAre(c.expected));
  }
}

TEST_F(ApplyRpc, FailedUpdateApplyStatusChangesNothing) {
  const std::string apply = CreateApplication();
  ::ArtShow::UpdateApplyStatusReq req;
  req.set_applyuid(apply);
  req.set_status(2);
  // The status is valid and only the remark is too long, so a stored 2 would mean that the two
  // fields were not written together.
  req.set_remark(std::string(300, 'r'));
  ::ArtShow::CommonRes res;
  ExpectFailure(Call(&Stub::UpdateApplyStatus, req, res), "更新失败");
  EXPECT_THAT(Select("SELECT status, remark FROM show_apply WHERE apply_uid = ?", {apply}),
              ElementsAre(ElementsAre("1", "kept")));
}

// --- DelApply ---------------------------------------------------------------

TEST_F(ApplyRpc, DelApplyRemovesTheLinksOfEachApplicationAndReleasesTheirPackages) {
  const std::string a1 = CreateApplication("first"), a2 = CreateApplication("second");
  const std::string untouched = CreateApplication("third");
  const std::string p1 = InsertPackage(1), p2 = InsertPackage(1), p3 = InsertPackage(1), p4 = InsertPackage(1);
  // The links are made through UpdateApply, which takes the packages from 1 to 3, so the 2
  // expected later can only come from DelApply. `untouched` is the control: its link and its
  // package's 3 must survive.
  for (const auto& [apply, packages] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{a1, {p1, p2}}, {a2, {p3}}, {untouched, {p4}}}) {
    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(apply);
    for (const auto& p : packages) AddRel(req, p);
    Captured err(std::cerr);
    ASSERT_TRUE(UpdateApply(req).ok());
  }
  // Moves two of the three applications to status 2, the one ApplyList shows when the request
  // names none. `untouched` stays in 1 and is therefore missing from the list below.
  for (const auto& apply : {a1, a2}) {
    ::ArtShow::UpdateApplyStatusReq req;
    req.set_applyuid(apply);
    req.set_status(2);
    ::ArtShow::CommonRes res;
    ASSERT_TRUE(Call(&Stub::UpdateApplyStatus, req, res).ok());
  }

  ::ArtShow::DelApplyReq req;
  // The unknown UID stands in the middle, so that a2 is reached only if it does not stop the call.
  // Its explicit std::string gives all elements of the list the same type.
  for (const auto& uid : {a1, std::string("no-such-application"), a2}) req.add_applyuid(uid);
  ::ArtShow::CommonRes res;
  auto status = Call(&Stub::DelApply, req, res);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.msg(), "删除成功");

  EXPECT_THAT(LinkedPackages(a1), IsEmpty());
  EXPECT_THAT(LinkedPackages(a2), IsEmpty());
  EXPECT_THAT(LinkedPackages(untouched), ElementsAre(p4));
  EXPECT_EQ(PackageStatus(p1), 2);
  EXPECT_EQ(PackageStatus(p2), 2);
  EXPECT_EQ(PackageStatus(p3), 2);
  EXPECT_EQ(PackageStatus(p4), 3);

  // The applications stay, in their status, and their details still show the
  // packages of the removed links.
  ::ArtShow::ApplyListReq list;
  ::ArtShow::ApplyListRes listed;
  ASSERT_TRUE(Call(&Stub::ApplyList, list, listed).ok());
  std::vector<std::string> uids;
  for (const auto& d : listed.data()) uids.push_back(d.applyuid());
  EXPECT_THAT(uids, UnorderedElementsAre(a1, a2));

  ::ArtShow::ApplyShowReq detail;
  detail.set_applyuid(a1);
  ::ArtShow::ApplyShowRes shown;
  // ApplyDetail prints its packages to std::cout; the capture keeps that line out of the test's
  // output.
  Captured out(std::cout);
  ASSERT_TRUE(Call(&Stub::ApplyDetail, detail, shown).ok());
  std::vector<std::string> shows;
  for (const auto& s : shown.show()) shows.push_back(s.showuid());
  EXPECT_THAT(shows, UnorderedElementsAre(p1, p2));
}

TEST_F(ApplyRpc, FailedDelApplyLeavesLinksAndStatusesAsTheyWere) {
  const std::string apply = InsertApplication(2);
  // Both packages start in 3. Clearing writes 2 to release them, and that is the write which is
  // made to fail below.
  const std::string p1 = InsertPackage(3), p2 = InsertPackage(3);
  InsertLink(apply, p1);
  InsertLink(apply, p2);
  ::ArtShow::DelApplyReq req;
  req.add_applyuid(apply);
  ::ArtShow::CommonRes res;
  {
    FailingStatusWrite fault(2);
    ExpectFailure(Call(&Stub::DelApply, req, res), "删除错误");
  }
  // Lists live links only, so finding both means that their removal was undone along with the
  // status writes.
  EXPECT_THAT(LinkedPackages(apply), ElementsAre(p1, p2));
  EXPECT_EQ(PackageStatus(p1), 3);
  EXPECT_EQ(PackageStatus(p2), 3);
}

// --- ApplyList --------------------------------------------------------------

TEST_F(ApplyRpc, ApplyListCountsAndPagesTheApplicationsOfAStatus) {
  std::set<std::string> inTwo;
  // The twelve applicants are "two-0" to "two-11"; the shared prefix is checked on each listed
  // row. The set keeps their UIDs for the comparison at the end.
  for (int i = 0; i < 12; ++i) inTwo.insert(InsertApplication(2, "two-" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) InsertApplication(3);
  InsertApplication(1);
  // A thirteenth application in status 2, marked deleted: the expected total of 12 shows that such
  // rows are neither counted nor listed.
  Exec("UPDATE show_apply SET deleted_at = NOW() WHERE apply_uid = ?", {InsertApplication(2)});

  struct Case {
    int page, page_size, status;
    std::int64_t total;
    int rows;
    int expectedStatus;
  };
  // The total ignores paging while the rows follow it. With {3, 5, 2}, two pages of five are
  // skipped and 2 of the 12 remain. A status without applications gives total 0 and no rows, not a
  // failure.
  const Case cases[] = {
      {0, 0, 0, 12, 10, 2},  // defaults: page 1, 10 rows, status 2
      {2, 0, 0, 12, 2, 2},  {2, 10, 2, 12, 2, 2}, {3, 5, 2, 12, 2, 2}, {1, 5, 3, 3, 3, 3}, {1, 10, 9, 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " size " << c.page_size << " status " << c.status);
    ::ArtShow::ApplyListReq req;
    req.set_page(c.page);
    req.set_pagesize(c.page_size);
    req.set_status(c.status);
    ::ArtShow::ApplyListRes res;
    auto status = Call(&Stub::ApplyList, req, res);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(res.total(), c.total);
    EXPECT_EQ(res.data_size(), c.rows);
    EXPECT_EQ(res.msg(), "");
    for (const auto& d : res.data()) EXPECT_EQ(d.status(), c.expectedStatus);
  }

  // Two pages of ten cover the twelve, each once, with every field.
  std::vector<std::string> seen;
  // Size and status are left at their defaults, so the pages hold ten and two rows.
  for (int page : {1, 2}) {
    ::ArtShow::ApplyListReq req;
    req.set_page(page);
    ::ArtShow::ApplyListRes res;
    ASSERT_TRUE(Call(&Stub::ApplyList, req, res).ok());
    for (const auto& d : res.data()) {
      seen.push_back(d.applyuid());
      EXPECT_EQ(d.applyseq(), "ASA20240305143007");
      EXPECT_EQ(d.applicant().substr(0, 4), "two-");
      EXPECT_EQ(d.applicantid(), "id-1");
      EXPECT_EQ(d.num(), 2);
      EXPECT_EQ(d.applytime(), "2024-03-05");
      EXPECT_EQ(d.remark(), "kept");
    }
  }
  // Compares with repetitions: a row on both pages, or on neither, fails the match even though the
  // number of rows per page is right.
  EXPECT_THAT(seen, UnorderedElementsAreArray(inTwo));
}

// --- ApplyDetail ------------------------------------------------------------

TEST_F(ApplyRpc, ApplyDetailAnswersTheApplicationAndPrintsItsPackagesOnOneLine) {
  const std::string apply = CreateApplication("李四");
  const std::string package = InsertPackage(1);
  ::ArtShow::SaveApplyReq link;
  link.set_applyuid(apply);
  // The address holds quotes and non-ASCII text: the response returns it unchanged, while the
  // printed line escapes the quotes and leaves the Chinese characters readable.
  AddRel(link, package, 1, "上海\"展厅\"", "2024-05-01");
  {
    Captured err(std::cerr);
    ASSERT_TRUE(UpdateApply(link).ok());
  }

  ::ArtShow::ApplyShowReq req;
  req.set_applyuid(apply);
  ::ArtShow::ApplyShowRes res;
  grpc::Status status;
  std::string printed;
  {
    // Captures only this one call, so that the text can be compared as a whole, including its
    // single line break.
    Captured out(std::cout);
    status = Call(&Stub::ApplyDetail, req, res);
    printed = out.Text();
  }
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.apply().applyuid(), apply);
  EXPECT_EQ(res.apply().applicant(), "李四");
  EXPECT_EQ(res.apply().status(), 1);
  EXPECT_EQ(res.apply().remark(), "kept");
  EXPECT_TRUE(MatchesMask(res.apply().applyseq(), "ASA99999999999999"));
  ASSERT_EQ(res.show_size(), 1);
  EXPECT_EQ(res.show(0).showuid(), package);
  EXPECT_EQ(res.show(0).address(), "上海\"展厅\"");
  EXPECT_EQ(res.show(0).showtime(), "2024-05-01");
  // The package was inserted with status 1; the 3 comes from linking it in UpdateApply.
  EXPECT_EQ(res.show(0).isshow(), 3);
  EXPECT_EQ(res.msg(), "");
  EXPECT_EQ(printed, "[ShowUID: \"" + package +
                         "\" ShowSeq: \"AS24001\" ShowName: \"package\" ArtistName: \"artist\" ArtistUID: "
                         "\"artist-uid\" ArtworkNum: 2 Ruler: 5 Price: 1000 CreateTime: \"2024-03-05\" IsShow: 3 "
                         "ShowTime: \"2024-05-01\" Address: \"上海\\\"展厅\\\"\"]\n");

  // Two packages: two entries separated by one blank, still one line.
  ::ArtShow::SaveApplyReq more;
  more.set_applyuid(apply);
  AddRel(more, InsertPackage(1), 2, "hall");
  {
    Captured err(std::cerr);
    ASSERT_TRUE(UpdateApply(more).ok());
  }
  {
    Captured out(std::cout);
    // Reuses `res`: parsing an answer replaces the old content, so two packages are expected and
    // not three.
    ASSERT_TRUE(Call(&Stub::ApplyDetail, req, res).ok());
    printed = out.Text();
  }
  EXPECT_EQ(res.show_size(), 2);
  // rfind with position 0 only tries the start of the text, so this is a prefix check.
  EXPECT_EQ(printed.rfind("[ShowUID: \"", 0), 0u) << printed;
  // The closing quote of one entry's address, a blank and the next entry's first field: with two
  // entries this occurs exactly once.
  EXPECT_EQ(Count(printed, "\" ShowUID: \""), 1u) << printed;
  EXPECT_EQ(Count(printed, "\n"), 1u);
  EXPECT_TRUE(printed.ends_with("\"]\n")) << printed;
}

TEST_F(ApplyRpc, ApplyDetailOfAnUnknownApplicationIsEmptyAndNoFailure) {
  ::ArtShow::ApplyShowReq req;
  req.set_applyuid("no-such-application");
  ::ArtShow::ApplyShowRes res;
  grpc::Status status;
  std::string printed;
  {
    Captured out(std::cout);
    status = Call(&Stub::ApplyDetail, req, res);
    printed = out.Text();
  }
  ASSERT_TRUE(status.ok()) << status.error_message();
  // A size of 0 means that no field of the application is set, whether the answer carries an empty
  // message or none at all.
  EXPECT_EQ(res.apply().ByteSizeLong(), 0u);
  EXPECT_EQ(res.show_size(), 0);
  // The line is printed even without packages, as an empty pair of brackets.
  EXPECT_EQ(printed, "[]\n");
}

TEST_F(ApplyRpc, ReadsThatFailAnswerTheirTexts) {
  // The application exists, so a failure below comes from the table and not from an unknown UID.
  const std::string apply = InsertApplication(2);
  struct Case {
    const char* label;
    const char* table;
    std::function<grpc::Status()> call;
  };
  // Shared by two cases: with show_apply away the first read fails, with show_rel away the
  // application can still be read and the failure comes from its packages.
  auto detail = [&] {
    ::ArtShow::ApplyShowReq req;
    req.set_applyuid(apply);
    ::ArtShow::ApplyShowRes res;
    Captured out(std::cout);
    return Call(&Stub::ApplyDetail, req, res);
  };
  const Case cases[] = {
      {"ApplyList", "show_apply",
       [] {
         ::ArtShow::ApplyListReq req;
         ::ArtShow::ApplyListRes res;
         return Call(&Stub::ApplyList, req, res);
       }},
      {"ApplyDetail reading the application", "show_apply", detail},
      {"ApplyDetail reading the packages", "show_rel", detail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Lasts for one pass of the loop, so the table is back before the next case takes its own
    // away.
    TableAway away(c.table);
    ExpectFailure(c.call(), "查询失败");
  }
}

// --- concurrency ------------------------------------------------------------

// Many updates and clearings at once, each holding a transaction while it
// reads on the pool, more of them than the pool has connections: all finish.
TEST_F(ApplyRpc, ManyConcurrentUpdatesAndClearingsAllComplete) {
  // 320 calls in all, against 128 server threads, so calls also have to wait for a thread.
  constexpr int kEach = 160;  // kEach updates and kEach clearings
  // `linked` is tied to `apply` by `link` and is released by the update, while `fresh` is linked
  // in its place.
  struct Update {
    std::string apply, linked, link, fresh;
  };
  struct Clearing {
    std::string apply, p1, p2;
  };
  std::vector<Update> updates(kEach);
  std::vector<Clearing> clearings(kEach);
  // All rows are in place before the first call starts, so the inserts do not take part in the
  // contention.
  for (int i = 0; i < kEach; ++i) {
    Update& u = updates[i];
    u.apply = InsertApplication(1);
    u.linked = InsertPackage(3);
    u.link = InsertLink(u.apply, u.linked);
    u.fresh = InsertPackage(1);
    Clearing& c = clearings[i];
    c.apply = InsertApplication(2);
    c.p1 = InsertPackage(3);
    c.p2 = InsertPackage(3);
    InsertLink(c.apply, c.p1);
    InsertLink(c.apply, c.p2);
  }

  // gRPC writes the status and the response here when a call finishes, so the object must stay at
  // its address until then. That is why each one lives on the heap and `pending` may grow freely.
  struct Pending {
    grpc::ClientContext context;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<::ArtShow::SaveApplyRes>> update;
    std::unique_ptr<grpc::ClientAsyncResponseReader<::ArtShow::CommonRes>> clearing;
    ::ArtShow::SaveApplyRes updated;
    ::ArtShow::CommonRes cleared;
  };
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Pending>> pending;
  // Every package here has the same artist: the calls share its summary rows.
  const std::string deadlocks_before = SelectOne("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS"
                                                 " WHERE VARIABLE_NAME = 'INNODB_DEADLOCKS'");
  // Stays active to the end of the test, where the collected lines are counted.
  Captured err(std::cerr);
  // One fixed point in time for all calls, which leaves the last in line as long to finish as the
  // first instead of the per-call deadline used by Call.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(240);
  for (int i = 0; i < kEach; ++i) {
    auto u = std::make_unique<Pending>();
    u->context.set_deadline(deadline);
    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(updates[i].apply);
    AddRel(req, updates[i].fresh, 2, "hall " + std::to_string(i));
    AddDelRel(req, updates[i].link, updates[i].linked);
    u->update = stub().AsyncUpdateApply(&u->context, req, &queue);
    // Asks for the result without waiting. The tag is the object's address, which stays the same
    // when the unique_ptr is moved into `pending` on the next line.
    u->update->Finish(&u->updated, &u->status, u.get());
    pending.push_back(std::move(u));

    auto c = std::make_unique<Pending>();
    c->context.set_deadline(deadline);
    ::ArtShow::DelApplyReq del;
    del.add_applyuid(clearings[i].apply);
    c->clearing = stub().AsyncDelApply(&c->context, del, &queue);
    c->clearing->Finish(&c->cleared, &c->status, c.get());
    pending.push_back(std::move(c));
  }
  // One completion per call, in whatever order they arrive. The tag is not needed, since each
  // result has already landed in its own Pending.
  for (std::size_t done = 0; done < pending.size(); ++done) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_TRUE(ok);
  }
  // A completion queue must be shut down and emptied before it is destroyed; Next returns false
  // once nothing is left.
  queue.Shutdown();
  void* drained = nullptr;
  bool drainedOk = false;
  while (queue.Next(&drained, &drainedOk)) {
  }

  int failed = 0;
  for (const auto& p : pending) {
    if (!p->status.ok()) {
      // Prints the first five failures only, so that a general breakdown stays readable; the full
      // number is checked below.
      if (++failed <= 5) ADD_FAILURE() << p->status.error_code() << " " << p->status.error_message();
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(SelectOne("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS"
                      " WHERE VARIABLE_NAME = 'INNODB_DEADLOCKS'"),
            deadlocks_before)
      << "the database picked deadlock victims";
  for (const Update& u : updates) {
    // Exactly one live link per application: the new one was stored and the old one removed by the
    // same call.
    EXPECT_THAT(LinkedPackages(u.apply), ElementsAre(u.fresh));
    EXPECT_EQ(PackageStatus(u.fresh), 3);
    EXPECT_EQ(PackageStatus(u.linked), 2);
  }
  for (const Clearing& c : clearings) {
    EXPECT_THAT(LinkedPackages(c.apply), IsEmpty());
    EXPECT_EQ(PackageStatus(c.p1), 2);
    EXPECT_EQ(PackageStatus(c.p2), 2);
  }
  // Only the updates have Rel entries, one each, so 160 lines are expected. A higher number would
  // mean that an update was traced again, a lower one that lines were lost or run together.
  EXPECT_EQ(err.Lines().size(), static_cast<std::size_t>(kEach));  // one trace line per Rel entry
}

}  // namespace
}  // namespace artshow
