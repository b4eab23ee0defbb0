#include "host/metrics.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace artshow::host {
namespace {

constexpr std::array<std::string_view, static_cast<std::size_t>(FailureKind::kCount)> kFailureKinds = {
    "business", "invalid_argument", "refused", "deadline", "database"};

// Prometheus reads Go's float syntax: "+Inf", "NaN", or a decimal number.
std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // %g-like: 0.0005 rather than 5e-04, as the bucket bounds are usually read.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

double Seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

std::uint64_t Nanoseconds(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // HELP text escapes only backslash and newline.
  for (char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_ += c;
    }
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, const std::string& labels, double value) {
  text_ += name;
  text_ += labels;
  text_ += ' ';
  text_ += FormatDouble(value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, const std::string& labels, std::uint64_t value) {
  text_ += name;
  text_ += labels;
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

std::string Exposition::EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Exposition::RenderLabels(const std::string& base, Labels more) {
  // base is "{...}" or empty.
  std::string out = base.empty() ? std::string("{") : base.substr(0, base.size() - 1);
  bool first = base.empty();
  for (const auto& [key, value] : more) {
    if (!first) out += ',';
    first = false;
    out += key;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  }
  if (first) return "";  // no label at all
  out += '}';
  return out;
}

void Histogram::Observe(std::chrono::steady_clock::duration elapsed) {
  const std::uint64_t ns = Nanoseconds(elapsed);
  const double seconds = Seconds(ns);
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Write(Exposition& out, std::string_view name, const std::string& labels) const {
  // Read the count first: buckets and sum written after it may run ahead of
  // it by calls in flight, never behind, and +Inf is the count itself.
  const std::uint64_t count = count_.load(std::memory_order_relaxed);
  std::uint64_t cumulative = 0;
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out.Sample(bucket, Exposition::RenderLabels(labels, {{"le", FormatDouble(kLatencyBuckets[i])}}),
               std::min(cumulative, count));
  }
  out.Sample(bucket, Exposition::RenderLabels(labels, {{"le", "+Inf"}}), count);
  out.Sample(std::string(name) + "_sum", labels, Seconds(sum_ns_.load(std::memory_order_relaxed)));
  out.Sample(std::string(name) + "_count", labels, count);
}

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
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double ToDouble(const std::string& text) {
  double value = 0;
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
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  // Field numbers of proc(5), counted from 3 (state) as fields[0].
  const std::vector<std::string> f = ProcStatFields();
  if (f.size() < 22) return;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double cpu = (ToDouble(f[11]) + ToDouble(f[12])) / ticks;  // utime + stime
  const double threads = ToDouble(f[17]);
  const double start = BootTimeSeconds() + ToDouble(f[19]) / ticks;
  const double rss = ToDouble(f[21]) * page;
  std::size_t fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }

  out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out.Sample("process_cpu_seconds_total", "", cpu);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", "", rss);
  out.Family("process_threads", "gauge", "Number of OS threads in the process.");
  out.Sample("process_threads", "", threads);
  out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.Sample("process_open_fds", "", static_cast<double>(fds));
  out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  out.Sample("process_start_time_seconds", "", start);
}

}  // namespace artshow::host
