#pragma once
// One MariaDB connection with its prepared statements, reused per statement
// text. Not thread-safe: the pool hands it to one user at a time.
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "db/handle.h"

namespace artshow::db {

struct ConnectParams {
  std::string host;
  std::string port;  // text as configured; checked when opening
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const ConnectParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<ExecResult> Exec(std::string_view sql, const Params& params);
  Result<Rows> Query(std::string_view sql, const Params& params);
  // Plain text command without values: BEGIN, COMMIT, ROLLBACK, SELECT VERSION().
  Status Command(std::string_view sql);
  Result<std::string> ServerVersion();
  Status Ping();

  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }
  // A connection whose link to the server failed is closed, not reused.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  explicit Connection(MYSQL* mysql);
  Result<MYSQL_STMT*> Prepare(std::string_view sql);
  Result<MYSQL_STMT*> Execute(std::string_view sql, const Params& params);
  Error StatementError(MYSQL_STMT* stmt);
  Error ConnectionError();
  void DropStatement(std::string_view sql);

  MYSQL* mysql_;
  std::chrono::steady_clock::time_point opened_at_;
  bool broken_ = false;
  std::unordered_map<std::string, MYSQL_STMT*> statements_;
};

}  // namespace artshow::db
