/*
 * Copies an application field by field, from the save request into a record and from a record into
 * the detail message. The status is widened on the way in and cut back to 32 bits on the way out.
 */
#include "serializer/show_apply.h"

namespace artshow::serializer {

model::ShowApply BuildShowApplyRecord(const ::ArtShow::SaveApplyReq& req) {
  model::ShowApply apply;
  apply.ApplyUID = req.applyuid();
  apply.Applicant = req.applicant();
  apply.ApplicantID = req.applicantid();
  apply.Num = req.num();
  apply.ApplyTime = req.applytime();
  apply.Status = req.status();
  apply.Remark = req.remark();
  return apply;
}

std::int32_t WireApplyStatus(std::int64_t stored) {
  // Unsigned conversion keeps the value modulo 2^32: -1 becomes 0xFFFFFFFF and reads back as -1,
  // while 4294967297 loses its high bits and gives 1.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored));
  return static_cast<std::int32_t>(low);  // modular since C++20
}

::ArtShow::ApplyDetail BuildApplyDetailMessage(const model::ShowApply& record) {
  ::ArtShow::ApplyDetail detail;
  detail.set_applyuid(record.ApplyUID);
  detail.set_applyseq(record.ApplySeq);
  detail.set_applicant(record.Applicant);
  detail.set_applicantid(record.ApplicantID);
  detail.set_num(record.Num);
  detail.set_applytime(record.ApplyTime);
  detail.set_status(WireApplyStatus(record.Status));
  detail.set_remark(record.Remark);
  return detail;
}

}  // namespace artshow::serializer
