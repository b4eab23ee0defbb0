/*
 * Builds the text of a metrics scrape by appending to one string, and keeps a latency histogram
 * whose atomics can be added to while it is written out. Family must come before the samples of
 * its name, since nothing here checks or reorders the output; Gauge and Counter take both steps
 * for a single value without labels. Histogram::Write adds samples alone, so its caller declares
 * the family first and may then write several histograms under it with different labels.
 */
#include "common/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace artshow::metrics {
namespace {

// Prometheus reads Go's float syntax: "+Inf", "NaN", or a decimal number.
std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back to the same double takes at most 24 characters, such as
  // -2.2250738585072014e-308, so the buffer holds it.
  char buffer[32];
  // %g-like: 0.0005 rather than 5e-04, as the bucket bounds are usually read.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return ec == std::errc() ? std::string(buffer, end) : "NaN";
}

double Seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

std::uint64_t Nanoseconds(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration counts as 0; cast to unsigned it would add a huge number to the sum.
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
  text_ += FormatNumber(value);
  text_ += '\n';
}

// Prints every digit of the integer, where a double would start to lose the last ones past 2^53.
void Exposition::Sample(std::string_view name, const std::string& labels, std::uint64_t value) {
  text_ += name;
  text_ += labels;
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, "", value);
}

void Exposition::Counter(std::string_view name, std::string_view help, double value) {
  Family(name, "counter", help);
  Sample(name, "", value);
}

void Exposition::Counter(std::string_view name, std::string_view help, std::uint64_t value) {
  Family(name, "counter", help);
  Sample(name, "", value);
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

// Reopens base by dropping its closing brace: {a="x"} with le 0.1 becomes {a="x",le="0.1"}. A base
// that is not empty must therefore end in its brace and hold a label already, as a comma goes
// before the first new one.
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

// Adds to one bucket only, the first whose bound is not exceeded: 3 ms is above 0.0025 and within
// 0.005, so the fourth gets it. Beyond 10 s no bucket matches, and the call shows only in the sum
// and the count.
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
    // A call may have reached its bucket but not yet the count read above. The cap keeps the
    // buckets from exceeding +Inf: with 8 in the buckets and a count of 7, 7 is written.
    out.Sample(bucket, Exposition::RenderLabels(labels, {{"le", FormatNumber(kLatencyBuckets[i])}}),
               std::min(cumulative, count));
  }
  out.Sample(bucket, Exposition::RenderLabels(labels, {{"le", "+Inf"}}), count);
  out.Sample(std::string(name) + "_sum", labels, Seconds(sum_ns_.load(std::memory_order_relaxed)));
  out.Sample(std::string(name) + "_count", labels, count);
}

}  // namespace artshow::metrics
