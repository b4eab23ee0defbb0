#pragma once
// Business operations on applications and their links to packages. Every
// operation that writes runs its writes for one request in one transaction;
// the reads by which it decides what to write run on the shared pool outside
// that transaction and see only committed rows.
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>

#include "common/error.h"
#include "dao/queries.h"
#include "model/show_rel.h"
#include "pb/artshow.pb.h"

namespace artshow::service {

// Files a new application from the request's fields: the store gives it a
// new UID, its number and status 1; Rel and DelRel are ignored. Returns the
// new ApplyUID.
Result<std::string> CreateShowApply(const ::ArtShow::SaveApplyReq& req);

// Changes an application and its links in one transaction, in this order:
// the application's non-zero fields; for each Rel entry a trace line on
// `trace` and the lookup of a live link of that package in this application
// (whose UID the entry then takes); the links stored; status 3 for each Rel
// package; status 2 for each DelRel package; the DelRel links removed by UID.
// Returns the request's ApplyUID.
Result<std::string> UpdateShowApplyWithShowRel(const ::ArtShow::SaveApplyReq& req, std::ostream& trace = std::cerr);

// Writes the request's status and remark (those not 0 or empty).
Status UpdateShowApplyStatus(const ::ArtShow::UpdateApplyStatusReq& req);

// Removes every live link of each application of the request and sets the
// packages of those links to status 2, all in one transaction.
Status DelApplyRelByApplyUID(const ::ArtShow::DelApplyReq& req);

// The applications in query.status (2 when it is 0), counted and paged.
Result<::ArtShow::ApplyListRes> ShowApplyList(const dao::ApplyListQuery& query);

// The application and the packages of its links (removed links included).
// The packages are written to `out` as one line: "[", each in protobuf text
// format on one line, separated by single spaces, "]".
Result<::ArtShow::ApplyShowRes> ShowApplyDetail(const std::string& apply_uid, std::ostream& out = std::cout);

// The trace line of one link entry, without the line break: the local time
// as "YYYY/MM/DD hh:mm:ss", a space and the record as
// "&{Common:{ID:.. CreatedAt:.. UpdatedAt:.. DeletedAt:..} ShowRelUID:.. ...}".
std::string ShowRelTraceLine(const model::ShowRel& rel);

}  // namespace artshow::service
