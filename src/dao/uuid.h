#pragma once
#include <string>

#include "common/error.h"

namespace artshow::dao {

// A random (version 4) UUID in canonical lower-case text, 36 characters.
Result<std::string> NewUUID();

}  // namespace artshow::dao
