#pragma once
// Start-up of the database side: settings from "./conf/conf.ini" and the
// connection pool that start-up hands to the provider.
#include <string>

#include "common/error.h"
#include "db/pool.h"

class INIReader;

namespace artshow::db {

// The values of section "mysql", blanks trimmed; a missing key is empty.
struct Settings {
  std::string DbHost;
  std::string DbPort;
  std::string DbUser;
  std::string DbPassWord;
  std::string DbName;
  // A file whose content (trailing blanks and newlines trimmed) is the
  // password, in place of DbPassWord.
  std::string DbPassWordFile;
  // TLS to the database: the mode in MySQL's terms (empty: DISABLED), the
  // CA's certificate, and the client's certificate and key.
  std::string DbSslMode;
  std::string DbSslCa;
  std::string DbSslCert;
  std::string DbSslKey;
  // Further servers of the same data (nodes of a Galera cluster), tried in
  // order after DbHost:DbPort when it does not accept a connection:
  // "host:port, host:port". Empty: DbHost:DbPort only.
  std::string DbFailoverHosts;
  // wsrep_sync_wait of every session on a Galera cluster, 0 to 15: 1 makes
  // each read wait until its node has applied every write committed in the
  // cluster before it, so that a caller reads its own writes whichever
  // replica of the service it calls next. Empty: the server's setting.
  std::string DbWsrepSyncWait;
};

// The value of DbWsrepSyncWait: none when empty.
Result<std::optional<int>> ParseWsrepSyncWait(std::string_view text);

Settings LoadMysqlData(const INIReader& ini);

// `settings` with the password read from DbPassWordFile when that is set;
// warns on standard error when `settings_path` holds a password, or the
// password file is, readable by other users. Fails when both DbPassWord and
// DbPassWordFile are set or the file cannot be read.
Result<Settings> ResolvePassword(Settings settings, const std::string& settings_path);

// The connection parameters of `settings`; an unknown DbSslMode reads as
// DISABLED here (CheckTls refuses it).
ConnectParams ToConnectParams(const Settings& settings);

// Refuses TLS settings that cannot work: an unknown DbSslMode, a verifying
// mode without DbSslCa, a certificate without its key, a file that cannot be
// read.
Status CheckTls(const Settings& settings);

enum class InitFailure { kSettingsUnreadable, kDatabase };

struct InitError {
  InitFailure kind;
  std::string reason;
};

// Loads the settings file and opens the connection pool, writing the
// start-up lines the operators know to standard output ("服务器错误 ..." when
// the file cannot be loaded, "failed to initialize database, got error ..."
// when the connection cannot be opened). The caller ends the process on
// failure.
std::expected<std::unique_ptr<Pool>, InitError> Init(const std::string& path, RunMode mode, PoolLimits limits = {});

// Opens the connection pool with its limits and checks it with
// "SELECT VERSION()" and a ping.
Result<std::unique_ptr<Pool>> Database(const ConnectParams& params, RunMode mode, PoolLimits limits = {});

}  // namespace artshow::db
