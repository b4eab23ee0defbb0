#pragma once
// The MariaDB client calls behind a connection: how a session starts, how
// values are bound and how rows are read under the reply limit.
#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/handle.h"

namespace artshow::db::binding {

// "invalid database port ..." unless `text` is a TCP port from 1 to 65535.
Result<unsigned int> ParsePort(const std::string& text);

// Client errors after which the connection cannot be used again.
bool LinkLost(unsigned int code);
// The link is lost, or the server is a Galera node that has left its
// cluster's primary component (or is still joining) and refuses statements:
// either way the connection is closed rather than used again.
bool SessionUnusable(unsigned int code);

// The last error of a session or a statement, with the server's number.
Error LastError(MYSQL* mysql);
Error LastError(MYSQL_STMT* stmt);

// Allocates a MYSQL handle with the session settings every connection
// starts with: TCP, the character set, the connect timeout and the read and
// write timeouts given, no LOCAL INFILE, and the strict sql_mode and
// REPEATABLE READ run right after the handshake (a failure of either fails
// the connect). nullptr when out of memory.
MYSQL* NewSession(const ConnectParams& params, unsigned int connect_timeout_s, unsigned int io_timeout_s);

// Waits for what a step of the client's non-blocking API asked for in
// `status` (MYSQL_WAIT_*), at most `limit`, and returns what is ready for
// the next step; 0 once `limit` has passed.
int AwaitSocket(MYSQL* mysql, int status, std::chrono::steady_clock::duration limit);

// The client calls that wait for the server. On a thread they block; on a
// fiber of the read loop they run step by step through the client's
// non-blocking API, the fiber waiting between the steps (every session is
// opened able to, see NewSession). Same results either way.
int StmtPrepare(MYSQL_STMT* stmt, std::string_view sql);
int StmtExecute(MYSQL_STMT* stmt);
int StmtFetch(MYSQL_STMT* stmt);
void StmtFreeResult(MYSQL_STMT* stmt);
void StmtClose(MYSQL_STMT* stmt);
int RealQuery(MYSQL* mysql, std::string_view sql);
MYSQL_RES* StoreResult(MYSQL* mysql);
int NextResult(MYSQL* mysql);
int Ping(MYSQL* mysql);
void Close(MYSQL* mysql);

// Bind buffers must outlive the execution; they live here.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit BoundParams(const Params& params);
};

// Reads the rows of an executed statement as text cells. Rows are taken one
// at a time as they are fetched, and reading stops once the cells can no
// longer fit in a reply of max_reply_bytes.
class RowReader {
 public:
  RowReader(MYSQL_STMT* stmt, std::size_t max_reply_bytes);

  // Binds the result columns of `meta` (which is freed here). False when the
  // binding fails: the statement's error tells why.
  bool Bind(MYSQL_RES* meta);
  // Copies the row just fetched. False once the reply limit is passed.
  bool TakeRow();
  Rows Take() { return Rows(std::move(columns_), std::move(cells_)); }

 private:
  MYSQL_STMT* stmt_;
  std::size_t read_limit_;
  std::size_t read_ = 0;
  std::vector<std::string> columns_;
  std::vector<std::string> buffers_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, errors_;
  std::vector<std::optional<std::string>> cells_;
};

}  // namespace artshow::db::binding
