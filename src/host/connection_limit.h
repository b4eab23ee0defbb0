#pragma once
// How many connections a listener holds at once. Every connection costs a
// descriptor, and descriptors are shared by the whole process: the database
// pool, the health probe and ZooKeeper need theirs whatever clients do. A
// listener at its limit accepts and closes at once (counted as refused)
// instead of letting the process run out.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/metrics.h"

namespace artshow::host {

struct FrameworkConfig;

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  // `listener` labels the figures ("service", "http1-tls", "metrics").
  ConnectionLimit(std::string listener, std::size_t max) : listener_(std::move(listener)), max_(max) {}

  // One connection, counted until it is dropped.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Drop(); }
    // Ends the count of this connection now.
    void Drop();

   private:
    std::shared_ptr<ConnectionLimit> limit_;
  };

  // A lease for a connection just accepted, or none (and one more refusal
  // counted) when `max` connections are open.
  std::optional<Lease> Admit();

  // Moves `lease` onto socket `fd`, handed to a server (gRPC) that closes it
  // without saying so: it counts for as long as `fd` holds the same socket.
  void HandOff(Lease lease, int fd);

  const std::string& listener() const { return listener_; }
  std::size_t max() const { return max_; }
  std::size_t Open();
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct HandedOff {
    int fd;
    ino_t inode;
  };
  // Forgets the handed-off sockets that have been closed; mu_ is held.
  void SweepLocked();

  const std::string listener_;
  const std::size_t max_;
  std::atomic<std::size_t> leased_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::mutex mu_;
  std::vector<HandedOff> handed_off_;
  std::chrono::steady_clock::time_point swept_at_{};
};

// The connections each kind of listener holds at most.
struct ConnectionCaps {
  std::size_t service = 0;  // the service port, and the HTTP/1.1 TLS port, each
  std::size_t metrics = 0;
};

// The configured caps; where none is set, shares of what `descriptor_limit`
// leaves once the database pool, the health probe and the process's own
// descriptors (gRPC's, ZooKeeper's, logs, TLS files) are provided for.
ConnectionCaps CapsFor(const FrameworkConfig& config, std::uint64_t descriptor_limit);

// The process's descriptor limit (its soft RLIMIT_NOFILE).
std::uint64_t DescriptorLimit();

// Raises the soft descriptor limit to the hard one; returns the limit before
// and after.
std::pair<std::uint64_t, std::uint64_t> RaiseDescriptorLimit();

// artshow_connections{listener}, artshow_connections_limit{listener} and
// artshow_connections_refused_total{listener} of `limits`.
void WriteConnectionMetrics(Exposition& out, std::span<const std::shared_ptr<ConnectionLimit>> limits);

}  // namespace artshow::host
