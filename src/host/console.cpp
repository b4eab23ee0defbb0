/*
 * Writes text to either standard stream, holding one mutex so concurrent callers' texts don't
 * interleave.
 */
#include "host/console.h"

#include <iostream>

namespace artshow::host {

void StdConsole::Out(std::string_view text) {
  std::lock_guard lock(mu_);
  // Flushed before unlocking, so a later Err text cannot overtake this one.
  std::cout << text << std::flush;
}

void StdConsole::Err(std::string_view text) {
  std::lock_guard lock(mu_);
  std::cerr << text << std::flush;
}

}  // namespace artshow::host
