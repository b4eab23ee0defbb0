#pragma once
#include <cstdint>
#include <string>

#include "model/common.h"

namespace artshow::model {

// One artwork placed in one package, with its price shares (table artwork_price).
struct ArtworkPrice : Common {
  std::string ArtworkPriceUID;
  std::string ShowUID;
  std::string ArtworkUID;
  std::string Tfnum;
  std::string ArtworkName;
  std::string ArtistName;
  std::string SmallPic;
  std::int64_t Price = 0;
  std::int64_t RulerPrice = 0;
  std::int32_t Length = 0;
  std::int32_t Width = 0;
  std::int32_t Ruler = 0;
  std::int64_t ArtworkPrice = 0;
  std::int64_t MarketPrice = 0;
  std::int64_t CopyrightPrice = 0;
  std::int64_t ArtistPrice = 0;
  std::int64_t FloatPrice = 0;
  std::string Reward;  // stored as text; read as a number where computed with
  std::string SaleAddress;
};

}  // namespace artshow::model
