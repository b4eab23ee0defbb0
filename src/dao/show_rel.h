#pragma once
// Store of table show_rel: the links between applications and packages,
// with the place and time of each package's show. Writes run on the handle
// given (a caller's transaction); reads run on the shared pool and see only
// committed rows. Every statement keeps to live rows.
#include <string>
#include <vector>

#include "common/error.h"
#include "db/handle.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/show_rel.h"

namespace artshow::dao {

// Stores the links in order, stopping at the first failure. An entry without
// ShowRelUID is inserted as a new link (UUID, id and time stamps written back
// into it). An entry with a ShowRelUID updates that live link: its index,
// address and show_time where the entry's values are non-zero/non-empty, and
// updated_at; show_uid and apply_uid stay. A UID without a live link of the
// entry's package changes nothing and is no error.
Status SaveShowRels(db::Handle& handle, std::vector<model::ShowRel>& rels);

// Soft-deletes the live links with these UIDs; an empty list deletes nothing.
Status DelShowRelWithUID(db::Handle& handle, const std::vector<std::string>& show_rel_uids);

// Soft-deletes every live link of the application; an empty UID deletes
// nothing.
Status DelShowReWithApplyUID(db::Handle& handle, const std::string& apply_uid);

// Soft-deletes every live link of the package; an empty UID deletes nothing.
Status DelShowReWithShowUID(db::Handle& handle, const std::string& show_uid);

// The first live link of the package, or an empty record (also for an empty
// UID).
Result<model::ShowRel> QueryShowRelByShowUid(db::CallPool pool, const std::string& show_uid);

// Live links of the application and/or the package, whichever is given;
// none when neither is.
Result<std::vector<model::ShowRel>> QueryShowRelList(db::Handle& handle, const std::string& apply_uid,
                                                     const std::string& show_uid);

// The first live link of the package within the application, or an empty
// record; both UIDs are needed.
Result<model::ShowRel> QueryShowRel(db::Handle& handle, const std::string& apply_uid, const std::string& show_uid);

}  // namespace artshow::dao
