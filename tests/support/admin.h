#pragma once
// artshow-admin as a process, and the files of SQL an operator runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/script.h"
#include "db.h"
#include "process.h"

namespace artshow::test {

inline const std::filesystem::path kSourceDir = ARTSHOW_SOURCE_DIR;

struct AdminOutcome {
  std::optional<int> status;
  std::string out, err;
};

// Runs artshow-admin with `args` in `dir`, which holds conf/conf.ini.
inline AdminOutcome RunAdmin(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::optional<std::string> mode = "release") {
  using namespace std::chrono_literals;
  Process p(BuildDir() / "artshow-admin", args, dir, {{"ARTSHOW_MODE", mode}});
  auto status = p.Wait(120s);
  return {status, p.Stdout(), p.Stderr()};
}

// Runs artshow-admin with `args` on the database of `settings`.
inline AdminOutcome RunAdminOn(const db::Settings& settings, const std::vector<std::string>& args) {
  auto dir = TempDir("admin");
  WriteFile(dir / "conf/conf.ini", IniFor(settings));
  return RunAdmin(dir, args);
}

// Runs each statement of a file of the source tree (db/schema.sql) on `conn`.
inline void RunSqlFile(db::Connection& conn, const std::filesystem::path& file) {
  for (const std::string& sql : db::SplitSqlScript(ReadFile(kSourceDir / file))) {
    auto ok = conn.Command(sql);
    ASSERT_TRUE(ok.has_value()) << file << ": " << sql << ": " << ok.error().message;
  }
}

}  // namespace artshow::test
