#pragma once
// Test access to the MariaDB instance that scripts/test starts: settings come
// from ARTSHOW_TEST_DB_* in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "db/init.h"
#include "db/pool.h"

namespace artshow::test {

inline std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

inline db::Settings TestSettings() {
  db::Settings settings;
  settings.DbHost = Env("ARTSHOW_TEST_DB_HOST", "127.0.0.1");
  settings.DbPort = Env("ARTSHOW_TEST_DB_PORT", "3317");
  settings.DbUser = Env("ARTSHOW_TEST_DB_USER", "artshow_test");
  settings.DbPassWord = Env("ARTSHOW_TEST_DB_PASSWORD");
  settings.DbName = Env("ARTSHOW_TEST_DB_NAME", "artshow_test");
  return settings;
}

// conf/conf.ini for `s`, as artshow-server and artshow-admin read it.
inline std::string IniFor(const db::Settings& s) {
  return "[mysql]\nDbHost = " + s.DbHost + "\nDbPort = " + s.DbPort + "\nDbUser = " + s.DbUser +
         "\nDbPassWord = " + s.DbPassWord + "\nDbName = " + s.DbName + "\n";
}

// A statement log that keeps what it is given, for tests to read.
struct CapturedLog {
  std::ostringstream out;
  db::StatementLog log{db::RunMode::kTest, out};
};

inline std::unique_ptr<db::Pool> NewTestPool(db::StatementLog& log, PoolLimits limits = {}) {
  return std::make_unique<db::Pool>(db::ToConnectParams(TestSettings()), limits, log);
}

// Changes a global variable of the test server while it lives and then puts
// back the value it had, on a connection of its own. That connection keeps
// no prepared statements, and the value is put back by a plain command, so
// this works even while the server has no prepared statements left to give.
// (scripts/test lets the test user change globals.) `name` is a constant of
// the test, never a value.
class ServerGlobal {
 public:
  explicit ServerGlobal(std::string name) : name_(std::move(name)) {
    auto conn = db::Connection::Open(db::ToConnectParams(TestSettings()), {.statement_cache = 0});
    if (!conn) {
      ADD_FAILURE() << conn.error().message;
      return;
    }
    admin_ = std::move(*conn);
    if (auto saved = admin_->Command("SET @artshow_saved = @@GLOBAL." + name_); !saved) {
      ADD_FAILURE() << saved.error().message;
      admin_.reset();
    }
  }
  ~ServerGlobal() {
    if (!admin_) return;
    auto restored = admin_->Command("SET GLOBAL " + name_ + " = @artshow_saved");
    EXPECT_TRUE(restored.has_value()) << restored.error().message;
  }
  ServerGlobal(const ServerGlobal&) = delete;
  ServerGlobal& operator=(const ServerGlobal&) = delete;

  void Set(const db::Value& value) {
    ASSERT_TRUE(admin_);
    auto r = admin_->Exec("SET GLOBAL " + name_ + " = ?", {value});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  db::Connection& Admin() { return *admin_; }

 private:
  std::string name_;
  std::unique_ptr<db::Connection> admin_;
};

// The one pool on the test database that the tests and their providers
// share, opened on first use, as start-up opens the server's.
inline db::Pool& SharedTestPool() {
  static std::ostringstream sink;
  static db::StatementLog log(db::RunMode::kTest, sink);
  static const std::unique_ptr<db::Pool> pool = NewTestPool(log);
  return *pool;
}

// Empties the five tables.
inline void TruncateAll(db::Handle& h) {
  for (const char* table : {"art_show", "artwork_price", "show_apply", "show_rel", "sale_address"}) {
    auto r = h.Exec(std::string("DELETE FROM ") + table, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
}

// Fixture for tests on the shared connection with empty tables.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { TruncateAll(SharedTestPool()); }
  db::Pool& pool() { return SharedTestPool(); }
};

}  // namespace artshow::test
