#pragma once
// Builders between show-link messages and show-link records.
#include <vector>

#include "model/show_rel.h"
#include "pb/artshow.pb.h"

namespace artshow::serializer {

// One link record per entry of the request's Rel list, in list order:
// ShowRelUID (empty when the entry gives none), ShowUID, Index, Address and
// ShowTime from the entry, ApplyUID from the request (the entry's own is
// ignored).
std::vector<model::ShowRel> BuildShowRelRecords(const ::ArtShow::SaveApplyReq& req);

}  // namespace artshow::serializer
