#include "host/connection_limit.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "host/framework_config.h"

namespace artshow::host {
namespace {

// Descriptors the process needs besides clients and the database pool:
// gRPC's pollers and wake-ups, ZooKeeper, the log, TLS files, the listeners,
// and some room.
constexpr std::uint64_t kOwnDescriptors = 256;
// The metrics listener's share: scrapes are few and short.
constexpr std::size_t kMetricsConnections = 64;
// How often a listener at its limit looks for handed-off sockets that have
// been closed meanwhile.
constexpr std::chrono::milliseconds kSweepInterval{100};

// The inode of the socket `fd` holds; 0 when `fd` is not open.
ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

}  // namespace

ConnectionLimit::Lease& ConnectionLimit::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Drop();
    limit_ = std::move(other.limit_);
  }
  return *this;
}

void ConnectionLimit::Lease::Drop() {
  if (limit_) limit_->leased_.fetch_sub(1, std::memory_order_relaxed);
  limit_.reset();
}

std::optional<ConnectionLimit::Lease> ConnectionLimit::Admit() {
  std::lock_guard lock(mu_);
  const auto held = [&] { return leased_.load(std::memory_order_relaxed) + handed_off_.size(); };
  if (held() >= max_ && std::chrono::steady_clock::now() - swept_at_ >= kSweepInterval) SweepLocked();
  if (held() >= max_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  leased_.fetch_add(1, std::memory_order_relaxed);
  return Lease(shared_from_this());
}

void ConnectionLimit::HandOff(Lease lease, int fd) {
  const ino_t inode = InodeOf(fd);
  if (inode == 0) return;  // already gone
  std::lock_guard lock(mu_);
  handed_off_.push_back({fd, inode});
  lease.Drop();
}

std::size_t ConnectionLimit::Open() {
  std::lock_guard lock(mu_);
  SweepLocked();
  return leased_.load(std::memory_order_relaxed) + handed_off_.size();
}

void ConnectionLimit::SweepLocked() {
  // A closed socket's descriptor may have been reused since, but never for
  // the same inode while this one lives.
  std::erase_if(handed_off_, [](const HandedOff& h) { return InodeOf(h.fd) != h.inode; });
  swept_at_ = std::chrono::steady_clock::now();
}

ConnectionCaps CapsFor(const FrameworkConfig& config, std::uint64_t descriptor_limit) {
  const ProtocolConfig& protocol = config.ExportProtocol();
  const std::uint64_t reserved =
      kOwnDescriptors + static_cast<std::uint64_t>(std::max(0, config.database.pool.max_open)) + 1;  // + the probe
  const std::uint64_t spare = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
  ConnectionCaps caps;
  caps.metrics = config.metrics.max_connections.value_or(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / 8, 1, kMetricsConnections)));
  // With TLS, gRPC's own listener and the HTTP/1.1 TLS port share the rest.
  const std::uint64_t service_listeners = config.tls.Enabled() && protocol.http1_tls_port ? 2 : 1;
  const std::uint64_t left = spare > caps.metrics ? spare - caps.metrics : 0;
  caps.service =
      protocol.max_connections.value_or(static_cast<std::size_t>(std::max<std::uint64_t>(1, left / service_listeners)));
  return caps;
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::pair<std::uint64_t, std::uint64_t> RaiseDescriptorLimit() {
  const std::uint64_t before = DescriptorLimit();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return {before, DescriptorLimit()};
}

void WriteConnectionMetrics(Exposition& out, std::span<const std::shared_ptr<ConnectionLimit>> limits) {
  const auto each = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    out.Family(name, type, help);
    for (const auto& limit : limits) {
      out.Sample(name, Exposition::RenderLabels("", {{"listener", limit->listener()}}), value(*limit));
    }
  };
  each("artshow_connections", "gauge", "Connections a listener holds open.",
       [](ConnectionLimit& l) { return static_cast<double>(l.Open()); });
  each("artshow_connections_limit", "gauge", "Connections a listener holds at most (max-connections).",
       [](ConnectionLimit& l) { return static_cast<double>(l.max()); });
  each("artshow_connections_refused_total", "counter", "Connections closed at accept: the listener was at its limit.",
       [](ConnectionLimit& l) { return l.Refused(); });
}

}  // namespace artshow::host
