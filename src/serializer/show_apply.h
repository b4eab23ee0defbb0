#pragma once
// Builders between application messages and application records.
#include <cstdint>

#include "model/show_apply.h"
#include "pb/artshow.pb.h"

namespace artshow::serializer {

// The application record of a SaveApplyReq: ApplyUID, Applicant, ApplicantID,
// Num, ApplyTime, Status (widened with its sign) and Remark. ApplySeq stays
// empty; Rel and DelRel are not read.
model::ShowApply BuildShowApplyRecord(const ::ArtShow::SaveApplyReq& req);

// Status as it travels (32 bits) from the stored status (64 bits): the low 32
// bits, read as two's complement.
std::int32_t WireApplyStatus(std::int64_t stored);

// The ApplyDetail of one application record, Status through WireApplyStatus.
::ArtShow::ApplyDetail BuildApplyDetailMessage(const model::ShowApply& record);

}  // namespace artshow::serializer
