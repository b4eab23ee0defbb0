/*
 * Formats times and texts for one-line dumps, appending to the caller's string.
 */
#include "model/record_dump.h"

#include <chrono>
#include <cstdio>

namespace artshow::model {

void AppendDumpTime(std::string& line, const NullTime& time) {
  if (!time) {
    line += "NULL";
    return;
  }
  using namespace std::chrono;
  // floor rounds towards the past, so the clock part is never negative, even before 1970: -1 s
  // gives 1969-12-31 23:59:59.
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

void AppendDumpText(std::string& line, const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20; as unsigned they pass
    // through and UTF-8 text stays intact.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Room for four characters, such as \x1F, and the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
}

}  // namespace artshow::model
