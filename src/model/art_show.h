#pragma once
#include <cstdint>
#include <string>

#include "model/common.h"

namespace artshow::model {

// One exhibition package (table art_show).
struct ArtShow : Common {
  std::string ShowUID;
  std::string ShowSeq;
  std::string ShowName;
  std::string ArtistName;
  std::string ArtistUID;
  std::int32_t ArtworkNum = 0;
  std::int32_t Ruler = 0;
  std::int64_t Price = 0;
  std::int64_t Reward = 0;
  std::string CreateTime;
  std::string Operator;
  std::int8_t IsShow = 0;
};

// A record with only ShowUID and IsShow set: the store writes a status
// change from it and leaves every other column as it is.
inline ArtShow BuildArtShowStatusRecord(const std::string& show_uid, std::int8_t is_show) {
  ArtShow show;
  show.ShowUID = show_uid;
  show.IsShow = is_show;
  return show;
}

// Read model of the package listings: the package columns followed by the
// place and time of a joined show link. Not a table.
struct ArtShowRes {
  std::string ShowUID;
  std::string ShowSeq;
  std::string ShowName;
  std::string ArtistName;
  std::string ArtistUID;
  std::int32_t ArtworkNum = 0;
  std::int32_t Ruler = 0;
  std::int64_t Price = 0;
  std::int64_t Reward = 0;
  std::string CreateTime;
  std::string Operator;
  std::int8_t IsShow = 0;
  std::string Address;
  std::string ShowTime;
};

}  // namespace artshow::model
