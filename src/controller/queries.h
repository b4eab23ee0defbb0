#pragma once
// The store queries that the provider fills from requests, with the
// listings' paging defaults: page 0 is the first page, page size 0 is 10;
// negative values go on as they are.
#include "dao/queries.h"
#include "pb/artshow.pb.h"

namespace artshow::controller {

dao::Paging ToPaging(std::int32_t page, std::int32_t page_size);
dao::ShowListQuery ToShowListQuery(const ::ArtShow::ShowListReq& req);
dao::ArtistShowsQuery ToArtistShowsQuery(const ::ArtShow::ShowListForArtworkReq& req);
dao::ShowRelDetailQuery ToShowRelDetailQuery(const ::ArtShow::ShowDetailReq& req);
dao::ApplyListQuery ToApplyListQuery(const ::ArtShow::ApplyListReq& req);

}  // namespace artshow::controller
