/*
 * Builds the queries of the dao layer from listing and detail requests, with ToPaging as the one
 * place where paging defaults are set.
 */
#include "controller/queries.h"

namespace artshow::controller {

dao::Paging ToPaging(std::int32_t page, std::int32_t page_size) {
  // A number the request leaves out reads as zero, so zero stands for the default: page 0 with
  // size 0 gives page 1 of 10 rows, and page 3 with size 0 gives page 3 of 10. Negative values
  // pass through unchanged.
  return {.page = page == 0 ? 1 : page, .page_size = page_size == 0 ? 10 : page_size};
}

dao::ShowListQuery ToShowListQuery(const ::ArtShow::ShowListReq& req) {
  // The designated names must follow the order in which ShowListQuery declares its members, or
  // this does not compile. Filters are copied even when empty or zero.
  return {.paging = ToPaging(req.page(), req.pagesize()),
          .statuses = {req.isshow().begin(), req.isshow().end()},
          .artist_name = req.artistname(),
          .show_name = req.showname(),
          .show_seq = req.showseq(),
          .address = req.address(),
          .start_show_time = req.startshowtime(),
          .end_show_time = req.endshowtime(),
          .start_price = req.startprice(),
          .end_price = req.endprice(),
          .start_reward = req.startreward(),
          .end_reward = req.endreward()};
}

dao::ArtistShowsQuery ToArtistShowsQuery(const ::ArtShow::ShowListForArtworkReq& req) {
  return {.paging = ToPaging(req.page(), req.pagesize()), .artist_uid = req.artistuid()};
}

dao::ShowRelDetailQuery ToShowRelDetailQuery(const ::ArtShow::ShowDetailReq& req) {
  return {.show_uids = {req.showuid().begin(), req.showuid().end()}, .apply_id = req.applyid()};
}

dao::ApplyListQuery ToApplyListQuery(const ::ArtShow::ApplyListReq& req) {
  return {.paging = ToPaging(req.page(), req.pagesize()), .status = req.status()};
}

}  // namespace artshow::controller
