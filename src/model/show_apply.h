#pragma once
#include <cstdint>
#include <string>

#include "model/common.h"

namespace artshow::model {

// One application to hold shows (table show_apply).
struct ShowApply : Common {
  std::string ApplyUID;
  std::string ApplySeq;
  std::string Applicant;
  std::string ApplicantID;
  std::int32_t Num = 0;
  std::string ApplyTime;
  std::int64_t Status = 0;
  std::string Remark;
};

}  // namespace artshow::model
