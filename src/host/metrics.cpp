/*
 * Keeps call counters per method and turns them into exposition text. The constructor renders each
 * method's labels once; the call path then only updates the figures at a method's index, and a
 * scrape writes them family by family before it runs the registered collectors under a mutex. An
 * admitted call must go through Started and then exactly one of Succeeded or Failed, or the
 * in-progress gauge drifts. The process figures are read afresh from /proc by a function that fits
 * the collector signature.
 */
#include "host/metrics.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/connection_limit.h"

namespace artshow::host {
namespace {

// Indexed by FailureKind, so the order must follow the enum. A kind added there without a name
// here would still compile and be written with an empty one.
constexpr std::array<std::string_view, static_cast<std::size_t>(FailureKind::kCount)> kFailureKinds = {
    "business", "invalid_argument", "refused", "deadline", "database", "unauthenticated"};

}  // namespace

// The vector gets its final size here because PerMethod holds atomics and cannot be moved. For
// application a, interface b and method m, without group or version, the labels become
// {application="a",interface="b",method="m"}.
Metrics::Metrics(MethodLabels labels, const std::vector<std::string_view>& methods) : methods_(methods.size()) {
  for (std::size_t i = 0; i < methods.size(); ++i) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"application", labels.application}, {"interface", labels.interface_name}, {"method", methods[i]}};
    if (!labels.group.empty()) pairs.emplace_back("group", labels.group);
    if (!labels.version.empty()) pairs.emplace_back("version", labels.version);
    std::string rendered = "{";
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      if (p > 0) rendered += ',';
      rendered += pairs[p].first;
      rendered += "=\"";
      rendered += Exposition::EscapeLabelValue(pairs[p].second);
      rendered += '"';
    }
    rendered += '}';
    methods_[i].labels = std::move(rendered);
  }
}

void Metrics::Started(std::size_t method) {
  PerMethod& m = methods_[method];
  m.requests.fetch_add(1, std::memory_order_relaxed);
  m.processing.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::Succeeded(std::size_t method, std::chrono::steady_clock::duration elapsed) {
  PerMethod& m = methods_[method];
  m.succeeded.fetch_add(1, std::memory_order_relaxed);
  m.processing.fetch_sub(1, std::memory_order_relaxed);
  m.latency.Observe(elapsed);
}

void Metrics::Failed(std::size_t method, FailureKind kind, std::chrono::steady_clock::duration elapsed) {
  PerMethod& m = methods_[method];
  m.failed[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  m.processing.fetch_sub(1, std::memory_order_relaxed);
  m.latency.Observe(elapsed);
}

// Counts as both a request and a failure, but leaves processing and latency alone: Started never
// ran for this call, so there is nothing to subtract.
void Metrics::Refused(std::size_t method) {
  PerMethod& m = methods_[method];
  m.requests.fetch_add(1, std::memory_order_relaxed);
  m.failed[static_cast<std::size_t>(FailureKind::kRefused)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::AddCollector(std::function<void(Exposition&)> collector) {
  std::lock_guard lock(collectors_mu_);
  collectors_.push_back(std::move(collector));
}

std::string Metrics::Scrape() const {
  Exposition out;
  out.Family("dubbo_provider_requests_total", "counter", "Calls received, refused ones included.");
  // The families are read one after another while calls go on, so they form no single snapshot: a
  // call that starts and succeeds between two loops shows among the successes but not yet among
  // the requests.
  for (const PerMethod& m : methods_) {
    out.Sample("dubbo_provider_requests_total", m.labels, m.requests.load(std::memory_order_relaxed));
  }
  out.Family("dubbo_provider_requests_succeed_total", "counter", "Calls that ended with OK.");
  for (const PerMethod& m : methods_) {
    out.Sample("dubbo_provider_requests_succeed_total", m.labels, m.succeeded.load(std::memory_order_relaxed));
  }
  out.Family("dubbo_provider_requests_failed_total", "counter", "Calls that failed, by kind of failure.");
  for (const PerMethod& m : methods_) {
    for (std::size_t k = 0; k < kFailureKinds.size(); ++k) {
      out.Sample("dubbo_provider_requests_failed_total", Exposition::RenderLabels(m.labels, {{"kind", kFailureKinds[k]}}),
                 m.failed[k].load(std::memory_order_relaxed));
    }
  }
  out.Family("dubbo_provider_requests_processing", "gauge", "Calls admitted and not yet ended.");
  for (const PerMethod& m : methods_) {
    out.Sample("dubbo_provider_requests_processing", m.labels,
               static_cast<double>(m.processing.load(std::memory_order_relaxed)));
  }
  out.Family("dubbo_provider_rt_seconds", "histogram", "Time from admission to the end of a call, in seconds.");
  for (const PerMethod& m : methods_) m.latency.Write(out, "dubbo_provider_rt_seconds", m.labels);

  // Held while the collectors run, so a collector must not call AddCollector or Scrape on this
  // object: the mutex is not recursive.
  std::lock_guard lock(collectors_mu_);
  for (const auto& collector : collectors_) collector(out);
  return out.Text();
}

namespace {

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses, hence the last ')').
std::vector<std::string> ProcStatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  // An unreadable file leaves the line empty, and the empty result makes WriteProcessMetrics write
  // nothing.
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double ToDouble(const std::string& text) {
  double value = 0;
  // On text that is no number, from_chars leaves `value` untouched, so the result is 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double value = 0;
      in >> value;
      return value;
    }
    // Only the first word of a line is a key; the numbers after it are skipped unread.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  // Field numbers of proc(5), counted from 3 (state) as fields[0].
  const std::vector<std::string> f = ProcStatFields();
  // The highest index used below is 21, hence 22 fields. Index n is proc field n + 3, so f[11] is
  // field 14.
  if (f.size() < 22) return;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double cpu = (ToDouble(f[11]) + ToDouble(f[12])) / ticks;  // utime + stime
  const double threads = ToDouble(f[17]);
  // The start field counts ticks since boot: with a boot time of 1000 and 250 ticks at 100 per
  // second, the result is 1002.5.
  const double start = BootTimeSeconds() + ToDouble(f[19]) / ticks;
  const double rss = ToDouble(f[21]) * page;
  std::size_t fds = 0;
  std::error_code ec;
  // The error_code overloads keep a failure from throwing; it ends the loop with the count reached
  // so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }

  out.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu);
  out.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", rss);
  out.Gauge("process_threads", "Number of OS threads in the process.", threads);
  out.Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(fds));
  out.Gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(DescriptorLimit()));
  out.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", start);
}

}  // namespace artshow::host
