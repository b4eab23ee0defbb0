/*
 * Flattens the link list of a save request into records that each carry the request's application
 * UID; an empty list gives an empty vector.
 */
#include "serializer/show_rel.h"

namespace artshow::serializer {

std::vector<model::ShowRel> BuildShowRelRecords(const ::ArtShow::SaveApplyReq& req) {
  std::vector<model::ShowRel> rels;
  // Room for all entries up front, so emplace_back never moves the records already filled.
  rels.reserve(static_cast<std::size_t>(req.rel_size()));
  for (const ::ArtShow::ShowRel& entry : req.rel()) {
    model::ShowRel& rel = rels.emplace_back();
    rel.ShowRelUID = entry.showreluid();
    rel.ShowUID = entry.showuid();
    rel.ApplyUID = req.applyuid();
    rel.Index = entry.index();
    rel.Address = entry.address();
    rel.ShowTime = entry.showtime();
  }
  return rels;
}

}  // namespace artshow::serializer
