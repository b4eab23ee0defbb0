#pragma once
// Locking reads of exhibition packages for a transaction that decides from
// them what to remove. Kept apart from dao/art_show.h because these run on
// the caller's transaction and hold row locks until it ends.
#include <string>
#include <vector>

#include "common/error.h"
#include "db/pool.h"
#include "model/art_show.h"

namespace artshow::dao {

// Locks the links (live and removed) and then the rows of the given packages
// for the rest of `tx`, and reads the packages as QueryArtShow does: one row per live link,
// or one row with empty place and time; removed packages included, a UID
// without a package gives no row, an empty list reads and locks nothing.
//
// The links are locked before the packages, the order in which linking
// writes them (link first, then the package status), so the two never wait
// on each other in a cycle. The rows are read only once both locks are held,
// and so show the latest committed state: a package whose status or links
// another transaction is changing is read after that transaction ends, and
// stays as read until `tx` ends.
//
// The transaction must not have read anything before (its snapshot would
// be older than the locks).
Result<std::vector<model::ArtShowRes>> LockArtShows(db::Tx& tx, const std::vector<std::string>& show_uids);

}  // namespace artshow::dao

namespace artshow::dao {

// Locks the row of one package, live or removed, for the rest of `tx`; a UID
// without a row locks nothing. Writers that change a package together with
// its artworks take the package row first, as removal and cancellation do,
// so that they never wait on each other in a cycle.
Status LockArtShow(db::Tx& tx, const std::string& show_uid);

// Locks the rows of the given packages for the rest of `tx`, in the order of
// their UIDs whatever the order given (duplicates and empty UIDs ignored),
// so that writers of several packages never wait on each other in a cycle.
Status LockArtShowsInOrder(db::Tx& tx, std::vector<std::string> show_uids);

}  // namespace artshow::dao
