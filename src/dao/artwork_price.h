#pragma once
// Store of table artwork_price: the artworks placed in packages with their
// price shares. Writes run on the handle given (the shared pool or a caller's
// transaction); reads always run on the shared pool and see committed rows.
// Every statement keeps to live rows.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "db/handle.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/artwork_price.h"

namespace artshow::dao {

// Gives the record a new artwork_price_uid (written into it) and inserts it
// with every column; the assigned id is copied back.
Status SaveArtworkPrice(db::Handle& handle, model::ArtworkPrice& record);
// Inserts the artworks in their order, each with a new ArtworkPriceUID, a few
// statements of many rows each (ids are not copied back).
Status SaveArtworkPrices(db::Handle& handle, std::span<model::ArtworkPrice> records);

// Writes the record's non-zero, non-empty columns (never artwork_price_uid or
// the common columns) plus updated_at to the live row of its ArtworkPriceUID.
Status UpdateArtworkPrice(db::Handle& handle, const model::ArtworkPrice& record);

// Live artworks of one package, in the order the database returns them.
Result<std::vector<model::ArtworkPrice>> ArtworkPriceList(db::CallPool pool, const std::string& show_uid);

// The first live row of the artwork, or an all-zero record when there is none.
Result<model::ArtworkPrice> QueryArtworkPriceByArtworkUid(db::CallPool pool, const std::string& artwork_uid);

// The live row with this artwork_price_uid, or an all-zero record.
Result<model::ArtworkPrice> QueryArtworkPriceByUid(db::Handle& handle, const std::string& artwork_price_uid);

// Soft-deletes the live rows with these uids; an empty list deletes nothing.
Status DelArtworkPrice(db::Handle& handle, const std::vector<std::string>& uids);

// Soft-deletes every live artwork of the package.
Status DelArtworkPriceByShowUid(db::Handle& handle, const std::string& show_uid);

// Writes every entry of `values` (column name -> text, empty texts included)
// plus updated_at. With an artwork_price_uid, to that one live row (an
// artwork_price_uid entry is left out); otherwise with a show_uid, to every live
// artwork of the package (artwork_price_uid and show_uid entries are left
// out); with neither, nothing is written. A name that is not a data column of
// artwork_price, or that appears twice, fails without writing anything.
Status UpdateArtworkInfoWithMap(db::Handle& handle, const std::vector<std::pair<std::string, std::string>>& values,
                                const std::string& show_uid, const std::string& artwork_price_uid);

}  // namespace artshow::dao
