#include "dao/uuid.h"

#include <uuid/uuid.h>

namespace artshow::dao {

Result<std::string> NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // libuuid falls back to a weaker source rather than failing; a v4 marker
  // that is not there means the generator did not produce a random UUID.
  if (uuid_type(id) != UUID_TYPE_DCE_RANDOM) return Fail("uuid: cannot generate a random UUID");
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace artshow::dao
