#include "db/init.h"

#include <INIReader.h>

#include <iostream>

namespace artshow::db {
namespace {

std::string Trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string IniErrorReason(const std::string& path, int code) {
  if (code == -1) return "open " + path + ": cannot open the file";
  if (code == -2) return "read " + path + ": out of memory";
  return "parse " + path + ": syntax error on line " + std::to_string(code);
}

}  // namespace

Settings LoadMysqlData(const INIReader& ini) {
  auto get = [&](const char* key) { return Trimmed(ini.Get("mysql", key, "")); };
  return {get("DbHost"), get("DbPort"), get("DbUser"), get("DbPassWord"), get("DbName")};
}

ConnectParams ToConnectParams(const Settings& s) {
  ConnectParams p;
  p.host = s.DbHost;
  p.port = s.DbPort;
  p.user = s.DbUser;
  p.password = s.DbPassWord;
  p.database = s.DbName;
  return p;
}

Result<std::unique_ptr<Pool>> Database(const ConnectParams& params, RunMode mode, PoolLimits limits) {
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
  auto pool = Database(ToConnectParams(LoadMysqlData(ini)), mode, limits);
  if (!pool) {
    std::cout << "failed to initialize database, got error " << pool.error().message << std::endl;
    return std::unexpected(InitError{InitFailure::kDatabase, pool.error().message});
  }
  return std::move(*pool);
}

}  // namespace artshow::db
