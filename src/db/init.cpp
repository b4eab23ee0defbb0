/*
 * Builds a verified connection pool from the settings file. Init reads the [mysql] section,
 * settles where the password comes from, checks the TLS, failover and sync-wait settings, and only
 * then converts them to ConnectParams and opens the pool. A failure before the pool is reported as
 * unreadable settings, a later one as a database failure, so the caller can tell them apart.
 */
#include "db/init.h"

#include <INIReader.h>

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

namespace artshow::db {
namespace {

// Text of blanks alone becomes empty, which the checks below treat as not set.
std::string Trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Expects a non-zero code; a positive one is the number of the line that failed to parse.
std::string IniErrorReason(const std::string& path, int code) {
  if (code == -1) return "open " + path + ": cannot open the file";
  if (code == -2) return "read " + path + ": out of memory";
  return "parse " + path + ": syntax error on line " + std::to_string(code);
}

}  // namespace

Settings LoadMysqlData(const INIReader& ini) {
  // A missing key reads as empty text, the same as a key without a value.
  auto get = [&](const char* key) { return Trimmed(ini.Get("mysql", key, "")); };
  Settings settings;
  settings.DbHost = get("DbHost");
  settings.DbPort = get("DbPort");
  settings.DbUser = get("DbUser");
  settings.DbPassWord = get("DbPassWord");
  settings.DbName = get("DbName");
  settings.DbPassWordFile = get("DbPassWordFile");
  settings.DbSslMode = get("DbSslMode");
  settings.DbSslCa = get("DbSslCa");
  settings.DbSslCert = get("DbSslCert");
  settings.DbSslKey = get("DbSslKey");
  settings.DbFailoverHosts = get("DbFailoverHosts");
  settings.DbWsrepSyncWait = get("DbWsrepSyncWait");
  return settings;
}

namespace {

// Warns when `path`, which holds a secret, can be read by other users.
void WarnIfOthersCanRead(const std::string& path, const std::string& what) {
  struct stat st {};
  // Mode 0640 or 0604 warns, 0600 does not. A file that cannot be examined is passed over
  // silently, as this is only a warning and never stops the start.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  std::cerr << "warning: " << path << " holds " << what
            << " and other users can read it; make it readable by its owner only (chmod 600 " << path << ")"
            << std::endl;
}

}  // namespace

// Leaves the password to use in DbPassWord, whichever setting it came from, so later steps look at
// that field alone. The file whose permissions are checked is the one that really holds the
// password: the settings file or the password file.
Result<Settings> ResolvePassword(Settings settings, const std::string& settings_path) {
  if (settings.DbPassWordFile.empty()) {
    if (!settings.DbPassWord.empty()) WarnIfOthersCanRead(settings_path, "the database password (DbPassWord)");
    return settings;
  }
  if (!settings.DbPassWord.empty()) {
    return Fail(settings_path + ": set DbPassWord or DbPassWordFile, not both");
  }
  std::ifstream in(settings.DbPassWordFile, std::ios::binary);
  if (!in) return Fail("read " + settings.DbPassWordFile + " (DbPassWordFile): cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  // Editors often end a file with a newline, which would otherwise become part of the password.
  // Only the end is stripped; blanks at the front stay, unlike in DbPassWord, which is trimmed on
  // both sides.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r' || password.back() == ' ' ||
                               password.back() == '\t')) {
    password.pop_back();
  }
  WarnIfOthersCanRead(settings.DbPassWordFile, "the database password (DbPassWordFile)");
  settings.DbPassWord = std::move(password);
  return settings;
}

// Text that does not parse falls back to the default here without an error, so CheckTls,
// ParseEndpoints and ParseWsrepSyncWait must have accepted the settings first, as Init makes sure.
// Otherwise a misspelt DbSslMode would mean a connection without TLS.
ConnectParams ToConnectParams(const Settings& s) {
  ConnectParams p;
  p.host = s.DbHost;
  p.port = s.DbPort;
  p.user = s.DbUser;
  p.password = s.DbPassWord;
  p.database = s.DbName;
  p.ssl_mode = ParseSslMode(s.DbSslMode).value_or(SslMode::kDisabled);
  p.ssl_ca = s.DbSslCa;
  p.ssl_cert = s.DbSslCert;
  p.ssl_key = s.DbSslKey;
  if (auto failover = ParseEndpoints(s.DbFailoverHosts)) p.failover = std::move(*failover);
  if (auto sync_wait = ParseWsrepSyncWait(s.DbWsrepSyncWait)) p.wsrep_sync_wait = *sync_wait;
  return p;
}

// Two kinds of nothing: an error for bad text, and an empty optional for empty text, which leaves
// the server's own value in force.
Result<std::optional<int>> ParseWsrepSyncWait(std::string_view text) {
  if (text.empty()) return std::optional<int>{};
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters: "7" passes, "7x" and "16"
  // fail.
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 15) {
    return Fail("DbWsrepSyncWait \"" + std::string(text) + "\" is not a number from 0 to 15");
  }
  return std::optional<int>{value};
}

Status CheckTls(const Settings& s) {
  if (!s.DbSslMode.empty() && !ParseSslMode(s.DbSslMode)) {
    return Fail("DbSslMode \"" + s.DbSslMode +
                "\" is not one of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, VERIFY_IDENTITY");
  }
  // Unknown names were refused above, so the default applies to empty text only.
  const SslMode mode = ParseSslMode(s.DbSslMode).value_or(SslMode::kDisabled);
  // Relies on the order of SslMode: the two verifying modes must stay last.
  if (mode >= SslMode::kVerifyCa && s.DbSslCa.empty()) {
    return Fail("DbSslMode " + s.DbSslMode + " verifies the server's certificate: set DbSslCa to the CA that signed it");
  }
  // True when exactly one of the two is set; both or neither is fine.
  if (s.DbSslCert.empty() != s.DbSslKey.empty()) return Fail("DbSslCert and DbSslKey go together");
  for (const auto& [key, file] : {std::pair{"DbSslCa", &s.DbSslCa}, std::pair{"DbSslCert", &s.DbSslCert},
                                  std::pair{"DbSslKey", &s.DbSslKey}}) {
    if (file->empty()) continue;
    // Opening each file now gives an error that names the setting at fault, before any connection
    // is tried.
    if (!std::ifstream(*file)) return Fail("read " + *file + " (" + key + "): cannot open the file");
  }
  return Ok();
}

Result<std::unique_ptr<Pool>> Database(const ConnectParams& params, RunMode mode, PoolLimits limits) {
  // Created by the first call and kept until the process ends; later calls share it, along with
  // the mode of that first call.
  static StatementLog log(mode, std::cout);
  auto pool = std::make_unique<Pool>(params, limits, log);
  if (auto ok = pool->Verify(); !ok) return Fail(ok.error());
  return pool;
}

std::expected<std::unique_ptr<Pool>, InitError> Init(const std::string& path, RunMode mode, PoolLimits limits) {
  INIReader ini(path);
  if (int code = ini.ParseError(); code != 0) {
    std::string reason = IniErrorReason(path, code);
    std::cout << "服务器错误 " << reason << std::endl;
    return std::unexpected(InitError{InitFailure::kSettingsUnreadable, reason});
  }
  auto settings = ResolvePassword(LoadMysqlData(ini), path);
  if (settings) {
    if (auto tls = CheckTls(*settings); !tls) settings = std::unexpected(tls.error());
  }
  // The first failed check replaces the settings with its error, so the later checks are skipped
  // and one message is reported.
  if (settings) {
    if (auto failover = ParseEndpoints(settings->DbFailoverHosts); !failover) {
      settings = std::unexpected(failover.error());
    } else if (auto sync_wait = ParseWsrepSyncWait(settings->DbWsrepSyncWait); !sync_wait) {
      settings = std::unexpected(sync_wait.error());
    }
  }
  if (!settings) {
    std::cout << "服务器错误 " << settings.error().message << std::endl;
    return std::unexpected(InitError{InitFailure::kSettingsUnreadable, settings.error().message});
  }
  auto pool = Database(ToConnectParams(*settings), mode, limits);
  if (!pool) {
    std::cout << "failed to initialize database, got error " << pool.error().message << std::endl;
    return std::unexpected(InitError{InitFailure::kDatabase, pool.error().message});
  }
  return std::move(*pool);
}

}  // namespace artshow::db
