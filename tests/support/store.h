#pragma once
// Helpers for store tests: catching the stores' log records, making every
// statement on a table fail, recording the statement a store runs, and
// reading the index EXPLAIN reports.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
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

// Renames a table for its lifetime, so that every statement on it fails.
class TableAway {
 public:
  TableAway(db::Handle& h, std::string table) : h_(h), table_(std::move(table)) {
    auto r = h_.Exec("RENAME TABLE `" + table_ + "` TO `" + table_ + "_away`", {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  ~TableAway() {
    auto r = h_.Exec("RENAME TABLE `" + table_ + "_away` TO `" + table_ + "`", {});
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }

 private:
  db::Handle& h_;
  std::string table_;
};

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

}  // namespace artshow::test
