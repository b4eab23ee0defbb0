// artshow-bench-direct: the database limit of a method. Runs the provider
// operation of the method in this process, without RPC, on the project's own
// database pool (the server's limits), with the same requests as the load
// generator and the same number of calls in flight (one thread each). The
// statements and their values are therefore the ones a served call runs.
//
//   artshow-bench-direct --conf conf/conf.ini --method ShowList
//       [--concurrency 32] [--warmup 2] [--seconds 10] [--packages 10000] [--tag T]
//
// prints one "key=value" result line like artshow-bench-load, with
// stmts_per_call: statements the database server executed per call
// (its Questions counter over a few calls made one at a time), that is the
// round trips of one call, and the CPU microseconds per call of this driver
// (cpu_us_client) and, with --db-pid, of the database server (cpu_us_db).
//
//   artshow-bench-direct --conf conf/conf.ini --growth [--explain] [--repeat 5] [--packages N]
//
// calls each listing a few times, one call at a time, times every statement
// it runs (from the debug statement log) and prints one line per statement:
// its role (page, total or a read of the summary tables), the median time, the rows
// it returned and the rows one execution examines (from ANALYZE, independent
// of the machine's load); with --explain also the query plan.
#include <INIReader.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "controller/art_show_provider.h"
#include "host/console.h"
#include "cpu.h"
#include "db/init.h"
#include "db/pool.h"
#include "histogram.h"
#include "options.h"
#include "workload.h"

namespace artshow::bench {
namespace {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<db::Pool>> OpenPool(const Options& options, db::StatementLog& log) {
  INIReader ini(options.conf);
  if (ini.ParseError() != 0) return Fail("cannot read " + options.conf);
  auto pool = std::make_unique<db::Pool>(db::ToConnectParams(db::LoadMysqlData(ini)), PoolLimits{}, log);
  if (auto ok = pool->Verify(); !ok) return Fail(ok.error());
  return pool;
}

// The server's count of statements executed for clients, without the
// preparing and closing of prepared statements (a connection prepares each
// statement once).
Result<std::int64_t> Questions(db::Pool& pool) {
  auto rows = pool.Query(
      "SELECT SUM(IF(VARIABLE_NAME = 'QUESTIONS', 1, -1) * VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_STMT_PREPARE', 'COM_STMT_CLOSE')",
      {});
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail("no Questions counter");
  return db::ToInt64(rows->At(0, 0));
}

std::string Quoted(std::string text) {
  for (char& c : text) {
    if (c == '"' || c == '\n') c = '\'';
  }
  return "\"" + text + "\"";
}

// --- rate ----------------------------------------------------------------------

struct Worker {
  Histogram latencies;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t unimplemented = 0;
  std::string first_error;
};

int RunRate(const Options& options) {
  const Workload* workload = FindWorkload(options.method);
  if (workload == nullptr) {
    std::cerr << "artshow-bench-direct: unknown method " << options.method << "\n";
    return 2;
  }
  // Failed and slow statements go to standard error, as the server in
  // release mode writes them to its log.
  db::StatementLog log(db::RunMode::kRelease, std::cerr);
  auto pool = OpenPool(options, log);
  if (!pool) {
    std::cerr << "artshow-bench-direct: " << pool.error().message << "\n";
    return 1;
  }
  host::StdConsole console;
  controller::ArtShowProvider provider(**pool, console);
  DataSet data;
  data.packages = options.packages;

  std::atomic<std::uint64_t> next_call{0};
  std::atomic<bool> stop{false};
  const auto measure_start = Clock::now() + std::chrono::milliseconds(static_cast<long>(options.warmup * 1000));
  const auto measure_end = measure_start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));

  std::vector<Worker> workers(static_cast<std::size_t>(options.concurrency));
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&, &w = w] {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t call = next_call.fetch_add(1, std::memory_order_relaxed);
        auto request = workload->make(data, call, options.tag);
        const auto started = Clock::now();
        Status status = CallDirect(provider, workload->rpc, *request);
        const auto now = Clock::now();
        if (!status && w.first_error.empty()) {
          w.first_error = fmt::format("{} {}", static_cast<int>(status.error().code), status.error().message);
        }
        if (now < measure_start || now > measure_end) continue;
        w.latencies.Record(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()));
        if (status) {
          ++w.ok;
        } else if (status.error().code == ErrorCode::kUnimplemented) {
          ++w.unimplemented;
        } else {
          ++w.failed;
        }
      }
    });
  }
  std::this_thread::sleep_until(measure_start);
  const CpuSample cpu_start = CpuSample::Take(0, options.db_pid);
  std::this_thread::sleep_until(measure_end);
  const CpuSample cpu_end = CpuSample::Take(0, options.db_pid);
  stop.store(true);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(measure_end - measure_start).count();

  // Round trips of one call: the server's statement counter over calls made
  // one at a time (the counter's own reading counts once).
  std::string stmts = "-";
  if (auto before = Questions(**pool)) {
    int calls = 0;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (calls < 10 && (calls == 0 || Clock::now() < until)) {
      auto request = workload->make(data, next_call.fetch_add(1), options.tag);
      (void)CallDirect(provider, workload->rpc, *request);
      ++calls;
    }
    if (auto after = Questions(**pool)) {
      stmts = fmt::format("{:.1f}", static_cast<double>(*after - *before - 1) / calls);
    }
  }

  Histogram all;
  std::uint64_t ok = 0, failed = 0, unimplemented = 0;
  std::string first_error;
  for (const auto& w : workers) {
    all.Merge(w.latencies);
    ok += w.ok;
    failed += w.failed;
    unimplemented += w.unimplemented;
    if (first_error.empty()) first_error = w.first_error;
  }
  std::string line = fmt::format(
      "mode=direct method={} concurrency={} calls={} seconds={:.2f} rate={:.1f} p50_ms={:.3f} p99_ms={:.3f} "
      "max_ms={:.3f} ok={} failed={} unimplemented={} stmts_per_call={} cpu_us_client={} cpu_us_db={}",
      options.method, options.concurrency, all.Count(), seconds, static_cast<double>(ok) / seconds,
      all.Quantile(0.50) / 1000, all.Quantile(0.99) / 1000, static_cast<double>(all.Max()) / 1000, ok, failed,
      unimplemented, stmts, PerCall(cpu_start.self, cpu_end.self, all.Count()),
      PerCall(cpu_start.db, cpu_end.db, all.Count()));
  const std::uint64_t issued = next_call.load();
  line += fmt::format(" issued={}", issued);
  if (const std::uint64_t beyond = CallsBeyondDistinct(*workload, data, issued); beyond > 0) {
    line += fmt::format(" beyond_distinct={}", beyond);
  }
  if (!first_error.empty()) line += " error=" + Quoted(first_error);
  std::cout << line << std::endl;
  return 0;
}

// --- growth --------------------------------------------------------------------

struct Statement {
  double ms = 0;
  std::string rows;
  std::string sql;
};

// The statements of the debug log "[1.234ms] [rows:10] SELECT ..." lines.
std::vector<Statement> ParseLog(const std::string& text) {
  std::vector<Statement> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with('[')) continue;
    Statement s;
    char rows[32] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "[%lfms] [rows:%31[^]]] %n", &s.ms, rows, &consumed) < 2 || consumed == 0) continue;
    s.rows = rows;
    s.sql = line.substr(static_cast<std::size_t>(consumed));
    out.push_back(std::move(s));
  }
  return out;
}

// What each statement of a listing call is, numbered in the order the call
// runs them: a read of the summary tables (the counters and unfiltered
// totals), a total (a count over the rows) or a page.
std::vector<std::string> Roles(const std::vector<Statement>& statements) {
  std::vector<std::string> roles;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::string sql = statements[i].sql;
    std::transform(sql.begin(), sql.end(), sql.begin(), [](unsigned char c) { return std::tolower(c); });
    const char* kind = "page";
    if (sql.find("_summary") != std::string::npos) {
      kind = "summary";
    } else if (sql.find("count(") != std::string::npos) {
      kind = "total";
    }
    roles.push_back(fmt::format("{} {}", i + 1, kind));
  }
  return roles;
}

std::string Plan(db::Pool& pool, const std::string& sql) {
  auto rows = pool.Query("EXPLAIN " + sql, {});
  if (!rows) return "explain failed: " + rows.error().message;
  auto column = [&](std::string_view name) -> std::size_t {
    const auto& cols = rows->Columns();
    auto it = std::find(cols.begin(), cols.end(), name);
    return static_cast<std::size_t>(it - cols.begin());
  };
  const std::size_t table = column("table"), type = column("type"), key = column("key"), nrows = column("rows"),
                    extra = column("Extra");
  std::string out;
  for (std::size_t r = 0; r < rows->RowCount(); ++r) {
    auto cell = [&](std::size_t c) { return c < rows->ColumnCount() ? db::ToText(rows->At(r, c)) : std::string(); };
    if (!out.empty()) out += " | ";
    out +=
        fmt::format("{} {} key={} rows={}", cell(table), cell(type), cell(key).empty() ? "-" : cell(key), cell(nrows));
    if (!cell(extra).empty()) out += " (" + cell(extra) + ")";
  }
  return out;
}

// Rows one execution of the statement reads, over all its tables: the sum
// of r_loops x r_rows of every table in ANALYZE FORMAT=JSON. A measure of
// how much of the tables it reads that does not depend on the machine's
// load. -1 when unknown.
long RowsExamined(db::Pool& pool, const std::string& sql) {
  auto rows = pool.Query("ANALYZE FORMAT=JSON " + sql, {});
  if (!rows || rows->Empty()) return -1;
  const std::string json = db::ToText(rows->At(0, 0));
  constexpr std::string_view kLoops = "\"r_loops\":";
  constexpr std::string_view kRows = "\"r_rows\":";
  double loops = 1;
  double total = 0;
  for (std::size_t at = json.find("\"r_"); at != std::string::npos; at = json.find("\"r_", at + 1)) {
    if (json.compare(at, kLoops.size(), kLoops) == 0) {
      loops = std::strtod(json.c_str() + at + kLoops.size(), nullptr);
    } else if (json.compare(at, kRows.size(), kRows) == 0) {
      total += loops * std::strtod(json.c_str() + at + kRows.size(), nullptr);
    }
  }
  return static_cast<long>(total + 0.5);
}

int RunGrowth(const Options& options) {
  std::ostringstream captured;
  db::StatementLog log(db::RunMode::kDebug, captured);
  auto pool = OpenPool(options, log);
  if (!pool) {
    std::cerr << "artshow-bench-direct: " << pool.error().message << "\n";
    return 1;
  }
  host::StdConsole console;
  controller::ArtShowProvider provider(**pool, console);
  DataSet data;
  data.packages = options.packages;

  static constexpr std::string_view kListings[] = {
      "ShowList",           "ShowListWithRel", "ShowListWithRel+isshow", "ShowListWithRel+filters", "ShowListWithApply",
      "ShowListForArtwork", "ApplyList",       "ShowStatisticalInfo",
  };
  for (const std::string_view label : kListings) {
    const Workload* workload = FindWorkload(label);
    // One call first, so every run reads from a warm buffer pool.
    (void)CallDirect(provider, workload->rpc, *workload->make(data, 0, options.tag));
    std::vector<std::vector<Statement>> calls;
    for (int r = 0; r < options.repeat; ++r) {
      captured.str("");
      auto request = workload->make(data, static_cast<std::uint64_t>(r), options.tag);
      if (auto ok = CallDirect(provider, workload->rpc, *request); !ok) {
        std::cerr << "artshow-bench-direct: " << label << " failed: " << ok.error().message << "\n";
      }
      calls.push_back(ParseLog(captured.str()));
    }
    captured.str("");
    const std::vector<Statement>& first = calls.front();
    const std::vector<std::string> roles = Roles(first);
    for (std::size_t i = 0; i < first.size(); ++i) {
      std::vector<double> times;
      for (const auto& call : calls) {
        if (i < call.size()) times.push_back(call[i].ms);
      }
      std::sort(times.begin(), times.end());
      const double median = times[times.size() / 2];
      std::string line = fmt::format("mode=growth packages={} listing={} role={} ms={:.3f} rows={} examined={} sql={}",
                                     options.packages, label, Quoted(roles[i]), median, first[i].rows,
                                     RowsExamined(**pool, first[i].sql), Quoted(first[i].sql));
      if (options.explain) line += " plan=" + Quoted(Plan(**pool, first[i].sql));
      std::cout << line << std::endl;
    }
  }
  return 0;
}

}  // namespace
}  // namespace artshow::bench

int main(int argc, char** argv) {
  auto options = artshow::bench::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "artshow-bench-direct: " << options.error().message << "\n";
    return 2;
  }
  return options->growth ? artshow::bench::RunGrowth(*options) : artshow::bench::RunRate(*options);
}
