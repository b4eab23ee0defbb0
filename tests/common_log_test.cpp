// The structured logger's file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.h"

namespace artshow {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Records carry request values and failure texts: a new log file is readable
// by its owner only, whatever the umask; an existing one keeps its mode.
TEST(Log, NewLogFileIsPrivateAndAnExistingOneKeepsItsMode) {
  const auto dir = std::filesystem::temp_directory_path() / ("artshow-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto fresh = dir / "logs" / "artshow.log";
  const mode_t old_umask = ::umask(0);

  ASSERT_TRUE(log::Configure(fresh.string(), "info").has_value());
  log::Logger()->info("written");
  log::Logger()->flush();
  EXPECT_EQ(ModeOf(fresh), 0600);

  const auto existing = dir / "kept.log";
  std::ofstream(existing) << "earlier\n";
  std::filesystem::permissions(existing, std::filesystem::perms(0640));
  ASSERT_TRUE(log::Configure(existing.string(), "info").has_value());
  EXPECT_EQ(ModeOf(existing), 0640);

  ::umask(old_umask);
  ASSERT_TRUE(log::Configure("", "").has_value());  // back to standard error
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace artshow
