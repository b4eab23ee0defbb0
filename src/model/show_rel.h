#pragma once
#include <cstdint>
#include <string>

#include "model/common.h"

namespace artshow::model {

// One link between an application and a package (table show_rel).
struct ShowRel : Common {
  std::string ShowRelUID;
  std::string ShowUID;
  std::string ApplyUID;
  std::int32_t Index = 0;
  std::string Address;
  std::string ShowTime;
};

}  // namespace artshow::model
