#include "dao/art_show_lock.h"

#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "dao/art_show.h"
#include "dao/record_mapping.h"

namespace artshow::dao {
namespace {

// The links of the packages, removed ones too: the rows, and under
// REPEATABLE READ the index gaps where a new link of these packages would go.
// The statement names no column but show_uid, so that it can only be
// answered through the show_uid index and locks nothing of other packages
// (a condition on deleted_at would let the server scan every live link
// through that column's index, locking links of unrelated packages).
constexpr std::string_view kLockLinksHead = "SELECT id FROM show_rel WHERE show_uid in ";
constexpr std::string_view kLockLinksTail = " FOR UPDATE";
// The package rows themselves. Read through the show_uid index, whose
// ranges of an IN list the server reads in ascending order: the rows are
// locked in the order of their UIDs, whatever the order of the list, in one
// statement.
constexpr std::string_view kLockShowsHead =
    "SELECT id FROM art_show FORCE INDEX (idx_art_show_show_uid) WHERE show_uid in ";
constexpr std::string_view kLockShowsTail = " FOR UPDATE";

constexpr std::string_view kLockErr = "ArtShow lock err";

// The claims of a creation (see LockCreation), name first. Each writes its
// row, new or not, so that a Galera cluster certifies it. A text longer
// than its column claims its first 256 characters: the package's own insert
// then refuses it, naming the column, as it would without the claims.
constexpr std::string_view kClaimCreationSql =
    "INSERT INTO creation_claim (kind, claim_key, claims) VALUES (1, LEFT(?, 256), 1), (2, LEFT(?, 256), 1) "
    "ON DUPLICATE KEY UPDATE claims = claims + 1";

constexpr std::string_view kLockShowSql = "SELECT id FROM art_show WHERE show_uid = ? FOR UPDATE";

}  // namespace

Result<std::vector<model::ArtShowRes>> LockArtShows(db::Tx& tx, const std::vector<std::string>& show_uids) {
  if (show_uids.empty()) return std::vector<model::ArtShowRes>{};
  db::Params params;
  db::AppendInList(params, show_uids);
  const std::string in_list = db::InList(show_uids.size());

  // Each table is locked by a statement of its own, links first. A locking
  // join would take its row locks in whatever order the join is executed,
  // so two removals could lock each other's links the wrong way round.
  for (const auto& [head, tail] :
       {std::pair{kLockLinksHead, kLockLinksTail}, std::pair{kLockShowsHead, kLockShowsTail}}) {
    auto locked = tx.Query(std::string(head) + in_list + std::string(tail), params);
    if (!locked) {
      log::Error(kLockErr, locked.error());
      return Fail(locked.error());
    }
  }

  // A plain read now: its snapshot is taken here, after the locks were
  // granted, so it holds the latest committed state of every locked row, and
  // nobody can change those rows before the transaction ends.
  auto rows = tx.Query(QueryArtShowStatement(show_uids.size()), params);
  if (!rows) {
    log::Error(kLockErr, rows.error());
    return Fail(rows.error());
  }
  return ReadAll<model::ArtShowRes>(*rows);
}

Status LockArtShowsInOrder(db::Tx& tx, std::vector<std::string> show_uids) {
  std::erase(show_uids, std::string());
  if (show_uids.empty()) return Ok();
  if (show_uids.size() == 1) return LockArtShow(tx, show_uids.front());
  db::Params params;
  db::AppendInList(params, show_uids);
  auto locked =
      tx.Query(std::string(kLockShowsHead) + db::InList(show_uids.size()) + std::string(kLockShowsTail), params);
  if (!locked) {
    log::Error(kLockErr, locked.error());
    return Fail(locked.error());
  }
  return Ok();
}

Status LockArtShow(db::Tx& tx, const std::string& show_uid) {
  if (show_uid.empty()) return Ok();  // names no package
  auto locked = tx.Query(kLockShowSql, {show_uid});
  if (!locked) {
    log::Error(kLockErr, locked.error());
    return Fail(locked.error());
  }
  return Ok();
}

Status LockCreation(db::Tx& tx, const std::string& show_name, const std::string& artist_uid) {
  auto claimed = tx.Exec(kClaimCreationSql, {show_name, artist_uid});
  if (!claimed) {
    log::Error(kLockErr, claimed.error());
    return Fail(claimed.error());
  }
  return Ok();
}

}  // namespace artshow::dao
