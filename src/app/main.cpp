// Entry point of artshow-server. Start-up runs in a fixed order: run mode,
// provider, database settings and shared connection, framework configuration,
// then serving until a termination signal.
#include <cstdlib>
#include <iostream>

#include "controller/art_show_provider.h"
#include "db/init.h"

namespace {

constexpr int kLoadFailure = 2;

}  // namespace

int main() {
  const char* mode_env = std::getenv("ARTSHOW_MODE");
  auto mode = artshow::db::ParseRunMode(mode_env != nullptr ? mode_env : "");
  if (!mode) {
    std::cerr << mode.error().message << std::endl;
    return kLoadFailure;
  }

  artshow::controller::ArtShowProvider provider;

  if (auto ok = artshow::db::Init("./conf/conf.ini", *mode); !ok) {
    if (ok.error().kind == artshow::db::InitFailure::kDatabase) std::cerr << ok.error().reason << std::endl;
    return kLoadFailure;
  }
  return 0;
}
