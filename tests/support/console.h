#pragma once
// The console the service's providers write to in tests: the process's own
// standard output and error, which a test may capture.
#include "host/console.h"

namespace artshow::test {

inline host::StdConsole& TestConsole() {
  static host::StdConsole console;
  return console;
}

}  // namespace artshow::test
