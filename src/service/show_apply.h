#pragma once
// Business operations on applications and their links to packages. Every
// operation that writes runs its writes for one request in one transaction;
// the reads by which it decides what to write run on the shared pool outside
// that transaction and see only committed rows.
#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "dao/queries.h"
#include "model/art_show.h"
#include "model/show_apply.h"
#include "model/show_rel.h"

namespace artshow::db {
class CallPool;  // the operations read and write through the pool, within the call's budget
}  // namespace artshow::db

namespace artshow::service {

// A package released from an application: the link to remove and the
// package that goes back to status 2.
struct ReleasedLink {
  std::string show_rel_uid;
  std::string show_uid;
};

// An application change as the provider hands it over.
struct ApplyChange {
  model::ShowApply apply;              // its non-zero fields are written
  std::vector<model::ShowRel> links;   // linked packages, in request order
  std::vector<ReleasedLink> released;  // released packages, in request order
};

// A page of applications with its total.
struct ApplyPage {
  std::int64_t total = 0;
  std::vector<model::ShowApply> rows;
};

// An application with the packages of its links.
struct ApplyWithShows {
  model::ShowApply apply;
  std::vector<model::ArtShowRes> shows;
};

// Files a new application from the record's fields: the store gives it a
// new UID, its number and status 1. Returns the new ApplyUID.
Result<std::string> CreateShowApply(db::CallPool pool, const model::ShowApply& apply);

// Changes an application and its links in one transaction, in this order:
// the application's non-zero fields; for each link a trace line on the
// console's standard error
// and the lookup of a live link of that package in this application (whose
// UID the link then takes); the links stored; status 3 for each linked
// package; status 2 for each released package; the released links removed
// by UID. Returns the ApplyUID.
Result<std::string> UpdateShowApplyWithShowRel(db::CallPool pool, const ApplyChange& change, Console& console);

// Writes the record's status and remark (those not 0 or empty) to the
// application of its ApplyUID.
Status UpdateShowApplyStatus(db::CallPool pool, const model::ShowApply& change);

// Removes every live link of each application and sets the packages of
// those links to status 2, all in one transaction.
Status DelApplyRelByApplyUID(db::CallPool pool, const std::vector<std::string>& apply_uids);

// The applications in query.status (2 when it is 0), counted and paged.
Result<ApplyPage> ShowApplyList(db::CallPool pool, const dao::ApplyListQuery& query);

// The application and the packages of its links (removed links included).
Result<ApplyWithShows> ShowApplyDetail(db::CallPool pool, const std::string& apply_uid);

// The trace line of one link entry, without the line break: the local time
// as "YYYY/MM/DD hh:mm:ss", a space and the record as
// "&{Common:{ID:.. CreatedAt:.. UpdatedAt:.. DeletedAt:..} ShowRelUID:.. ...}".
std::string ShowRelTraceLine(const model::ShowRel& rel);

}  // namespace artshow::service
