// Start-up of artshow-server as a process: run mode, settings file, database
// connection and framework configuration, with their exit statuses and texts.
#include <gtest/gtest.h>

#include "support/admin.h"
#include "support/db.h"
#include "support/process.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome RunServer(const fs::path& dir, std::optional<std::string> mode = std::nullopt) {
  Process p(BuildDir() / "artshow-server", {}, dir, {{"ARTSHOW_MODE", mode}});
  auto status = p.Wait(20s);
  return {status, p.Stdout(), p.Stderr()};
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(AppStartup, RejectsAnUnknownRunModeBeforeReadingAnyFile) {
  for (const char* mode : {"DEBUG", "prod"}) {
    auto dir = TempDir("mode");  // no ./conf at all
    auto r = RunServer(dir, mode);
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_TRUE(Contains(r.err, std::string("\"") + mode + "\"")) << r.err;
    for (const char* accepted : {"debug", "release", "test"}) EXPECT_TRUE(Contains(r.err, accepted)) << r.err;
    EXPECT_EQ(r.out, "") << "nothing was read, so nothing about the settings file is reported";
  }
}

TEST(AppStartup, MissingSettingsFileIsReportedAndStops) {
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto dir = TempDir("noconf");
    auto r = RunServer(dir, mode);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.starts_with("服务器错误 ")) << r.out;
    EXPECT_FALSE(Contains(r.out, "failed to initialize database")) << "no connection is tried without settings";
  }
}

TEST(AppStartup, DatabaseFailuresStopWithTheReasonAndNeverPrintThePassword) {
  db::Settings good = TestSettings();
  db::Settings unreachable = good;
  unreachable.DbPort = "1";
  db::Settings wrong_password = good;
  wrong_password.DbPassWord = "s3cret-do-not-print";
  struct Case {
    const char* name;
    std::string ini;
    const char* reason;
  };
  const Case cases[] = {
      {"no mysql section", "[other]\nDbHost = 127.0.0.1\n", "invalid database port \"\""},
      {"unreachable server", IniFor(unreachable), "Can't connect"},
      {"refused login", IniFor(wrong_password), "Access denied"},
      {"non-numeric port", "[mysql]\nDbHost = 127.0.0.1\nDbPort = abc\n", "invalid database port \"abc\""},
  };
  for (const auto& c : cases) {
    auto dir = TempDir("dbfail");
    WriteFile(dir / "conf/conf.ini", c.ini);
    auto r = RunServer(dir, "release");
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_TRUE(Contains(r.out, "failed to initialize database, got error ")) << c.name << r.out;
    EXPECT_TRUE(Contains(r.out, c.reason)) << c.name << ": " << r.out;
    EXPECT_TRUE(Contains(r.err, c.reason)) << c.name << ": " << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "s3cret-do-not-print")) << c.name;
  }
}

// A password with ":" and "@" reaches the server as it is: the connection
// opens, and start-up goes on to the framework configuration.
TEST(AppStartup, PasswordWithColonAndAtSignLogsIn) {
  // scripts/test creates this account beside the test database's own.
  db::Settings s = TestSettings();
  s.DbUser = "artshow_colon";
  s.DbPassWord = "p:a@ss:w@rd";
  auto dir = TempDir("colon");
  WriteFile(dir / "conf/conf.ini", IniFor(s));
  auto r = RunServer(dir, "release");
  EXPECT_FALSE(Contains(r.out, "failed to initialize database")) << r.out;
  EXPECT_EQ(r.status, 2) << "stops at the missing framework configuration";
  EXPECT_TRUE(Contains(r.err, "dubbo.yaml")) << r.err;
}

// A database that lacks what the statements rely on (the bare tables, or a
// migrated one that lost an index a statement names): the server refuses to
// start, in one line that names the migration to run.
TEST(AppStartup, ADatabaseThatLacksAMigrationStopsNamingIt) {
  auto admin = db::Connection::Open(db::ToConnectParams(TestSettings()));
  ASSERT_TRUE(admin.has_value()) << admin.error().message;
  // scripts/test grants the test account this scratch database.
  ASSERT_TRUE((*admin)->Command("DROP DATABASE IF EXISTS artshow_admin_test"));
  ASSERT_TRUE((*admin)->Command("CREATE DATABASE artshow_admin_test"));
  db::Settings s = TestSettings();
  s.DbName = "artshow_admin_test";
  auto scratch = db::Connection::Open(db::ToConnectParams(s));
  ASSERT_TRUE(scratch.has_value()) << scratch.error().message;
  ASSERT_NO_FATAL_FAILURE(RunSqlFile(**scratch, "db/schema.sql"));
  auto dir = TempDir("unmigrated");
  WriteFile(dir / "conf/conf.ini", IniFor(s));

  auto bare = RunServer(dir, "release");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err,
            "the database has no migration applied (table schema_migration is missing or empty): run "
            "`artshow-admin migrate` (migration 001_indexes), then start the service again\n");

  auto migrated = RunAdmin(dir, {"migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  ASSERT_TRUE((*scratch)->Command("ALTER TABLE art_show DROP INDEX idx_art_show_show_uid"));
  auto lost = RunServer(dir, "release");
  EXPECT_EQ(lost.status, 2);
  EXPECT_EQ(lost.err,
            "the database lacks the index art_show.idx_art_show_show_uid(show_uid): run `artshow-admin migrate` "
            "(migration 001_indexes), then start the service again\n");
  (void)(*admin)->Command("DROP DATABASE IF EXISTS artshow_admin_test");
}

std::string DubboYaml(int port) {
  return "dubbo:\n  application:\n    name: artshow\n  protocols:\n    triple:\n      name: tri\n"
         "      ip: 127.0.0.1\n      port: " +
         std::to_string(port) +
         "\n  provider:\n    services:\n      ArtShowProvider:\n        interface: ArtShow.ArtShow\n";
}

// Runs artshow-call until the server answers (any status but UNAVAILABLE).
Outcome CallWhenServing(int port, const std::string& method, const std::string& json) {
  Outcome last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = TempDir("call");
    Process call(BuildDir() / "artshow-call", {"--addr", "127.0.0.1:" + std::to_string(port), method, json}, dir);
    last = {call.Wait(20s), call.Stdout(), call.Stderr()};
    if (!Contains(last.out, "\"code\": 14") && !Contains(last.out, "\"code\":14")) return last;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// A configuration-path variable given from outside has no effect: the
// server still reads ./conf/dubbo.yaml, serves, and logs statements in debug.
TEST(AppStartup, ServesFromConfFilesWhateverTheEnvironmentSays) {
  const int port = FreeLoopbackPort();
  auto dir = TempDir("serve");
  WriteFile(dir / "conf/conf.ini", IniFor(TestSettings()));
  WriteFile(dir / "conf/dubbo.yaml", DubboYaml(port));
  Process server(BuildDir() / "artshow-server", {}, dir,
                 {{"ARTSHOW_MODE", std::nullopt}, {"DUBBO_CONFIG_PATH", "/nonexistent/elsewhere.yaml"}});

  auto r = CallWhenServing(port, "ShowStatisticalInfo", "{\"is_show\": 3}");
  EXPECT_TRUE(server.Running()) << server.Stderr();
  ASSERT_TRUE(r.status.has_value());
  EXPECT_FALSE(Contains(r.out, "\"code\":14") || Contains(r.out, "\"code\": 14")) << "serving: " << r.out;
  if (r.status == 0) {
    EXPECT_TRUE(Contains(server.Stdout(), "status = 3")) << "debug mode logs the statements:\n" << server.Stdout();
  }
}

}  // namespace
}  // namespace artshow::test
