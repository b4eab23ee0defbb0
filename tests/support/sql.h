#pragma once
// Plain-SQL helpers for RPC tests, independent of the stores under test:
// writing and reading rows, injecting a failing status write, and
// capturing what the server writes to a standard stream.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "dao/uuid.h"
#include "db.h"
#include "store.h"

namespace artshow::test::sql {

inline void Exec(const std::string& sql, const db::Params& params = {}) {
  auto r = SharedTestPool().Exec(sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

// Every row as text cells (NULL as "").
inline std::vector<std::vector<std::string>> Select(const std::string& sql, const db::Params& params = {}) {
  std::vector<std::vector<std::string>> out;
  auto r = SharedTestPool().Query(sql, params);
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().message;
    return out;
  }
  for (std::size_t row = 0; row < r->RowCount(); ++row) {
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < r->ColumnCount(); ++c) cells.push_back(db::ToText(r->At(row, c)));
    out.push_back(std::move(cells));
  }
  return out;
}

inline std::string SelectOne(const std::string& sql, const db::Params& params = {}) {
  auto rows = Select(sql, params);
  return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
}

inline std::string NewUID() {
  auto uid = dao::NewUUID();
  EXPECT_TRUE(uid.has_value());
  return uid ? *uid : std::string();
}

// Faults injected into the database for the failure paths.

inline constexpr const char* kTrigger = "artshow_test_failing_status";

// Makes every update of art_show that sets is_show to `status` fail, while it lives.
class FailingStatusWrite {
 public:
  explicit FailingStatusWrite(int status) {
    Exec(std::string("CREATE TRIGGER ") + kTrigger + " BEFORE UPDATE ON art_show FOR EACH ROW BEGIN IF NEW.is_show = " +
         std::to_string(status) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF; END");
  }
  ~FailingStatusWrite() { Exec(std::string("DROP TRIGGER IF EXISTS ") + kTrigger); }
  FailingStatusWrite(const FailingStatusWrite&) = delete;
  FailingStatusWrite& operator=(const FailingStatusWrite&) = delete;
};

// Undoes what an aborted earlier run may have left behind.
inline void RemoveLeftoverFaults() {
  Exec(std::string("DROP TRIGGER IF EXISTS ") + kTrigger);
  PutBackTablesAway();
}

// Console capture: a stream's output goes to a buffer while this lives. The
// buffer takes writes from several threads.

class Captured {
 public:
  explicit Captured(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(&buffer_)) {}
  ~Captured() { stream_.rdbuf(saved_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::string Text() {
    std::lock_guard lock(buffer_.mu);
    return buffer_.text;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = Text();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

 private:
  struct LockedBuffer : std::streambuf {
    std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard lock(mu);
      text.push_back(traits_type::to_char_type(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };
  std::ostream& stream_;
  LockedBuffer buffer_;
  std::streambuf* saved_;
};

}  // namespace artshow::test::sql
