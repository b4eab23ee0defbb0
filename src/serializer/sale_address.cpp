#include "serializer/sale_address.h"

#include <chrono>
#include <cstdio>

namespace artshow::serializer {

namespace {

void appendTime(std::string& line, const model::NullTime& time) {
  if (!time) {
    line += "NULL";
    return;
  }
  using namespace std::chrono;
  const sys_days day = floor<days>(*time);
  const year_month_day date{day};
  const hh_mm_ss clock{*time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  line += text;
}

void appendText(std::string& line, const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string DumpSaleAddress(const model::SaleAddress& record) {
  std::string line = "{ID:" + std::to_string(record.ID) + " CreatedAt:";
  appendTime(line, record.CreatedAt);
  line += " UpdatedAt:";
  appendTime(line, record.UpdatedAt);
  line += " DeletedAt:";
  appendTime(line, record.DeletedAt);
  line += " Address:";
  appendText(line, record.Address);
  line += " ParentName:";
  appendText(line, record.ParentName);
  line += " Level:" + std::to_string(record.Level) + " StoreID:";
  appendText(line, record.StoreID);
  line += '}';
  return line;
}

::ArtShow::SaleAddressRes BuildSaleAddressRpc(const std::vector<model::SaleAddress>& records, std::ostream& out) {
  ::ArtShow::SaleAddressRes res;
  res.mutable_address()->Reserve(static_cast<int>(records.size()));
  for (const model::SaleAddress& record : records) {
    ::ArtShow::SaleAddress* address = res.add_address();
    address->set_address(record.Address);
    address->set_storeid(record.StoreID);
    // One write per line, so that lines of concurrent calls do not interleave.
    out << (DumpSaleAddress(record) + '\n') << std::flush;
  }
  return res;
}

}  // namespace artshow::serializer
