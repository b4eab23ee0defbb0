#pragma once
// The Prometheus text exposition (format 0.0.4), and a latency histogram
// counted in atomics, for every layer that keeps figures: nothing on the
// counting path takes a lock; a scrape reads the atomics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace artshow::metrics {

// Writes one exposition: each family once (# HELP, # TYPE), then its
// samples. Label values are escaped as the format asks (\\, \", \n).
class Exposition {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const std::string& labels, double value);
  void Sample(std::string_view name, const std::string& labels, std::uint64_t value);

  // A family of one sample without labels.
  void Gauge(std::string_view name, std::string_view help, double value);
  void Counter(std::string_view name, std::string_view help, double value);
  void Counter(std::string_view name, std::string_view help, std::uint64_t value);

  // `{a="x",b="y"}` from `base` (already rendered, may be empty) and more.
  static std::string RenderLabels(const std::string& base, Labels more);
  static std::string EscapeLabelValue(std::string_view value);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The latency buckets, in seconds: 0.5 ms to 10 s.
inline constexpr std::array<double, 14> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,    0.25,  0.5,    1,     2.5,   5,     10};

// A histogram whose observations are counted in atomics.
class Histogram {
 public:
  void Observe(std::chrono::steady_clock::duration elapsed);
  // `name`_bucket/_sum/_count samples with `labels` (rendered, may be empty).
  void Write(Exposition& out, std::string_view name, const std::string& labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace artshow::metrics
