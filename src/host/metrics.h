#pragma once
// The provider's metrics in the Prometheus text exposition (format 0.0.4):
// calls per method by outcome, calls in progress and their latency, the
// admission's refusals, and whatever the owners of other figures (the pool,
// health, the process) write when a scrape asks for them.
//
// Counting on the call path takes no lock: every figure of a method is an
// atomic of its own, added to with relaxed order and read when scraped.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace artshow::host {

// Writes one exposition: each family once (# HELP, # TYPE), then its
// samples. Label values are escaped as the format asks (\\, \", \n).
class Exposition {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const std::string& labels, double value);
  void Sample(std::string_view name, const std::string& labels, std::uint64_t value);

  // `{a="x",b="y"}` from `base` (already rendered, may be empty) and more.
  static std::string RenderLabels(const std::string& base, Labels more);
  static std::string EscapeLabelValue(std::string_view value);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Why a call failed, as the failed-calls counter tells them apart.
enum class FailureKind : std::size_t {
  kBusiness,         // the operation's own failure (a fixed text)
  kInvalidArgument,  // the request was refused before any work
  kRefused,          // admission: too many calls
  kDeadline,         // the call's budget ran out
  kDatabase,         // a statement failed on the server
  kCount,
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

struct MethodLabels {
  std::string application;
  std::string interface_name;
  std::string group;    // empty: not written
  std::string version;  // empty: not written
};

class Metrics {
 public:
  // `methods` are the names of the service's methods, in table order.
  Metrics(MethodLabels labels, const std::vector<std::string_view>& methods);

  // The call path: one Started per admitted call, then one Succeeded or
  // Failed; Refused for a call that admission turned away.
  void Started(std::size_t method);
  void Succeeded(std::size_t method, std::chrono::steady_clock::duration elapsed);
  void Failed(std::size_t method, FailureKind kind, std::chrono::steady_clock::duration elapsed);
  void Refused(std::size_t method);

  // Adds a writer of more families, called on every scrape (the pool's
  // figures, health, the process). Set up before serving.
  void AddCollector(std::function<void(Exposition&)> collector);

  // The whole exposition.
  std::string Scrape() const;

 private:
  struct PerMethod {
    std::string labels;  // rendered once
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> succeeded{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(FailureKind::kCount)> failed{};
    std::atomic<std::int64_t> processing{0};
    Histogram latency;
  };

  std::vector<PerMethod> methods_;
  mutable std::mutex collectors_mu_;  // scrapes only
  std::vector<std::function<void(Exposition&)>> collectors_;
};

// The process_* families Prometheus clients write: resident memory, CPU
// seconds, threads, open descriptors and start time, read from /proc.
void WriteProcessMetrics(Exposition& out);

}  // namespace artshow::host
