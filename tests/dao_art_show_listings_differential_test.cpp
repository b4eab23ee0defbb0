// The listings and counters through a real client against the statements
// they have always been answered with, run directly on the same data: every
// row, the order, every total and every counter must agree. The data starts
// adversarial (ties in created_at across page boundaries, a package listed
// once for two equal links, removed rows, links and prices of missing
// packages, letter-case variants of artist names, NULLs) and is changed at
// random between comparisons, through the service and by SQL that bypasses
// it (status changes, renames, un-removing, moved UIDs, hard deletes).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc_show_fixture.h"
#include "support/admin.h"
#include "support/sql.h"

namespace artshow::test::show_rpc {
namespace {

using ::ArtShow::ShowListReq;

// ---------------------------------------------------------------------------
// The oracle: the statements of the listings, word for word (spaces
// included), with the request values the listings bind.

constexpr std::string_view kWithRelSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.reward ,a.create_time, a.operator, a.is_show,  case     when c.deleted_at is null then  c.address   "
    "else ''    end as address,    case    when c.deleted_at is null then  c.show_time     else ''   end as "
    "show_time, a.created_at";
constexpr std::string_view kWithRelFrom = "art_show as a ";
constexpr std::string_view kWithRelJoin =
    "left join  ( select * from show_rel where  deleted_at is  null )  as c on a.show_uid = c.show_uid ";
constexpr std::string_view kArtistNameLike = " a.artist_name like ? ";
constexpr std::string_view kShowNameLike = " a.show_name like ? ";
constexpr std::string_view kShowSeqLike = " a.show_seq like ? ";
constexpr std::string_view kShowTimeBetween = "c.show_time between  ? and ?";
constexpr std::string_view kPriceBetween = " a.price between  ? and ?";
constexpr std::string_view kRewardBetween = " a.reward between  ? and ?";
constexpr std::string_view kAddressLike = " c.address like ?";
constexpr std::string_view kIsShowIn = " a.is_show in ";
constexpr std::string_view kLiveA = "a.deleted_at is null";
constexpr std::string_view kNewestFirst = "a.created_at desc ";

constexpr std::string_view kListSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator, a.is_show, a.created_at";
constexpr std::string_view kListFrom = "art_show as a";

constexpr std::string_view kWithLinkSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.is_show, b.address ,b.show_time";
constexpr std::string_view kByStatusFromWhere =
    " FROM art_show as a left join  show_rel as b on b.show_uid = a.show_uid WHERE a.is_show = ?";

constexpr std::string_view kArtistNumSql =
    "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kPackageNumSql = "SELECT count(*) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kTotalNumSql = "SELECT count(*) FROM art_show WHERE deleted_at is null";
constexpr std::string_view kNotShowNumSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show in (1,2) and a.deleted_at is null";
constexpr std::string_view kShowHisNumSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show = 3 and a.deleted_at is null";

constexpr std::string_view kApplyCountSql =
    "SELECT count(*) FROM `show_apply` WHERE status = ? AND `show_apply`.`deleted_at` IS NULL";
constexpr std::string_view kApplyRowsSql =
    "SELECT * FROM `show_apply` WHERE status = ? AND `show_apply`.`deleted_at` IS NULL";

struct Statement {
  std::string text;
  db::Params params;
};

// A listing as the oracle runs it: the page statement without its paging
// clause, and the total's statement.
struct OracleListing {
  Statement rows;
  Statement count;
};

std::string Where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    out += out.empty() ? " WHERE " : " AND ";
    out += c;
  }
  return out;
}

// "(?,...,?)" with one place per value (the store pads the list with
// repeats of the last value, which IN does not notice).
std::string InList(int n) {
  std::string out = "(";
  for (int i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

void AddStatuses(std::vector<std::string>& conditions, db::Params& params, const ShowListReq& req) {
  if (req.isshow().empty()) return;
  conditions.push_back(std::string(kIsShowIn) + InList(req.isshow_size()));
  for (std::int32_t s : req.isshow()) params.emplace_back(std::int64_t{s});
}

// ShowList: only the statuses filter; removed packages are listed too.
OracleListing ShowListOracle(const ShowListReq& req) {
  std::vector<std::string> conditions;
  db::Params params;
  AddStatuses(conditions, params, req);
  const std::string from_where = " FROM " + std::string(kListFrom) + Where(conditions);
  return {{"SELECT " + std::string(kListSelect) + from_where + " ORDER BY " + std::string(kNewestFirst), params},
          {"SELECT count(*)" + from_where, params}};
}

// ShowListWithRel: every filter; one row per distinct package and live link,
// while the total counts the joined rows.
OracleListing WithRelOracle(const ShowListReq& req) {
  std::vector<std::string> conditions;
  db::Params params;
  auto like = [&](std::string_view condition, const std::string& value) {
    if (value.empty()) return;
    conditions.emplace_back(condition);
    params.emplace_back("%" + value + "%");
  };
  like(kArtistNameLike, req.artistname());
  like(kShowNameLike, req.showname());
  like(kShowSeqLike, req.showseq());
  if (!req.startshowtime().empty() && !req.endshowtime().empty()) {
    conditions.emplace_back(kShowTimeBetween);
    params.emplace_back(req.startshowtime());
    params.emplace_back(req.endshowtime());
  }
  if (req.endprice() != 0) {
    conditions.emplace_back(kPriceBetween);
    params.emplace_back(std::int64_t{req.startprice()});
    params.emplace_back(std::int64_t{req.endprice()});
  }
  if (req.endreward() != 0) {
    conditions.emplace_back(kRewardBetween);
    params.emplace_back(std::int64_t{req.startreward()});
    params.emplace_back(std::int64_t{req.endreward()});
  }
  like(kAddressLike, req.address());
  AddStatuses(conditions, params, req);
  conditions.emplace_back(kLiveA);
  const std::string from_where = std::string(kWithRelFrom) + std::string(kWithRelJoin) + Where(conditions);
  return {{"SELECT DISTINCT " + std::string(kWithRelSelect) + " FROM " + from_where + " ORDER BY " +
               std::string(kNewestFirst),
           params},
          {"SELECT count(*) FROM " + from_where, params}};
}

// ShowListWithApply: the last requested status (2 without one), every link
// row, removed ones and those of removed packages included; no order.
OracleListing WithApplyOracle(const ShowListReq& req) {
  const std::int32_t status = req.isshow().empty() ? 2 : req.isshow(req.isshow_size() - 1);
  const db::Params params{std::int64_t{status}};
  return {{"SELECT " + std::string(kWithLinkSelect) + std::string(kByStatusFromWhere), params},
          {"SELECT count(*)" + std::string(kByStatusFromWhere), params}};
}

// ApplyList: live applications of the status, 0 meaning 2; no order.
OracleListing ApplyListOracle(std::int32_t requested) {
  const db::Params params{std::int64_t{requested == 0 ? 2 : requested}};
  return {{std::string(kApplyRowsSql), params}, {std::string(kApplyCountSql), params}};
}

// The paging of the listings after the request defaults (page 0 is 1, page
// size 0 is 10): LIMIT for a positive size, OFFSET for a positive
// (page - 1) * size.
Statement Paged(Statement sql, std::int32_t page, std::int32_t size) {
  if (page == 0) page = 1;
  if (size == 0) size = 10;
  const std::int64_t offset = (std::int64_t{page} - 1) * size;
  if (size > 0) {
    sql.text += " LIMIT ?";
    sql.params.emplace_back(std::int64_t{size});
  }
  if (offset > 0) {
    sql.text += " OFFSET ?";
    sql.params.emplace_back(offset);
  }
  return sql;
}

db::Rows Run(const Statement& sql) {
  auto rows = SharedTestPool().Query(sql.text, sql.params);
  EXPECT_TRUE(rows.has_value()) << sql.text << ": " << (rows ? "" : rows.error().message);
  return rows ? *rows : db::Rows{};
}

std::int64_t Number(const std::optional<std::string>& cell) {
  std::int64_t v = 0;
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), v);
  return v;
}

std::int32_t Number32(const std::optional<std::string>& cell) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(Number(cell), std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t CountOf(const Statement& sql) {
  const db::Rows rows = Run(sql);
  return rows.Empty() ? -1 : Number(rows.At(0, 0));
}

// A result column into the reply entry it becomes (NULL as the zero value).
void SetColumn(::ArtShow::ShowDetail& d, std::string_view column, const std::optional<std::string>& cell) {
  const std::string text = cell.value_or("");
  if (column == "show_uid") d.set_showuid(text);
  if (column == "show_seq") d.set_showseq(text);
  if (column == "show_name") d.set_showname(text);
  if (column == "artist_name") d.set_artistname(text);
  if (column == "artist_uid") d.set_artistuid(text);
  if (column == "artwork_num") d.set_artworknum(Number32(cell));
  if (column == "ruler") d.set_ruler(Number32(cell));
  if (column == "price") d.set_price(Number(cell));
  if (column == "reward") d.set_reward(Number(cell));
  if (column == "create_time") d.set_createtime(text);
  if (column == "operator") d.set_operator_(text);
  if (column == "is_show") d.set_isshow(Number32(cell));
  if (column == "address") d.set_address(text);
  if (column == "show_time") d.set_showtime(text);
}

void SetColumn(::ArtShow::ApplyDetail& d, std::string_view column, const std::optional<std::string>& cell) {
  const std::string text = cell.value_or("");
  if (column == "apply_uid") d.set_applyuid(text);
  if (column == "apply_seq") d.set_applyseq(text);
  if (column == "applicant") d.set_applicant(text);
  if (column == "applicant_id") d.set_applicantid(text);
  if (column == "num") d.set_num(Number32(cell));
  if (column == "apply_time") d.set_applytime(text);
  if (column == "status") d.set_status(Number32(cell));
  if (column == "remark") d.set_remark(text);
}

// One row of the oracle: its created_at (only the listings sorted on it
// select it; the others' rows all have none) and the reply entry it must come
// back as, in text form.
struct Row {
  std::optional<std::string> created_at;
  std::string entry;
};

template <class Entry>
std::vector<Row> RunRows(const Statement& sql) {
  const db::Rows rows = Run(sql);
  std::vector<Row> out;
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    Entry entry;
    Row row;
    for (std::size_t c = 0; c < rows.ColumnCount(); ++c) {
      if (rows.Columns()[c] == "created_at") row.created_at = rows.At(r, c);
      SetColumn(entry, rows.Columns()[c], rows.At(r, c));
    }
    row.entry = entry.ShortDebugString();
    out.push_back(std::move(row));
  }
  return out;
}

struct Counters {
  std::int64_t artist_num = 0, package_num = 0, total_num = 0, not_show_num = 0, show_his_num = 0;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{ArtistNum " << c.artist_num << ", PackageNum " << c.package_num << ", TotalNum " << c.total_num
             << ", NotShowNum " << c.not_show_num << ", ShowHisNum " << c.show_his_num << "}";
}

Counters OracleCounters(std::int32_t status) {
  const db::Params by_status{std::int64_t{status}};
  return {CountOf({std::string(kArtistNumSql), by_status}), CountOf({std::string(kPackageNumSql), by_status}),
          CountOf({std::string(kTotalNumSql), {}}), CountOf({std::string(kNotShowNumSql), {}}),
          CountOf({std::string(kShowHisNumSql), {}})};
}

// ---------------------------------------------------------------------------
// Comparing replies with the oracle.

std::string TimeText(const std::optional<std::string>& t) { return t ? *t : "NULL"; }

// Where the entries of a reply page differ from the oracle's page; empty
// when they agree. Rows of equal created_at may come in any order, also
// across pages: the page must have the oracle page's created_at sequence,
// each position answered by an entry that the whole listing (`all`) has at
// that created_at, and no entry more often than there. With the whole
// listing as `page`, this is equality of the created_at sequence and of the
// rows of each created_at. For a listing without order (no created_at),
// this is the page's size and entries out of the whole listing.
std::string PageDiff(const std::vector<std::string>& got, const std::vector<Row>& page, const std::vector<Row>& all) {
  if (got.size() != page.size()) {
    return "got " + std::to_string(got.size()) + " rows, want " + std::to_string(page.size());
  }
  std::map<std::optional<std::string>, std::multiset<std::string>> by_time;
  for (const Row& r : all) by_time[r.created_at].insert(r.entry);
  for (std::size_t i = 0; i < page.size();) {
    std::size_t end = i;
    while (end < page.size() && page[end].created_at == page[i].created_at) ++end;
    std::multiset<std::string> left = by_time[page[i].created_at];
    for (std::size_t k = i; k < end; ++k) {
      auto it = left.find(got[k]);
      if (it == left.end()) {
        std::string msg = "row " + std::to_string(k) + " " + got[k] + " is not (or once too often) among the rows at " +
                          TimeText(page[i].created_at) + ":";
        for (const std::string& e : by_time[page[i].created_at]) msg += "\n    " + e;
        return msg;
      }
      left.erase(it);
    }
    i = end;
  }
  return "";
}

template <class Entry>
std::vector<std::string> Entries(const google::protobuf::RepeatedPtrField<Entry>& data) {
  std::vector<std::string> out;
  for (const Entry& e : data) out.push_back(e.ShortDebugString());
  return out;
}

// ---------------------------------------------------------------------------
// The requests compared after every round.

enum class Method { kShowList, kWithRel, kWithApply };

struct ListCase {
  std::string name;
  Method method;
  ShowListReq req;  // without Page and PageSize
};

ShowListReq Statuses(std::initializer_list<std::int32_t> statuses) {
  ShowListReq req;
  for (std::int32_t s : statuses) req.add_isshow(s);
  return req;
}

template <class Edit>
ShowListReq Filter(Edit edit) {
  ShowListReq req;
  edit(req);
  return req;
}

std::vector<ListCase> ListCases() {
  using L = Method;
  return {
      {"ShowList", L::kShowList, {}},
      {"ShowList status 2", L::kShowList, Statuses({2})},
      {"ShowList statuses 1,3", L::kShowList, Statuses({1, 3})},
      {"ShowList statuses 2,2,0 (duplicate)", L::kShowList, Statuses({2, 2, 0})},
      {"ShowList status 5 (no rows)", L::kShowList, Statuses({5})},
      {"ShowList ignores the other filters", L::kShowList, Filter([](ShowListReq& r) {
         r.set_artistname("li");
         r.set_address("Hall");
         r.set_endprice(100);
         r.add_isshow(3);
         r.add_isshow(2);
       })},
      {"WithRel", L::kWithRel, {}},
      {"WithRel status 3", L::kWithRel, Statuses({3})},
      {"WithRel statuses 0,1,2", L::kWithRel, Statuses({0, 1, 2})},
      {"WithRel statuses 2,2 (duplicate)", L::kWithRel, Statuses({2, 2})},
      {"WithRel status 6 (no rows)", L::kWithRel, Statuses({6})},
      {"WithRel artist name li wei", L::kWithRel, Filter([](ShowListReq& r) { r.set_artistname("li wei"); })},
      {"WithRel artist name ZHANG", L::kWithRel, Filter([](ShowListReq& r) { r.set_artistname("ZHANG"); })},
      {"WithRel show name pkg-1", L::kWithRel, Filter([](ShowListReq& r) { r.set_showname("pkg-1"); })},
      {"WithRel show seq 2", L::kWithRel, Filter([](ShowListReq& r) { r.set_showseq("2"); })},
      {"WithRel address hall", L::kWithRel, Filter([](ShowListReq& r) { r.set_address("hall"); })},
      {"WithRel price 100..3000", L::kWithRel, Filter([](ShowListReq& r) {
         r.set_startprice(100);
         r.set_endprice(3000);
       })},
      {"WithRel reward 1..20", L::kWithRel, Filter([](ShowListReq& r) {
         r.set_startreward(1);
         r.set_endreward(20);
       })},
      {"WithRel show time May..June", L::kWithRel, Filter([](ShowListReq& r) {
         r.set_startshowtime("2024-05-01");
         r.set_endshowtime("2024-06-30");
       })},
      {"WithRel starts without ends (ignored)", L::kWithRel, Filter([](ShowListReq& r) {
         r.set_startprice(100);
         r.set_startreward(5);
         r.set_startshowtime("2024-05-01");
       })},
      {"WithRel artist li, statuses 2,3, address Hall A", L::kWithRel, Filter([](ShowListReq& r) {
         r.set_artistname("li");
         r.set_address("Hall A");
         r.add_isshow(2);
         r.add_isshow(3);
       })},
      {"WithApply (status 2)", L::kWithApply, {}},
      {"WithApply status 3", L::kWithApply, Statuses({3})},
      {"WithApply statuses 3,1 (the last counts)", L::kWithApply, Statuses({3, 1})},
      {"WithApply status 0", L::kWithApply, Statuses({0})},
      {"WithApply ignores the filters", L::kWithApply, Filter([](ShowListReq& r) {
         r.set_artistname("nobody");
         r.set_address("nowhere");
         r.add_isshow(2);
       })},
  };
}

OracleListing OracleFor(const ListCase& c) {
  switch (c.method) {
    case Method::kShowList:
      return ShowListOracle(c.req);
    case Method::kWithRel:
      return WithRelOracle(c.req);
    case Method::kWithApply:
      return WithApplyOracle(c.req);
  }
  return {};
}

// Page sizes walked page by page until past the end (-1: no limit, one
// page), and single pages besides: the defaults (page 0, size 0), and a page
// beyond the first with a negative size (no limit, no offset). Page size 1
// costs a call per row: each request walks it, and asks for the negative
// size's page, in every third round only, the requests taking turns.
constexpr std::int32_t kPageSizes[] = {1, 3, 10, -1};
constexpr std::pair<std::int32_t, std::int32_t> kSinglePages[] = {{0, 0}, {3, -2}};
constexpr int kThoroughEvery = 3;

// Random values of the writes. Addresses never differ in letter case only:
// the listing's DISTINCT would then keep either spelling.
const std::vector<std::optional<std::string>> kCreatedAts = {
    "2024-02-01 10:00:00", "2024-02-01 10:00:00", "2024-02-01 09:59:59", std::nullopt, "2024-01-15 12:00:00"};
const std::vector<std::optional<std::int64_t>> kStatusValues = {0, 1, 2, 2, 3, 3, std::nullopt, 4};
const std::vector<std::optional<std::string>> kArtistNames = {"Li Wei", "li wei", "LI WEI",    "Zhang",
                                                              "Zhang ", "Zhao",   std::nullopt};
const std::vector<std::optional<std::string>> kArtistUids = {"u-li", "U-LI", "u-zh", "u-zhao", std::nullopt};
// What the service writes takes no NULLs.
const std::vector<std::string> kServiceArtistNames = {"Li Wei", "li wei", "LI WEI", "Zhang", "Zhang ", "Zhao"};
const std::vector<std::string> kServiceArtistUids = {"u-li", "U-LI", "u-zh", "u-zhao"};
const std::vector<std::string> kAddresses = {"Hall A", "Hall B", "Room 7"};
const std::vector<std::string> kShowTimes = {"2024-05-01", "2024-06-01", "2024-07-15"};
const std::vector<std::int64_t> kPrices = {0, 100, 800, 3000, 9000};
const std::vector<std::int64_t> kRewards = {0, 5, 20, 60};
const std::vector<std::string> kGhosts = {"ghost-1", "ghost-2"};  // UIDs of no package (at first)

db::Value Opt(const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(db::Null{}); }
db::Value Opt(const std::optional<std::int64_t>& v) { return v ? db::Value(*v) : db::Value(db::Null{}); }

std::uint32_t Seed() {
  const char* text = std::getenv("ARTSHOW_TEST_SEED");
  std::uint32_t seed = 20240611;
  if (text != nullptr) std::from_chars(text, text + std::string_view(text).size(), seed);
  return seed;
}

// ---------------------------------------------------------------------------

class ListingDifferentialTest : public ShowRpcTest {
 protected:
  // --- the data set ----------------------------------------------------------

  struct Pkg {
    std::optional<std::string> created_at;
    std::optional<std::int64_t> status = 2;
    std::optional<std::string> artist = "Li Wei";
    std::optional<std::string> artist_uid = "u-li";
    bool removed = false;
    std::int64_t price = 800;
    std::int64_t reward = 5;
    std::optional<std::string> uid = "";  // "": a new one
  };

  // Writes a package with a name and number of its own; returns its UID.
  std::optional<std::string> InsertPackage(const Pkg& p) {
    const std::string n = std::to_string(++next_);
    const std::optional<std::string> uid = p.uid == "" ? "sq-uid-" + n : p.uid;
    Exec(
        "INSERT INTO art_show (created_at, updated_at, deleted_at, show_uid, show_seq, show_name, artist_name, "
        "artist_uid, artwork_num, ruler, price, reward, create_time, operator, is_show) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 2, 7, ?, ?, '2024-03-01', 'op', ?)",
        {Opt(p.created_at), Opt(p.created_at), p.removed ? db::Value(db::Now()) : db::Value(db::Null{}), Opt(uid),
         "SQ" + n, "pkg-" + n, Opt(p.artist), Opt(p.artist_uid), p.price, p.reward, Opt(p.status)});
    return uid;
  }
  void InsertLink(const std::optional<std::string>& show_uid, const std::string& apply_uid, bool removed,
                  const std::optional<std::string>& address, const std::string& show_time) {
    Exec(
        "INSERT INTO show_rel (created_at, updated_at, deleted_at, show_rel_uid, show_uid, apply_uid, `index`, "
        "address, show_time) VALUES (NOW(), NOW(), ?, ?, ?, ?, 1, ?, ?)",
        {removed ? db::Value(db::Now()) : db::Value(db::Null{}), "sq-rel-" + std::to_string(++next_), Opt(show_uid),
         apply_uid, Opt(address), show_time});
  }
  void InsertPrice(const std::optional<std::string>& show_uid, bool removed) {
    Exec(
        "INSERT INTO artwork_price (created_at, updated_at, deleted_at, artwork_price_uid, show_uid, artwork_name, "
        "ruler, price, artwork_price, copyright_price, ruler_price) VALUES (NOW(), NOW(), ?, ?, ?, 'work', 3, 300, "
        "285, 15, 100)",
        {removed ? db::Value(db::Now()) : db::Value(db::Null{}), "sq-price-" + std::to_string(++next_), Opt(show_uid)});
  }
  std::string InsertApply(const std::optional<std::int64_t>& status, bool removed) {
    const std::string n = std::to_string(++next_);
    Exec(
        "INSERT INTO show_apply (created_at, updated_at, deleted_at, apply_uid, apply_seq, applicant, applicant_id, "
        "num, apply_time, status, remark) VALUES (NOW(), NOW(), ?, ?, ?, ?, 'id-1', 2, '2024-03-05', ?, 'r')",
        {removed ? db::Value(db::Now()) : db::Value(db::Null{}), "sq-apply-" + n, "ASA" + n, "applicant-" + n,
         Opt(status)});
    return "sq-apply-" + n;
  }

  void BuildDataSet() {
    // Applications in several statuses, removed ones, one without status.
    std::vector<std::string> apply;
    for (auto [status, removed] : std::initializer_list<std::pair<std::optional<std::int64_t>, bool>>{
             {1, false}, {2, false}, {2, false}, {3, false}, {2, true}, {1, true}, {std::nullopt, false}, {0, false}}) {
      apply.push_back(InsertApply(status, removed));
    }

    const std::string tie = "2024-02-01 10:00:00", tie2 = "2024-02-01 09:59:59";
    // Seven packages of one second (across the page boundaries of sizes 1
    // and 3), every status, names equal but for letter case or a trailing
    // blank, no name, one removed.
    const auto p1 = InsertPackage({.created_at = tie, .status = 2, .artist = "Li Wei"});
    const auto p2 = InsertPackage({.created_at = tie, .status = 2, .artist = "li wei", .artist_uid = "U-LI"});
    InsertPackage({.created_at = tie, .status = 1, .artist = "LI WEI", .price = 100});
    const auto p4 = InsertPackage({.created_at = tie, .status = 3, .artist = "Zhang", .artist_uid = "u-zh"});
    InsertPackage({.created_at = tie, .status = 0, .artist = "Zhang ", .artist_uid = "u-zh", .reward = 20});
    InsertPackage({.created_at = tie, .status = std::nullopt, .artist = std::nullopt, .artist_uid = std::nullopt});
    InsertPackage({.created_at = tie, .status = 2, .artist = "Zhao", .artist_uid = "u-zhao", .removed = true});
    // Three of the second before, three without created_at.
    const auto p8 = InsertPackage({.created_at = tie2, .status = 2, .price = 3000});
    const auto p9 = InsertPackage({.created_at = tie2, .status = 3, .artist = "Zhao", .artist_uid = "u-zhao"});
    InsertPackage({.created_at = tie2, .status = 1, .artist = "zhao", .artist_uid = "u-zhao", .reward = 60});
    const auto p11 =
        InsertPackage({.created_at = std::nullopt, .status = 2, .artist = "Zhang", .artist_uid = "u-ming"});
    InsertPackage({.created_at = std::nullopt, .status = 1, .artist = "Zhang", .artist_uid = "u-zh", .price = 0});
    InsertPackage({.created_at = std::nullopt, .status = 3, .removed = true});
    // Distinct seconds, and removed packages with links and prices.
    const auto p14 = InsertPackage({.created_at = "2024-01-05 08:00:00", .status = 2, .price = 9000});
    InsertPackage({.created_at = "2024-01-04 08:00:00", .status = 3, .artist = "LI WEI", .artist_uid = "U-LI"});
    InsertPackage({.created_at = "2024-01-03 08:00:00", .status = 2, .artist = "Zhang", .reward = 0});
    InsertPackage({.created_at = "2024-03-01 08:00:00", .status = 1, .artist = "Zhao", .artist_uid = "u-zhao"});
    InsertPackage({.created_at = "2024-03-02 08:00:00", .status = 0});
    const auto p18 = InsertPackage({.created_at = "2024-01-06 08:00:00", .status = 3, .artist_uid = "u-ming"});
    const auto p19 = InsertPackage({.created_at = "2024-01-02 08:00:00", .status = 2, .removed = true});
    const auto p20 =
        InsertPackage({.created_at = tie2, .status = 3, .artist = "Zhang", .artist_uid = "u-zh", .removed = true});

    // Links: two live ones equal in address and time (listed once, counted
    // twice), removed ones, links of removed and of missing packages, one
    // without a package UID and one without an address.
    InsertLink(p1, apply[0], false, "Hall A", "2024-05-01");
    InsertLink(p1, apply[0], false, "Hall A", "2024-05-01");
    InsertLink(p1, apply[3], true, "Hall B", "2024-06-01");
    InsertLink(p2, apply[0], false, "Hall B", "2024-06-01");
    InsertLink(p4, apply[3], false, "Room 7", "2024-07-15");
    InsertLink(p4, apply[3], false, "Hall A", "2024-05-01");
    InsertLink(p8, apply[3], true, "Hall A", "2024-05-01");
    InsertLink(p11, apply[0], false, "Room 7", "2024-06-01");
    InsertLink(p14, apply[0], false, std::nullopt, "2024-05-01");
    InsertLink(p19, apply[3], false, "Hall A", "2024-05-01");
    InsertLink(p20, apply[3], false, "Hall B", "2024-07-15");
    InsertLink(kGhosts[0], apply[0], false, "Hall A", "2024-05-01");
    InsertLink(kGhosts[0], apply[0], true, "Hall B", "2024-05-01");
    InsertLink(std::nullopt, apply[0], false, "Hall A", "2024-05-01");

    // Prices: live ones, only removed ones (the only priced packages of
    // artist u-ming), of removed and missing packages; the other packages
    // have none.
    InsertPrice(p1, false);
    InsertPrice(p1, false);
    InsertPrice(p2, true);
    InsertPrice(p4, false);
    InsertPrice(p8, false);
    InsertPrice(p9, false);
    InsertPrice(p11, true);
    InsertPrice(p18, true);
    InsertPrice(p19, false);
    InsertPrice(p20, false);
    InsertPrice(kGhosts[1], false);
  }

  // --- random writes ---------------------------------------------------------

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& values) {
    return values[static_cast<std::size_t>(Below(static_cast<int>(values.size())))];
  }

  // The ids of a table's rows in id order (`table` is a name of the test).
  std::vector<std::int64_t> Ids(std::string_view table, std::string_view where = "") {
    std::vector<std::int64_t> out;
    const db::Rows rows = Sql("SELECT id FROM " + std::string(table) + std::string(where) + " ORDER BY id");
    for (std::size_t r = 0; r < rows.RowCount(); ++r) out.push_back(Number(rows.At(r, 0)));
    return out;
  }
  std::optional<std::int64_t> AnyId(std::string_view table, std::string_view where = "") {
    const auto ids = Ids(table, where);
    if (ids.empty()) return std::nullopt;
    return Pick(ids);
  }
  // A column of a random row ("" without rows).
  std::string AnyValue(std::string_view column, std::string_view table, std::string_view where = "") {
    const db::Rows rows =
        Sql("SELECT " + std::string(column) + " FROM " + std::string(table) + std::string(where) + " ORDER BY id");
    if (rows.Empty()) return "";
    return db::ToText(rows.At(static_cast<std::size_t>(Below(static_cast<int>(rows.RowCount()))), 0));
  }
  std::string AnyPackageUid() { return AnyValue("show_uid", "art_show", " WHERE show_uid IS NOT NULL"); }
  std::string AnyApplyUid() { return AnyValue("apply_uid", "show_apply", " WHERE apply_uid IS NOT NULL"); }
  // A package UID, a missing package's or none at all.
  std::optional<std::string> AnyShowUidOrGhost() {
    const int k = Below(10);
    if (k < 6) return AnyPackageUid();
    if (k < 9) return Pick(kGhosts);
    return std::nullopt;
  }

  // Through the service.
  void RpcCreateShow() {
    const std::string n = std::to_string(++next_);
    auto req = NewShow("pkg-" + n, Pick(kServiceArtistUids));
    req.set_artistname(Pick(kServiceArtistNames));
    req.set_showseq("T" + n + "-");
    req.set_isshow(1 + Below(3));
    req.set_price(Pick(kPrices));
    req.set_ruler(Below(5));
    req.set_reward(Pick(kRewards));
    for (int i = Below(3); i > 0; --i) AddArtwork(req, "work-" + n + "-" + std::to_string(i), 1 + Below(3));
    auto r = Call(&Stub::CreateShow, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
  void RpcUpdateShow() {
    ::ArtShow::SaveShowReq req;
    req.set_showuid(AnyPackageUid());
    if (Below(2) == 0) req.set_showname("pkg-" + std::to_string(++next_));
    if (Below(2) == 0) req.set_artistname(Pick(kServiceArtistNames));
    if (Below(2) == 0) req.set_isshow(1 + Below(3));
    if (Below(3) == 0) req.set_price(Pick(kPrices));
    if (Below(3) == 0) req.set_reward(Pick(kRewards));
    if (Below(3) == 0) {
      req.set_artistname(req.artistname().empty() ? "Zhao" : req.artistname());
      AddArtwork(req, "work-" + std::to_string(++next_), 2);
    }
    if (Below(3) == 0) {
      const std::string price_uid =
          AnyValue("artwork_price_uid", "artwork_price", " WHERE artwork_price_uid IS NOT NULL");
      if (!price_uid.empty()) req.add_delartwork()->set_artworkpriceuid(price_uid);
    }
    (void)Call(&Stub::UpdateShow, req);  // refused for a linked package set to 1
  }
  void RpcDelShow() {
    ::ArtShow::DelShowReq req;
    for (int i = 1 + Below(2); i > 0; --i) req.add_showuid(AnyPackageUid());
    (void)Call(&Stub::DelShow, req);  // refused for a package in use
  }
  void RpcCancelShow() {
    ::ArtShow::CancelShowReq req;
    req.add_showuid(AnyPackageUid());
    auto r = Call(&Stub::CancelShow, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
  void RpcCreateApply() {
    ::ArtShow::SaveApplyReq req;
    req.set_applicant("applicant-" + std::to_string(++next_));
    req.set_applicantid("id-2");
    req.set_num(1 + Below(4));
    req.set_applytime("2024-04-01");
    req.set_remark("made");
    auto r = Call(&Stub::CreateApply, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
  void RpcUpdateApply() {
    ::ArtShow::SaveApplyReq req;
    req.set_applyuid(AnyApplyUid());
    for (int i = Below(3); i > 0; --i) {
      auto* rel = req.add_rel();
      rel->set_showuid(Below(5) == 0 ? kGhosts[0] : AnyPackageUid());
      rel->set_index(1);
      rel->set_address(Pick(kAddresses));
      rel->set_showtime(Pick(kShowTimes));
    }
    if (Below(2) == 0) {
      const db::Rows link =
          Sql("SELECT show_rel_uid, show_uid FROM show_rel WHERE apply_uid = ? AND deleted_at IS NULL "
              "AND show_rel_uid IS NOT NULL AND show_uid IS NOT NULL ORDER BY id LIMIT 1",
              {req.applyuid()});
      if (!link.Empty()) {
        auto* del = req.add_delrel();
        del->set_showreluid(db::ToText(link.At(0, 0)));
        del->set_showuid(db::ToText(link.At(0, 1)));
      }
    }
    if (Below(2) == 0) req.set_status(1 + Below(3));
    (void)Call(&Stub::UpdateApply, req);
  }
  void RpcUpdateApplyStatus() {
    ::ArtShow::UpdateApplyStatusReq req;
    req.set_applyuid(AnyApplyUid());
    req.set_status(1 + Below(3));
    req.set_remark("status");
    auto r = Call(&Stub::UpdateApplyStatus, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
  void RpcDelApply() {
    ::ArtShow::DelApplyReq req;
    req.add_applyuid(AnyApplyUid());
    auto r = Call(&Stub::DelApply, req);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }

  // Around the service.
  void SqlInsertPackage() {
    Pkg p{.created_at = Pick(kCreatedAts),
          .status = Pick(kStatusValues),
          .artist = Pick(kArtistNames),
          .artist_uid = Pick(kArtistUids),
          .removed = Below(4) == 0,
          .price = Pick(kPrices),
          .reward = Pick(kRewards)};
    if (Below(3) == 0) p.uid = AnyShowUidOrGhost();  // another's UID, a missing one's, or none
    InsertPackage(p);
  }
  void SqlSetStatus() {
    if (auto id = AnyId("art_show"))
      Exec("UPDATE art_show SET is_show = ? WHERE id = ?", {Opt(Pick(kStatusValues)), *id});
  }
  void SqlRenameArtist() {
    if (auto id = AnyId("art_show")) {
      Exec("UPDATE art_show SET artist_name = ?, artist_uid = ? WHERE id = ?",
           {Opt(Pick(kArtistNames)), Opt(Pick(kArtistUids)), *id});
    }
  }
  void SqlToggleRemoved(std::string_view table) {
    if (auto id = AnyId(table)) {
      Exec("UPDATE " + std::string(table) + " SET deleted_at = IF(deleted_at IS NULL, NOW(), NULL) WHERE id = ?",
           {*id});
    }
  }
  void SqlUnremove(std::string_view table) {
    if (auto id = AnyId(table, " WHERE deleted_at IS NOT NULL")) {
      Exec("UPDATE " + std::string(table) + " SET deleted_at = NULL WHERE id = ?", {*id});
    }
  }
  void SqlMoveShowUid(std::string_view table) {
    if (auto id = AnyId(table)) {
      Exec("UPDATE " + std::string(table) + " SET show_uid = ? WHERE id = ?", {Opt(AnyShowUidOrGhost()), *id});
    }
  }
  void SqlHardDelete(std::string_view table) {
    if (auto id = AnyId(table)) Exec("DELETE FROM " + std::string(table) + " WHERE id = ?", {*id});
  }
  void SqlSetCreatedAt() {
    if (auto id = AnyId("art_show"))
      Exec("UPDATE art_show SET created_at = ? WHERE id = ?", {Opt(Pick(kCreatedAts)), *id});
  }
  void SqlInsertLink() {
    const std::optional<std::string> show_uid = AnyShowUidOrGhost();
    // Sometimes a second link equal to one the package has.
    const db::Rows same =
        Sql("SELECT address, show_time FROM show_rel WHERE show_uid = ? ORDER BY id LIMIT 1", {Opt(show_uid)});
    if (!same.Empty() && Below(2) == 0) {
      InsertLink(show_uid, AnyApplyUid(), Below(4) == 0, same.At(0, 0), db::ToText(same.At(0, 1)));
    } else {
      InsertLink(show_uid, AnyApplyUid(), Below(4) == 0, Pick(kAddresses), Pick(kShowTimes));
    }
  }
  void SqlInsertPrice() { InsertPrice(AnyShowUidOrGhost(), Below(3) == 0); }
  void SqlApplyStatus() {
    if (auto id = AnyId("show_apply")) {
      Exec("UPDATE show_apply SET status = ? WHERE id = ?", {Opt(Pick(kStatusValues)), *id});
    }
  }
  void SqlInsertApply() { InsertApply(Pick(kStatusValues), Below(4) == 0); }

  // Index statistics renewed now rather than by the server in the
  // background, so that no statement changes its plan while one request's
  // pages are read and compared.
  static void FreshStatistics() { Sql("ANALYZE TABLE art_show, show_rel, artwork_price, show_apply"); }

  struct Write {
    const char* name;
    void (*run)(ListingDifferentialTest&);
  };

  // Runs `count` random writes; returns their names.
  std::string RandomWrites(int count) {
    using T = ListingDifferentialTest;
    static constexpr Write kWrites[] = {
        {"rpc CreateShow", [](T& t) { t.RpcCreateShow(); }},
        {"rpc UpdateShow", [](T& t) { t.RpcUpdateShow(); }},
        {"rpc DelShow", [](T& t) { t.RpcDelShow(); }},
        {"rpc CancelShow", [](T& t) { t.RpcCancelShow(); }},
        {"rpc CreateApply", [](T& t) { t.RpcCreateApply(); }},
        {"rpc UpdateApply", [](T& t) { t.RpcUpdateApply(); }},
        {"rpc UpdateApplyStatus", [](T& t) { t.RpcUpdateApplyStatus(); }},
        {"rpc DelApply", [](T& t) { t.RpcDelApply(); }},
        {"sql insert package", [](T& t) { t.SqlInsertPackage(); }},
        {"sql package status", [](T& t) { t.SqlSetStatus(); }},
        {"sql rename artist", [](T& t) { t.SqlRenameArtist(); }},
        {"sql remove/unremove package", [](T& t) { t.SqlToggleRemoved("art_show"); }},
        {"sql unremove package", [](T& t) { t.SqlUnremove("art_show"); }},
        {"sql move package uid", [](T& t) { t.SqlMoveShowUid("art_show"); }},
        {"sql delete package", [](T& t) { t.SqlHardDelete("art_show"); }},
        {"sql package created_at", [](T& t) { t.SqlSetCreatedAt(); }},
        {"sql insert link", [](T& t) { t.SqlInsertLink(); }},
        {"sql remove/unremove link", [](T& t) { t.SqlToggleRemoved("show_rel"); }},
        {"sql move link", [](T& t) { t.SqlMoveShowUid("show_rel"); }},
        {"sql delete link", [](T& t) { t.SqlHardDelete("show_rel"); }},
        {"sql insert price", [](T& t) { t.SqlInsertPrice(); }},
        {"sql remove/unremove price", [](T& t) { t.SqlToggleRemoved("artwork_price"); }},
        {"sql move price", [](T& t) { t.SqlMoveShowUid("artwork_price"); }},
        {"sql delete price", [](T& t) { t.SqlHardDelete("artwork_price"); }},
        {"sql application status", [](T& t) { t.SqlApplyStatus(); }},
        {"sql remove/unremove application", [](T& t) { t.SqlToggleRemoved("show_apply"); }},
        {"sql delete application", [](T& t) { t.SqlHardDelete("show_apply"); }},
        {"sql insert application", [](T& t) { t.SqlInsertApply(); }},
    };
    const sql::Captured trace_lines(std::cerr);  // UpdateApply's lines
    std::string names;
    for (int i = 0; i < count; ++i) {
      const Write& w = kWrites[Below(static_cast<int>(std::size(kWrites)))];
      names += std::string(names.empty() ? "" : ", ") + w.name;
      w.run(*this);
    }
    FreshStatistics();
    return names;
  }

  // --- comparisons -----------------------------------------------------------

  // What one call of a listing answered.
  struct Answer {
    grpc::Status status;
    std::int64_t total = 0;
    std::int64_t total_package_num = 0, total_artist_num = 0;  // of the package listings
    std::vector<std::string> entries;
  };

  // One listing request, its pages to be asked for by the loop.
  struct Walk {
    std::string name;
    OracleListing oracle;
    std::vector<Row> (*run_rows)(const Statement&);
    std::function<Answer(std::int32_t page, std::int32_t size)> call;
    std::optional<Counters> status2;  // what TotalPackageNum and TotalArtistNum must be
  };

  static Answer PackageAnswer(const Reply<::ArtShow::ShowListRes>& r) {
    return {r.status, r.res.total(), r.res.totalpackagenum(), r.res.totalartistnum(), Entries(r.res.data())};
  }

  static Walk PackageWalk(const ListCase& c, const Counters& status2) {
    auto method = c.method == Method::kShowList  ? &Stub::ShowList
                  : c.method == Method::kWithRel ? &Stub::ShowListWithRel
                                                 : &Stub::ShowListWithApply;
    return {c.name, OracleFor(c), &RunRows<::ArtShow::ShowDetail>,
            [method, req = c.req](std::int32_t page, std::int32_t size) {
              ShowListReq paged = req;
              paged.set_page(page);
              paged.set_pagesize(size);
              return PackageAnswer(Call(method, paged));
            },
            status2};
  }

  static Walk ApplyWalk(std::int32_t status) {
    return {"ApplyList status " + std::to_string(status), ApplyListOracle(status), &RunRows<::ArtShow::ApplyDetail>,
            [status](std::int32_t page, std::int32_t size) {
              ::ArtShow::ApplyListReq req;
              req.set_status(status);
              req.set_page(page);
              req.set_pagesize(size);
              const auto r = Call(&Stub::ApplyList, req);
              return Answer{r.status, r.res.total(), 0, 0, Entries(r.res.data())};
            },
            std::nullopt};
  }

  // One page: the totals, and the rows against the oracle's page and whole
  // listing. Returns the oracle's page.
  std::vector<Row> CheckPage(const Walk& w, const std::vector<Row>& all, std::int64_t total, std::int32_t page,
                             std::int32_t size, std::vector<std::string>& got) {
    SCOPED_TRACE(w.name + ", page " + std::to_string(page) + ", page size " + std::to_string(size));
    Answer answer = w.call(page, size);
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.total, total) << "Total";
    if (w.status2) {
      EXPECT_EQ(answer.total_package_num, w.status2->package_num) << "TotalPackageNum";
      EXPECT_EQ(answer.total_artist_num, w.status2->artist_num) << "TotalArtistNum";
    }
    std::vector<Row> want = w.run_rows(Paged(w.oracle.rows, page, size));
    EXPECT_EQ(PageDiff(answer.entries, want, all), "");
    got.insert(got.end(), answer.entries.begin(), answer.entries.end());
    return want;
  }

  // Every page of every page size of one request, then the pages of each
  // size together: nothing lost, nothing repeated. That last comparison
  // needs the statements' own pages to be so; without an order (or with ties
  // across a page boundary) a page statement may pick its rows by another
  // plan than its neighbour, and then only the pages are compared.
  void CheckWalk(const Walk& w, bool thorough) {
    const std::vector<Row> all = w.run_rows(w.oracle.rows);
    const std::int64_t total = CountOf(w.oracle.count);
    for (std::int32_t size : kPageSizes) {
      if (size == 1 && !thorough) continue;
      std::vector<std::string> got, want;
      for (std::int32_t page = 1;; ++page) {
        for (Row& r : CheckPage(w, all, total, page, size, got)) want.push_back(std::move(r.entry));
        if (HasFailure() || size < 0 || std::int64_t{page - 1} * size >= static_cast<std::int64_t>(all.size())) break;
      }
      if (HasFailure()) return;
      ++walks_;
      if (!PageDiff(want, all, all).empty()) {
        if (unpartitioned_.empty()) unpartitioned_ = w.name + ", page size " + std::to_string(size);
        ++unpartitioned_walks_;
        continue;
      }
      SCOPED_TRACE(w.name + ", all pages of size " + std::to_string(size));
      EXPECT_EQ(PageDiff(got, all, all), "");
    }
    std::vector<std::string> got;
    for (auto [page, size] : kSinglePages) {
      if (size < 0 && !thorough) continue;
      CheckPage(w, all, total, page, size, got);
    }
  }

  void CheckCounters(std::int32_t status) {
    SCOPED_TRACE("ShowStatisticalInfo status " + std::to_string(status));
    ::ArtShow::ShowStatisticalInfoReq req;
    req.set_isshow(status);
    const auto reply = Call(&Stub::ShowStatisticalInfo, req);
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    const auto& n = reply.res.data();
    EXPECT_EQ((Counters{n.artistnum(), n.packagenum(), n.totalnum(), n.notshownum(), n.showhisnum()}),
              OracleCounters(status));
  }

  void CheckEverything(int round) {
    for (std::int32_t status : {0, 1, 2, 3, 7}) CheckCounters(status);
    const Counters status2 = OracleCounters(2);
    std::vector<Walk> walks;
    for (const ListCase& c : ListCases()) walks.push_back(PackageWalk(c, status2));
    for (std::int32_t status : {0, 1, 2, 3}) walks.push_back(ApplyWalk(status));
    for (std::size_t i = 0; i < walks.size(); ++i) {
      CheckWalk(walks[i], (static_cast<int>(i) + round) % kThoroughEvery == 0);
      if (HasFailure()) return;
    }
  }

  int walks_ = 0, unpartitioned_walks_ = 0;
  std::string unpartitioned_;  // the first such walk
  std::mt19937 rng_{Seed()};
  int next_ = 0;
};

TEST_F(ListingDifferentialTest, RepliesMatchTheStatementsThroughRandomWrites) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ARTSHOW_TEST_SEED repeats a run)");
  BuildDataSet();
  FreshStatistics();
  constexpr int kRounds = 12;
  for (int round = 0; round <= kRounds; ++round) {
    const std::string writes = round == 0 ? "the data set as built" : RandomWrites(10);
    SCOPED_TRACE("round " + std::to_string(round) + " after: " + writes);
    CheckEverything(round);
    if (HasFailure()) break;
  }
  if (unpartitioned_walks_ > 0) {
    std::cout << "[ NOTE     ] in " << unpartitioned_walks_ << " of " << walks_
              << " page walks the statements' own pages lost or repeated rows (first: " << unpartitioned_
              << "); there the pages were compared one by one\n";
  }
}

// An operator's database: rows written before the summaries existed (here
// with the summary triggers dropped), then `artshow-admin migrate`, which
// finds the triggers missing and makes and fills the summaries again.
class RowsBeforeTheMigrationTest : public ListingDifferentialTest {
 protected:
  static constexpr const char* kSummaryTriggers[] = {
      "art_show_summary_insert",     "art_show_summary_delete",     "art_show_summary_update",
      "show_rel_summary_insert",     "show_rel_summary_delete",     "show_rel_summary_update",
      "artwork_price_summary_insert", "artwork_price_summary_delete", "artwork_price_summary_update",
      "show_apply_summary_insert",   "show_apply_summary_delete",   "show_apply_summary_update",
  };
  // Whatever the test did, the shared database leaves it migrated.
  void TearDown() override {
    auto r = RunAdminOn(TestSettings(), {"migrate"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(RowsBeforeTheMigrationTest, AreListedAndCountedAsTheStatementsListThem) {
  auto conn = db::Connection::Open(db::ToConnectParams(TestSettings()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  for (const char* trigger : kSummaryTriggers) {
    ASSERT_TRUE((*conn)->Command(std::string("DROP TRIGGER IF EXISTS ") + trigger));
  }
  BuildDataSet();
  auto migrated = RunAdminOn(TestSettings(), {"migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.out << migrated.err;
  EXPECT_THAT(migrated.out, ::testing::HasSubstr("applied again 002_summaries"));
  auto checked = RunAdminOn(TestSettings(), {"check-counters"});
  EXPECT_EQ(checked.out, "no difference\n") << checked.err;
  FreshStatistics();
  CheckEverything(0);
  // The triggers count what is written from here on.
  SCOPED_TRACE("after: " + RandomWrites(10));
  CheckEverything(1);
}

}  // namespace
}  // namespace artshow::test::show_rpc
