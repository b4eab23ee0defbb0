#pragma once
// Business operations on the priced artworks of packages: the price shares
// of one artwork, the artworks of a package, and the rewards and sale
// addresses recorded per artwork, which also move the package to status 4
// (rewards) or 3 (sale addresses).
#include <string>
#include <vector>

#include "common/console.h"
#include "common/error.h"
#include "model/artwork_price.h"

namespace artshow::db {
class CallPool;  // the operations read and write through the pool, within the call's budget
}  // namespace artshow::db

namespace artshow::service {

// A text for one artwork row: a reward or a sale address.
struct ArtworkText {
  std::string artwork_price_uid;
  std::string text;
};

// The first live row of the artwork; a record of zeros when the artwork is
// in no package.
Result<model::ArtworkPrice> ArtworkPriceInfo(db::CallPool pool, const std::string& artwork_uid);

// The live artworks of one package.
Result<std::vector<model::ArtworkPrice>> ArtworkPriceList(db::CallPool pool, const std::string& show_uid);

// In one transaction: each entry's reward text to its artwork row, then the
// package of the first entry whose row names one to status 4 with the sum of
// reward x ruler over all entries (wrapping 64-bit arithmetic; a sum of 0
// leaves the stored reward). The rows are read on the pool, outside the
// transaction. A failing package update is also reported on the console.
Status UpdateArtworkPriceReward(db::CallPool pool, const std::vector<ArtworkText>& rewards, Console& console);

// Reads the first entry's row, then in one transaction sets its package to
// status 3 and each entry's sale address text to its artwork row. A failing
// package update is also reported on the console.
Status UpdateArtworkPriceSaleAddress(db::CallPool pool, const std::vector<ArtworkText>& addresses, Console& console);

}  // namespace artshow::service
