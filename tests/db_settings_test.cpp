// The database settings: the password from a file of its own, and the
// warning for a secret that other users can read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "db/init.h"

namespace artshow {
namespace {

// Gives each test a directory of its own, where Write puts files with a chosen mode and Resolve
// runs db::ResolvePassword on them. Resolve returns the outcome together with the text sent to
// std::cerr, so a test can check the password and the warning from one call. TearDown removes the
// directory with all its files.
class DbSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("artshow-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The chmod is needed because the umask limits the mode a new file gets.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // ResolvePassword's outcome and what it printed.
  std::pair<Result<db::Settings>, std::string> Resolve(const db::Settings& settings, const std::string& ini) {
    std::ostringstream captured;
    // ResolvePassword prints to std::cerr, so its buffer is swapped for the call. The old one must
    // be back before captured is destroyed, or later output would go to a dead buffer.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    auto result = db::ResolvePassword(settings, ini);
    std::cerr.rdbuf(old);
    return {std::move(result), captured.str()};
  }

  std::filesystem::path dir_;
};

TEST_F(DbSettings, ThePasswordComesFromItsFileTrimmedAndUnreadableSecretsAreWarnedOf) {
  const std::string ini = Write("conf.ini", "[mysql]\n", 0600);
  db::Settings settings;
  // The newline at the end is trimmed but the blank inside stays: the result is "pa ss".
  settings.DbPassWordFile = Write("password", "pa ss\n", 0600);
  auto [quiet, quiet_out] = Resolve(settings, ini);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_EQ(quiet->DbPassWord, "pa ss");
  EXPECT_EQ(quiet_out, "");

  ::chmod(settings.DbPassWordFile.c_str(), 0644);
  // Same settings, but group and others may now read the file: the password still resolves, with a
  // warning.
  auto [loud, loud_out] = Resolve(settings, ini);
  ASSERT_TRUE(loud.has_value());
  EXPECT_NE(loud_out.find("warning: " + settings.DbPassWordFile + " holds the database password"), std::string::npos)
      << loud_out;
  EXPECT_EQ(loud_out.find("pa ss"), std::string::npos) << "the password itself is never printed";

  db::Settings inline_password;
  inline_password.DbPassWord = "in-file";
  // Here the ini itself holds the password, so the warning names the ini and the key.
  const std::string open_ini = Write("open.ini", "[mysql]\nDbPassWord = in-file\n", 0644);
  auto [kept, kept_out] = Resolve(inline_password, open_ini);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->DbPassWord, "in-file");
  EXPECT_NE(kept_out.find("warning: " + open_ini + " holds the database password (DbPassWord)"), std::string::npos);
}

TEST_F(DbSettings, BothPasswordsOrAnUnreadableFileAreRefused) {
  const std::string ini = Write("conf.ini", "[mysql]\n", 0600);
  db::Settings both;
  both.DbPassWord = "a";
  both.DbPassWordFile = Write("password", "b", 0600);
  auto [twice, twice_out] = Resolve(both, ini);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, ini + ": set DbPassWord or DbPassWordFile, not both");

  db::Settings missing;
  // Never created, so opening it fails.
  missing.DbPassWordFile = (dir_ / "absent").string();
  auto [absent, absent_out] = Resolve(missing, ini);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message, "read " + missing.DbPassWordFile + " (DbPassWordFile): cannot open the file");
}

TEST(DbFailoverHosts, ListsHostsAndPortsAndRefusesAnythingElse) {
  auto none = db::ParseEndpoints("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Blanks around entries and the comma at the end add nothing: two endpoints, not three.
  auto two = db::ParseEndpoints(" 10.0.0.2:3306, db3.example:3307, ");
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].host, "10.0.0.2");
  EXPECT_EQ((*two)[0].port, "3306");
  EXPECT_EQ((*two)[1].host, "db3.example");
  EXPECT_EQ((*two)[1].port, "3307");
  // One bad entry refuses the whole list, as "db2:3306, db3" shows; 70000 is above the highest
  // port, 65535.
  for (const char* bad : {"db2", "db2:", ":3306", "db2:port", "db2:3306, db3", "db2:70000"}) {
    auto refused = db::ParseEndpoints(bad);
    EXPECT_FALSE(refused) << bad;
    // EXPECT_FALSE does not end the test, and error() may only be read when there is no value.
    if (!refused) {
      EXPECT_NE(refused.error().message.find("DbFailoverHosts"), std::string::npos) << bad;
    }
  }
}

TEST(DbWsrepSyncWait, TakesANumberFrom0To15OrNothing) {
  auto none = db::ParseWsrepSyncWait("");
  ASSERT_TRUE(none);
  // Success with an empty optional means "not set", which differs from a given 0.
  EXPECT_FALSE(none->has_value());
  for (auto [text, value] : {std::pair{"0", 0}, std::pair{"1", 1}, std::pair{"15", 15}}) {
    auto taken = db::ParseWsrepSyncWait(text);
    ASSERT_TRUE(taken && taken->has_value()) << text;
    EXPECT_EQ(**taken, value);
  }
  // The whole text must be a number: "1; DROP TABLE art_show" is not taken as 1, and 99999999999
  // does not fit a 32-bit int.
  for (const char* bad : {"16", "-1", "1; DROP TABLE art_show", "one", "1.5", "99999999999"}) {
    auto refused = db::ParseWsrepSyncWait(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "DbWsrepSyncWait \"" + std::string(bad) + "\" is not a number from 0 to 15");
  }
}

}  // namespace
}  // namespace artshow
