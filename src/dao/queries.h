#pragma once
// What the stores' listings and lookups are asked for: plain values that the
// provider fills from a request. Nothing here knows the wire or the database.
#include <cstdint>
#include <string>
#include <vector>

namespace artshow::dao {

// The page a listing asks for: pages 0 and 1 both start at the first row; a
// page size of 0 or less returns every row.
struct Paging {
  std::int32_t page = 1;
  std::int32_t page_size = 10;
};

// What the package listings select. A text filter keeps the rows whose
// column contains it; a range applies when its end is set (both ends for
// the show times); statuses, when given, keep the rows whose is_show is
// among them.
struct ShowListQuery {
  Paging paging;
  std::vector<std::int32_t> statuses;
  std::string artist_name;
  std::string show_name;
  std::string show_seq;
  std::string address;          // of a live link
  std::string start_show_time;  // of a live link
  std::string end_show_time;
  std::int64_t start_price = 0;
  std::int64_t end_price = 0;
  std::int64_t start_reward = 0;
  std::int64_t end_reward = 0;
};

// One artist's page of shown packages.
struct ArtistShowsQuery {
  Paging paging;
  std::string artist_uid;
};

// Packages by UID with their link rows, only those of one application when
// apply_id is set.
struct ShowRelDetailQuery {
  std::vector<std::string> show_uids;
  std::string apply_id;
};

// A page of the applications in one status (2 when it is 0).
struct ApplyListQuery {
  Paging paging;
  std::int32_t status = 0;
};

}  // namespace artshow::dao
