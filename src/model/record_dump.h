#pragma once
// Pieces of the one-line record dumps written to the console (sale-address
// rows, application link traces).
#include <string>

#include "model/common.h"

namespace artshow::model {

// Appends a time as "YYYY-MM-DD hh:mm:ss UTC", or NULL when absent.
void AppendDumpTime(std::string& line, const NullTime& time);

// Appends a text as it is, except control characters (\n, \r, \t, \xHH), so
// that a dump always stays on one line.
void AppendDumpText(std::string& line, const std::string& text);

}  // namespace artshow::model
