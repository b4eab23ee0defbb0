#pragma once
// The process's console: standard output and standard error, each text
// written and flushed under one lock.
#include <mutex>
#include <string_view>

#include "common/console.h"

namespace artshow::host {

class StdConsole final : public Console {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;

 private:
  std::mutex mu_;
};

}  // namespace artshow::host
