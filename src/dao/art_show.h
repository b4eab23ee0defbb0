#pragma once
// Data access for exhibition packages: the only code that reads or writes
// the table art_show. The writes run on the handle they are given (the
// shared pool or a transaction); every read runs on the shared pool.
//
// Every failing statement is logged as an error record with a fixed message
// and the failure as field "error", and the failure is returned.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dao/paging.h"
#include "dao/queries.h"
#include "db/handle.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/art_show.h"

namespace artshow::dao {

// Creates a package: a new ShowUID, then the package number ShowSeq (the
// incoming text with every "T" replaced by "AS", the two-digit local year and
// the artist's count for that year, at least three digits), then the row.
// The yearly count runs on `tx` itself, so the caller's per-artist lock,
// held from here to the commit, keeps concurrent creations apart. When the
// count fails nothing is inserted. The record is filled in place (ShowUID,
// ShowSeq, id and time stamps), even when the insert fails.
Status SaveArtShow(db::Tx& tx, model::ArtShow& record);

// SaveArtShow behind the name test of UniqueShowName, with the test and the
// yearly count read in one statement on `tx`: false, and nothing written,
// when a live package has the name.
Result<bool> SaveArtShowUnderFreeName(db::Tx& tx, model::ArtShow& record);

// The number of the artist's next package in the current local year: the
// count of their packages created that year, removed ones included, plus 1.
// A failed count is returned, not logged.
Result<std::int64_t> CountArtistNumInShowCurrentYear(db::Handle& h, const std::string& artist_uid);

// Writes updated_at and every listed column whose value in the record is not
// 0 or empty to the live row of record.ShowUID; show_uid and operator are
// never written. No live row is no error.
Status UpdateArtShow(db::Handle& h, const model::ArtShow& record);

// Soft-deletes the live row of the package; updated_at stays as it was.
Status DelArtShow(db::Handle& h, const std::string& show_uid);

// The ShowUID of a live package of that name; empty when there is none.
Result<model::ArtShowRes> UniqueShowName(db::Handle& handle, const std::string& name);

// Live packages filtered by the query, with the place and time of each
// live link (a package is listed once per distinct link), newest first.
// The total counts joined rows without DISTINCT and is taken after the page.
Page<model::ArtShowRes> ArtShowListWithRel(db::CallPool pool, const ShowListQuery& query);

// ShowListWithRel's conditions: each filter the query sets (names, number
// and address as LIKE '%value%', show time, price and reward ranges), then
// its statuses, then the package being live.
struct WithRelFilters {
  std::vector<std::string> conditions;
  db::Params params;
  bool filtered = false;  // a filter beyond statuses is set
};
WithRelFilters ShowListWithRelFilters(const ShowListQuery& query);
// Its page over the rows the filters keep (and `from`, a further condition
// whose value the caller has appended), and its count of them.
Statement ShowListWithRelPage(const WithRelFilters& filters, const Paging& paging, std::string_view from = {});
Statement ShowListWithRelCount(const WithRelFilters& filters);

// Every package, removed ones included, optionally of the requested
// statuses, newest first; Reward, Address and ShowTime stay empty.
Page<model::ArtShowRes> ArtShowList(db::CallPool pool, const ShowListQuery& query);

// Packages in the last of the query's statuses (2 when there is none), one
// row per link row, removed packages and links included. Count first.
Page<model::ArtShowRes> ArtShowListByApplyStatus(db::CallPool pool, const ShowListQuery& query);

// The artist's packages in status 3, one row per link row, removed packages
// and links included. Count first.
Page<model::ArtShowRes> QueryArtShowForArtwork(db::CallPool pool, const ArtistShowsQuery& query);

// The distinct package and link rows of one application, removed ones
// included; a link without a package row yields empty package fields.
Result<std::vector<model::ArtShowRes>> ArtShowListOfApply(db::CallPool pool, const std::string& apply_uid);

// Packages by UID, removed ones included, one row per live link or one row
// with empty place and time. An empty list matches nothing.
Result<std::vector<model::ArtShowRes>> QueryArtShow(db::CallPool pool, const std::vector<std::string>& show_uids);

// Packages by UID with every link row (removed links included), only those
// of query.apply_id when it is set. An empty UID list matches nothing.
Result<std::vector<model::ArtShowRes>> ShowRelDetail(db::CallPool pool, const ShowRelDetailQuery& query);

struct Statistics {
  std::int64_t ArtistNum = 0;   // distinct artist names of live packages in the status
  std::int64_t PackageNum = 0;  // live packages in the status
  std::int64_t TotalNum = 0;    // live packages
  std::int64_t NotShowNum = 0;  // distinct artists with a live package in status 1 or 2 that has artworks
  std::int64_t ShowHisNum = 0;  // the same for status 3
  Status status{};              // the counts after a failure stay 0
};
Statistics ShowStatistical(db::CallPool pool, std::int32_t is_show);

// The statement QueryArtShow runs for `uid_count` UIDs, for query plans.
std::string QueryArtShowStatement(std::size_t uid_count);

}  // namespace artshow::dao
