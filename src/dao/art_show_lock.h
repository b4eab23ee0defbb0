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
// for the rest of `tx`, and reads the packages as QueryArtShow does: one row
// per live link, or one row with empty place and time; removed packages
// included, a UID without a package gives no row, an empty list reads and
// locks nothing.
//
// The links are locked before the packages, the order in which a linking
// writer that writes the link first and then the package status takes them,
// so the two never wait on each other in a cycle. (The service's own linker,
// UpdateApply, locks its packages first; should it meet a removal in a
// cycle, the database gives up the removal, which has written nothing, and
// the removal runs again.) The rows are read only once both locks are held,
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

// Locks, for the rest of `tx`, the row of each given package, in the order
// of their UIDs whatever the order given (duplicates and empty UIDs
// ignored). Every writer of several packages, or of links, takes its
// packages so before anything else of them: the package row stands for its
// links too, so that writers never wait on each other in a cycle, and only
// row locks are taken for it (a locking read of links would also lock index
// gaps that new links of other packages go into).
Status LockArtShowsInOrder(db::Tx& tx, std::vector<std::string> show_uids);

// The claims of a creation, held until `tx` ends: the package name's (under
// it the name test on committed rows is final until the commit) and the
// artist's (under it the yearly count of the artist's packages is). They are
// rows of table creation_claim that the creation writes, keyed as the tables
// compare texts, so two texts that the name test and the yearly count treat
// as equal ("Abc", "abc", "abc ") share one claim. The name's claim is
// written before the artist's: creations never wait on each other in a
// cycle. A second creation of a name waits for the first to end (within its
// budget); on a Galera cluster the two may run on different nodes, and the
// one that commits second fails as a deadlock victim and is run again. Both
// are written in one statement, before the transaction's first read.
Status LockCreation(db::Tx& tx, const std::string& show_name, const std::string& artist_uid);

}  // namespace artshow::dao
