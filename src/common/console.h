#pragma once
// Where the lines go that operators read on the console beside the log: an
// application's details, sale-address dumps, the trace of an application's
// links and failed package updates. Each text is written in one piece, so
// that lines of concurrent calls never interleave.
#include <string_view>

namespace artshow {

class Console {
 public:
  virtual ~Console() = default;
  // `text`, whole lines with their ends, to standard output.
  virtual void Out(std::string_view text) = 0;
  // The same to standard error.
  virtual void Err(std::string_view text) = 0;
};

}  // namespace artshow
