// TLS to the database, against the test MariaDB, which scripts/test starts
// with a certificate of its own CA for db.artshow.test (not the address the
// tests connect to): which mode connects, encrypted or not, and which is
// refused, with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/init.h"
#include "support/db.h"

namespace artshow {
namespace {

std::string TlsDir() {
  const char* dir = std::getenv("ARTSHOW_TEST_DB_TLS_DIR");
  return dir == nullptr ? "" : dir;
}

db::Settings WithTls(const std::string& mode, const std::string& ca = "") {
  db::Settings settings = test::TestSettings();
  settings.DbSslMode = mode;
  settings.DbSslCa = ca;
  return settings;
}

// The cipher of a fresh session opened with `settings` ("" in plaintext),
// or why it could not be opened.
Result<std::string> CipherOf(const db::Settings& settings) {
  auto conn = db::Connection::Open(db::ToConnectParams(settings));
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
  if (!rows) return std::unexpected(rows.error());
  return rows->Empty() ? std::string() : rows->At(0, 1).value_or("");
}

class DbTls : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (TlsDir().empty()) GTEST_SKIP() << "the test database was started without TLS (scripts/test starts it with)";
  }
  std::string Ca() const { return TlsDir() + "/ca.pem"; }
  // A certificate that signed nothing: a CA that does not vouch for the server.
  std::string WrongCa() const { return TlsDir() + "/server.pem"; }
  static void Exec(const std::string& sql) {
    auto done = test::SharedTestPool().Exec(sql, {});
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
};

TEST_F(DbTls, EachModeConnectsOrIsRefusedAsItPromises) {
  struct Case {
    const char* name;
    db::Settings settings;
    bool connects;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"DISABLED", WithTls("DISABLED"), true, false},
      {"no mode", WithTls(""), true, false},
      {"REQUIRED", WithTls("REQUIRED"), true, true},
      {"VERIFY_CA, the server's CA", WithTls("VERIFY_CA", Ca()), true, true},
      {"VERIFY_CA, another CA", WithTls("VERIFY_CA", WrongCa()), false, false},
      // The certificate is for db.artshow.test; the tests connect to an address.
      {"VERIFY_IDENTITY, another host name", WithTls("VERIFY_IDENTITY", Ca()), false, false},
  };
  for (const auto& c : cases) {
    auto cipher = CipherOf(c.settings);
    EXPECT_EQ(cipher.has_value(), c.connects) << c.name << ": " << (cipher ? *cipher : cipher.error().message);
    if (cipher) {
      EXPECT_EQ(!cipher->empty(), c.encrypted) << c.name << ": cipher " << *cipher;
    } else {
      EXPECT_NE(cipher.error().message, "") << c.name << ": the refusal says why";
    }
  }
}

TEST_F(DbTls, AServerThatRequiresTlsTakesOnlyEncryptedSessions) {
  Exec("SET GLOBAL require_secure_transport = ON");
  auto plain = CipherOf(WithTls("DISABLED"));
  auto required = CipherOf(WithTls("REQUIRED"));
  auto preferred = CipherOf(WithTls("PREFERRED"));
  Exec("SET GLOBAL require_secure_transport = OFF");
  EXPECT_FALSE(plain.has_value()) << "a plaintext session was let in";
  ASSERT_TRUE(required.has_value()) << required.error().message;
  EXPECT_NE(*required, "");
  ASSERT_TRUE(preferred.has_value()) << preferred.error().message;
  EXPECT_NE(*preferred, "");
}

TEST(DbTlsSettings, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    db::Settings settings;
    std::string message;
  };
  db::Settings half = WithTls("REQUIRED");
  half.DbSslCert = "client.pem";
  const std::vector<Case> cases = {
      {"unknown mode", WithTls("ALWAYS"),
       "DbSslMode \"ALWAYS\" is not one of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, VERIFY_IDENTITY"},
      {"verifying without a CA", WithTls("verify_identity"),
       "DbSslMode verify_identity verifies the server's certificate: set DbSslCa to the CA that signed it"},
      {"certificate without key", half, "DbSslCert and DbSslKey go together"},
      {"unreadable CA", WithTls("VERIFY_CA", "no-such-ca.pem"), "read no-such-ca.pem (DbSslCa): cannot open the file"},
  };
  for (const auto& c : cases) {
    auto checked = db::CheckTls(c.settings);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(db::CheckTls(WithTls("")).has_value());
  EXPECT_TRUE(db::CheckTls(WithTls("preferred")).has_value());
}

}  // namespace
}  // namespace artshow
