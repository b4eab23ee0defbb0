#pragma once
// Helpers for store and RPC tests: catching the stores' log records, making
// every statement on a table fail, recording the statement a store runs, and
// reading the index EXPLAIN reports.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "db.h"
#include "db/handle.h"

namespace artshow::test {

// Keeps the records that the stores log while it lives; the logger's own
// sinks are put back afterwards.
class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string payload;
  };

  LogCapture() : logger_(log::Logger()), saved_(logger_->sinks()), sink_(std::make_shared<Sink>()) {
    logger_->sinks() = {sink_};
  }
  ~LogCapture() { logger_->sinks() = saved_; }

  std::vector<Record> Records() { return sink_->Records(); }
  // Each record as "<level>\t<message and fields>", e.g.
  // "error\tArtShow err\t{\"error\": \"...\"}".
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const Record& r : Records()) {
      const auto level = spdlog::level::to_string_view(r.level);
      lines.push_back(std::string(level.data(), level.size()) + "\t" + r.payload);
    }
    return lines;
  }
  void Clear() { sink_->Clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Record> Records() {
      std::lock_guard lock(mutex_);
      return records_;
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      records_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Record> records_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::vector<spdlog::sink_ptr> saved_;
  std::shared_ptr<Sink> sink_;
};

// What log::Error writes for a failure.
inline std::string LogLine(const std::string& message, const Error& e) {
  std::string text;
  for (char c : e.message) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return message + "\t{\"error\": \"" + text + "\"}";
}

inline constexpr const char* kAwaySuffix = "_away";

// Renames a table for its lifetime ("<table>_away"), so that every statement
// on it fails.
class TableAway {
 public:
  explicit TableAway(std::string table) : table_(std::move(table)) {
    auto r = SharedTestPool().Exec("RENAME TABLE `" + table_ + "` TO `" + table_ + kAwaySuffix + "`", {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  ~TableAway() {
    auto r = SharedTestPool().Exec("RENAME TABLE `" + table_ + kAwaySuffix + "` TO `" + table_ + "`", {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  TableAway(const TableAway&) = delete;
  TableAway& operator=(const TableAway&) = delete;

 private:
  std::string table_;
};

// Puts back every table that a run stopped inside a TableAway left renamed.
inline void PutBackTablesAway() {
  for (const char* table : {"art_show", "artwork_price", "show_apply", "show_rel", "sale_address"}) {
    const std::string away = std::string(table) + kAwaySuffix;
    auto found = SharedTestPool().Query(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?", {away});
    ASSERT_TRUE(found.has_value()) << found.error().message;
    if (db::ToInt64(found->At(0, 0)) > 0) {
      auto r = SharedTestPool().Exec("RENAME TABLE `" + away + "` TO `" + table + "`", {});
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }
}

// Passes statements on to another handle and keeps the last one.
class RecordingHandle final : public db::Handle {
 public:
  explicit RecordingHandle(db::Handle& inner) : inner_(inner) {}
  Result<db::ExecResult> Exec(std::string_view sql, const db::Params& params, std::source_location where) override {
    sql_.assign(sql);
    params_ = params;
    return inner_.Exec(sql, params, where);
  }
  Result<db::Rows> Query(std::string_view sql, const db::Params& params, std::source_location where) override {
    sql_.assign(sql);
    params_ = params;
    return inner_.Query(sql, params, where);
  }
  const std::string& Sql() const { return sql_; }
  const db::Params& Params() const { return params_; }

 private:
  db::Handle& inner_;
  std::string sql_;
  db::Params params_;
};

// The index that EXPLAIN reports for the statement.
inline std::string IndexUsed(db::Handle& h, const std::string& sql, const db::Params& params) {
  auto r = h.Query("EXPLAIN " + sql, params);
  if (!r) return "EXPLAIN failed: " + r.error().message;
  for (std::size_t c = 0; c < r->ColumnCount(); ++c) {
    if (r->Columns()[c] == "key" && !r->Empty()) return db::ToText(r->At(0, c));
  }
  return "";
}

// A store call that is expected to fail, and the message it logs.
struct FailingCall {
  const char* message;
  std::function<Status()> run;
};

// The outcome of a store call without its value.
template <class R>
Status StatusOf(const R& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// With `table` renamed away, each call fails with a reason naming the table
// and logs exactly one error record: its message with the failure as field
// `error`.
inline void ExpectEachFailsAndLogsOnce(const std::string& table, std::span<const FailingCall> calls) {
  TableAway away(table);
  LogCapture logs;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.message);
    logs.Clear();
    auto s = c.run();
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message.find(table), std::string::npos) << s.error().message;
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].payload, LogLine(c.message, s.error()));
  }
}

}  // namespace artshow::test
