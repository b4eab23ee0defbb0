#include "dao/show_rel.h"

#include "common/log.h"
#include "dao/live_rows.h"
#include "dao/logged.h"
#include "dao/record_mapping.h"
#include "dao/uuid.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {
namespace {

// Writes find their links through the index of the identifier they name,
// never through an index on deleted_at: with few live links the server
// would otherwise scan that index and lock its whole NULL range, where
// every new link goes, so that the writers of unrelated packages wait on
// each other, and in a cycle with the package locks. The indexes named
// here come from the migrations and are checked at start-up.
constexpr std::string_view kByLinkUid = "FORCE INDEX (idx_show_rel_show_rel_uid)";
constexpr std::string_view kByApplyUid = "FORCE INDEX (idx_show_rel_apply_uid)";
constexpr std::string_view kByShowUid = "FORCE INDEX (idx_show_rel_show_uid)";

using model::ShowRel;

const std::string kLive = LiveQuoted("show_rel");

// Writes the index, address and show time that the entry carries to the live
// link it names.
Status UpdateStoredLink(db::Handle& handle, const ShowRel& rel) {
  std::string sql = "UPDATE `show_rel` " + std::string(kByLinkUid) + " SET ";
  db::Params params;
  if (rel.Index != 0) {
    sql += "`index`=?,";
    params.emplace_back(std::int64_t{rel.Index});
  }
  if (!rel.Address.empty()) {
    sql += "`address`=?,";
    params.emplace_back(rel.Address);
  }
  if (!rel.ShowTime.empty()) {
    sql += "`show_time`=?,";
    params.emplace_back(rel.ShowTime);
  }
  // The link must also belong to the entry's package: a link UID of another
  // package changes nothing.
  sql += "`updated_at`=? WHERE show_rel_uid = ? AND show_uid = ? AND ";
  sql += kLive;
  params.emplace_back(db::Now());
  params.emplace_back(rel.ShowRelUID);
  params.emplace_back(rel.ShowUID);
  return Logged("ShowRels updates err", handle.Exec(sql, params));
}

// SELECT * of the live links, with the given "column = ? " conditions (each
// only when its value is not empty) in order. Without any value the lookup
// names no link and reads nothing: it never widens to every live link.
Result<db::Rows> SelectLinks(db::Handle& handle,
                             std::initializer_list<std::pair<std::string_view, const std::string*>> conditions) {
  std::string sql = "SELECT * FROM `show_rel` WHERE ";
  db::Params params;
  for (const auto& [condition, value] : conditions) {
    if (value->empty()) continue;
    sql += condition;
    sql += " AND ";
    params.emplace_back(*value);
  }
  if (params.empty()) return db::Rows();
  sql += kLive;
  return handle.Query(sql, params);
}

// An identifier that is empty names no row.
bool NamesNothing(const std::string& uid) { return uid.empty(); }

Status SoftDelete(db::Handle& handle, std::string_view index, std::string_view condition,
                  const std::vector<std::string>& values, const char* message) {
  std::string sql = "UPDATE `show_rel` " + std::string(index) + " SET `deleted_at`=? WHERE ";
  sql += condition;
  sql += " AND ";
  sql += kLive;
  db::Params params;
  params.reserve(values.size() + 1);
  params.emplace_back(db::Now());
  for (const auto& v : values) params.emplace_back(v);
  return Logged(message, handle.Exec(sql, params));
}

}  // namespace

Status SaveShowRels(db::Handle& handle, std::vector<ShowRel>& rels) {
  for (auto& rel : rels) {
    if (!rel.ShowRelUID.empty()) {
      if (auto s = UpdateStoredLink(handle, rel); !s) return s;
      continue;
    }
    auto uid = NewUUID();
    if (!uid) return Fail(uid.error());
    rel.ShowRelUID = std::move(*uid);
    if (auto s = Logged("ShowRels save err", InsertRecord(handle, rel)); !s) return s;
  }
  return Ok();
}

Status DelShowRelWithUID(db::Handle& handle, const std::vector<std::string>& show_rel_uids) {
  if (show_rel_uids.empty()) return Ok();  // "(NULL)" would match nothing anyway
  // The list is written at its rounded length (db::InList): the last UID
  // fills the places beyond the given ones.
  std::vector<std::string> values(show_rel_uids);
  const std::string last = values.back();
  values.resize(db::InListLength(values.size()), last);
  return SoftDelete(handle, kByLinkUid, "show_rel_uid in " + db::InList(show_rel_uids.size()), values, "ShowRel delete err");
}

Status DelShowReWithApplyUID(db::Handle& handle, const std::string& apply_uid) {
  if (NamesNothing(apply_uid)) return Ok();
  return SoftDelete(handle, kByApplyUid, "apply_uid = ? ", {apply_uid}, "DelShowReWithApplyUID  err");
}

Status DelShowReWithShowUID(db::Handle& handle, const std::string& show_uid) {
  if (NamesNothing(show_uid)) return Ok();
  return SoftDelete(handle, kByShowUid, "show_uid = ? ", {show_uid}, "DelShowReWithShowUID  err");
}

Result<ShowRel> QueryShowRelByShowUid(db::CallPool pool, const std::string& show_uid) {
  auto rows = SelectLinks(pool, {{"show_uid = ? ", &show_uid}});
  if (!rows) {
    log::Error("QueryShowRel err", rows.error());
    return Fail(rows.error());
  }
  return ReadFirst<ShowRel>(*rows);
}

Result<std::vector<ShowRel>> QueryShowRelList(db::Handle& handle, const std::string& apply_uid,
                                              const std::string& show_uid) {
  auto rows = SelectLinks(handle, {{"apply_uid = ? ", &apply_uid}, {"show_uid = ? ", &show_uid}});
  if (!rows) {
    log::Error("QueryShowRelList err", rows.error());
    return Fail(rows.error());
  }
  return ReadAll<ShowRel>(*rows);
}

Result<ShowRel> QueryShowRel(db::Handle& handle, const std::string& apply_uid, const std::string& show_uid) {
  // The link of one package within one application: both are needed.
  if (NamesNothing(apply_uid) || NamesNothing(show_uid)) return ShowRel{};
  auto rows = SelectLinks(handle, {{"show_uid = ? ", &show_uid}, {"apply_uid = ? ", &apply_uid}});
  if (!rows) {
    log::Error("QueryShowRel err", rows.error());
    return Fail(rows.error());
  }
  return ReadFirst<ShowRel>(*rows);
}

}  // namespace artshow::dao
