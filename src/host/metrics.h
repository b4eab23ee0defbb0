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

#include "common/exposition.h"

namespace artshow::host {

using metrics::Exposition;
using metrics::Histogram;
using metrics::kLatencyBuckets;

// Why a call failed, as the failed-calls counter tells them apart.
enum class FailureKind : std::size_t {
  kBusiness,         // the operation's own failure (a fixed text)
  kInvalidArgument,  // the request was refused before any work
  kRefused,          // admission: too many calls
  kDeadline,         // the call's budget ran out
  kDatabase,         // a statement failed on the server
  kUnauthenticated,  // the provider token was missing or wrong
  kCount,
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
