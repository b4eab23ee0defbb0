#pragma once
// The framework configuration (./conf/dubbo.yaml in a deployment), in the
// Dubbo YAML layout:
//
//   dubbo:
//     application:
//       name: artshow
//     registries:                # optional; none: serve without a registry
//       zk:
//         protocol: zookeeper
//         address: 10.0.0.1:2181,10.0.0.2:2181
//         timeout: 5s            # optional: connection wait at start-up
//         session: 5s            # optional: session timeout, `timeout` by default
//     protocols:
//       triple:
//         name: tri
//         ip: 0.0.0.0            # optional, all interfaces by default
//         port: 20000
//         threads: 8             # optional, workers that run the calls that write
//         worker-idle-timeout: 60s  # optional: a worker without a write this long ends
//         read-stack: 256KiB     # optional: the stack of each read on the read loop
//         read-fibers-kept: 64   # optional: idle read fibers kept for later calls
//         max-server-recv-msg-size: 4MiB  # optional: largest request accepted
//         max-server-send-msg-size: 4MiB  # optional: largest reply sent; a listing
//                                         # whose page would be larger is refused
//         http1-idle-timeout: 60s    # optional: an idle HTTP/1.1 connection is closed
//         http1-write-timeout: 30s   # optional: an HTTP/1.1 reply not taken by then is dropped
//         preface-timeout: 10s       # optional: a connection silent on its protocol is closed
//         tls-handshake-timeout: 10s # optional: a TLS handshake not done by then is dropped
//         max-connections: 16000     # optional: per listener; default: a share of the descriptors
//         max-connection-idle: 5m    # optional: gRPC connections without a call are closed
//         max-connection-age: 30m    # optional: gRPC connections this old are closed,
//         max-connection-age-grace: 1m  #   calls in progress get this long
//         keepalive-time: 1m         # optional: quiet gRPC connections are pinged,
//         keepalive-timeout: 20s     #   and closed without an answer by then
//         keepalive-min-time: 10s    # optional: clients pinging more often are sent away
//     provider:
//       registry-ids: zk         # optional
//       timeout: 10s             # optional: the budget of a call whose caller set no deadline
//       max-timeout: 60s         # optional: the longest budget a caller's deadline may ask for;
//                                # below database.io-timeout
//       services:
//         ArtShowProvider:
//           interface: ArtShow.ArtShow   # optional, this is the default
//           protocol-ids: triple         # optional
//           registry-ids: zk             # optional, those of the provider
//           group: art                   # optional
//           version: 1.0.0               # optional
//     shutdown:                  # optional, these are the defaults
//       timeout: 60s             # the process ends after this whatever happens
//       step-timeout: 3s         # calls in progress get this long to finish
//       consumer-update-wait-time: 3s  # serving on after leaving the registries
//       internal-signal: true    # SIGTERM and SIGINT shut down gracefully
//     limits:                    # optional, these are the defaults
//       max-artworks: 1000       # artworks (and removed artworks) of one package request
//       max-list-ids: 1000       # identifiers or entries of any other list in a request
//       max-statuses: 64         # IsShow values of one listing request
//       transaction-retries: 3   # reruns of a transaction that lost on its locks
//       max-calls: 256           # calls running or waiting; more are refused at once
//       statement-cache: 32      # prepared statements kept per database connection
//     database:                  # optional, these are the defaults
//       max-open: 100            # connections open at most (in use, idle or being opened)
//       max-idle: 20             # idle connections kept beyond a second of idleness
//       conn-lifetime: 30s       # a connection is closed once this old
//       io-timeout: 75s          # the client's read/write timeout, for exchanges no call budget
//                                # covers, and the wait for the answer to a COMMIT once sent
//       probe-interval: 1s       # how often health asks the database for a sign of life
//       probe-timeout: 1s        # how long one probe waits for the answer
//       probe-failures: 3        # failed probes in a row before health says NOT_SERVING
//       batch-keys: 64           # keys one batched point read may hold
//       read-connections: 4      # the read loop's own connections, beyond max-open
//     logger:                    # optional
//       level: info
//       file: logs/artshow.log   # absent or empty: standard error
//
// Sections and keys this program does not use are ignored.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/limits.h"

namespace artshow::host {

// The key under which the provider is bound to its service entry.
inline constexpr std::string_view kProviderKey = "ArtShowProvider";
// The protocol name of Triple, gRPC-compatible on the wire.
inline constexpr std::string_view kTripleProtocol = "tri";
inline constexpr std::size_t kDefaultWorkerThreads = 8;
inline constexpr std::chrono::milliseconds kDefaultRegistryTimeout{5'000};

struct ApplicationConfig {
  std::string name;
};

struct ProtocolConfig {
  std::string id;    // the key under `protocols`
  std::string name;  // "tri"
  std::string ip;    // empty: all interfaces
  int port = 0;      // 0 lets the system choose (tests)
  std::size_t threads = kDefaultWorkerThreads;
  // Workers start as writes need them; one idle this long ends
  // (`worker-idle-timeout`).
  std::chrono::milliseconds worker_idle_timeout{60'000};
  // The read loop that runs the calls that only read (common/read_loop.h):
  // each call's fiber stack (`read-stack`), of which a call touches a few
  // pages, and the fibers kept for later calls (`read-fibers-kept`).
  std::size_t read_stack_bytes = 256 * 1024;
  std::size_t read_fibers_kept = 64;
  std::size_t max_recv_msg_size = kDefaultMaxMessageBytes;  // bytes
  std::size_t max_send_msg_size = kDefaultMaxMessageBytes;  // bytes
  // Server reflection (`reflection`); off, only the service and health.
  bool reflection = true;
  // Triple's HTTP/1.1 unary access on the same port as HTTP/2 (`http1`);
  // off, gRPC listens on the port by itself.
  bool http1 = true;
  // An HTTP/1.1 connection idle this long is closed (`http1-idle-timeout`).
  std::chrono::milliseconds http1_idle_timeout{60'000};
  // An HTTP/1.1 reply the client does not take within this is abandoned with
  // its connection (`http1-write-timeout`).
  std::chrono::milliseconds http1_write_timeout{30'000};
  // A new connection that has not shown which protocol it speaks (the first
  // bytes, up to the whole HTTP/2 preface) within this is closed
  // (`preface-timeout`).
  std::chrono::milliseconds preface_timeout{10'000};
  // A TLS handshake that has not ended within this is abandoned with its
  // connection (`tls-handshake-timeout`).
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Connections each listener of the protocol holds at once
  // (`max-connections`); none: a share of the process's descriptors.
  std::optional<std::size_t> max_connections;
  // gRPC's own bounds on HTTP/2 connections: closed after this long without
  // a call (`max-connection-idle`), or this old (`max-connection-age`, calls
  // in progress then get `max-connection-age-grace`); pinged when quiet this
  // long (`keepalive-time`) and closed when the ping is not answered within
  // `keepalive-timeout`; clients may ping at most every `keepalive-min-time`
  // (more often, they are sent away).
  std::chrono::milliseconds max_connection_idle{300'000};
  std::chrono::milliseconds max_connection_age{1'800'000};
  std::chrono::milliseconds max_connection_age_grace{60'000};
  std::chrono::milliseconds keepalive_time{60'000};
  std::chrono::milliseconds keepalive_timeout{20'000};
  std::chrono::milliseconds keepalive_min_time{10'000};
  // With TLS on, the port of Triple's HTTP/1.1 access over TLS
  // (`http1-tls-port`; 0: the system chooses); none when absent. The
  // service port is then gRPC's alone.
  std::optional<int> http1_tls_port;
};

struct RegistryConfig {
  std::string id;  // the key under `registries`
  std::string protocol;
  std::string address;
  std::string timeout;  // as written
  // `timeout` read as a duration: how long start-up waits for a connection.
  std::chrono::milliseconds connect_timeout = kDefaultRegistryTimeout;
  // `session` read as a duration, `timeout` when absent: the session timeout
  // asked of the registry, after which a dead process's entries vanish.
  std::chrono::milliseconds session_timeout = kDefaultRegistryTimeout;
  // Every scalar key of the entry as written, for settings not named above.
  std::map<std::string, std::string> values;
};

struct ServiceConfig {
  std::string key;  // "ArtShowProvider"
  std::string interface_name;
  std::vector<std::string> protocol_ids;  // empty: any Triple protocol
  std::vector<std::string> registry_ids;  // empty: those of the provider
  std::string group;                      // empty: none
  std::string version;                    // empty: none
  // The provider token callers must send as `token` metadata (`token`: a
  // fixed value, or `true` for a random one drawn at start-up); empty: none.
  std::string token;
  bool token_generated = false;  // drawn at start-up, not written in the file
};

// The graceful shutdown on SIGTERM and SIGINT.
struct ShutdownConfig {
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds step_timeout{3'000};
  std::chrono::milliseconds consumer_update_wait{3'000};
  bool internal_signal = true;
};

// Sizes of requests and calls at once (`dubbo.limits`; its
// `transaction-retries` and `statement-cache` are the pool's).
struct LimitsConfig {
  RequestLimits requests;
  std::size_t max_calls = 256;  // calls running or waiting for a worker
};

// The connection pool and the database probe (`dubbo.database`).
struct DatabaseConfig {
  // The pool's limits as the pool takes them; max_reply_bytes is the
  // exported protocol's max-server-send-msg-size.
  PoolLimits pool;
  ProbeSettings probe;
};

// dubbo.metrics: the Prometheus exposition, on a port of its own.
struct MetricsConfig {
  bool enabled = false;
  int port = 22222;
  std::string path = "/metrics";
  // Connections the listener holds at once (`max-connections`); none: 64, or
  // less under a small descriptor limit.
  std::optional<std::size_t> max_connections;
};

// dubbo.tls_config: TLS on the service port, mutual with a CA.
struct TlsConfig {
  std::string cert_file;  // tls-cert-file: the certificate chain, PEM
  std::string key_file;   // tls-key-file: its private key, PEM
  std::string ca_file;    // ca-cert-file: clients must present a certificate it signed
  // reload-interval: how often the files are looked at for new contents.
  std::chrono::seconds reload_interval{10};

  bool Enabled() const { return !cert_file.empty(); }
};

struct LoggerConfig {
  std::string level;  // spdlog level name; empty: the library default
  std::string file;   // empty: standard error
};

struct FrameworkConfig {
  std::string path;  // where it was loaded from, for messages
  ApplicationConfig application;
  std::map<std::string, ProtocolConfig> protocols;   // by id
  std::map<std::string, RegistryConfig> registries;  // by id
  std::vector<std::string> provider_registry_ids;
  // `dubbo.provider.timeout`: the budget of a call without a deadline.
  std::chrono::milliseconds provider_timeout{10'000};
  // `dubbo.provider.max-timeout`: the longest budget a call gets, whatever
  // deadline its caller asks for; below database.pool.io_timeout.
  std::chrono::milliseconds provider_max_timeout{60'000};
  // `dubbo.provider.credential-metadata`: metadata keys, beyond
  // authorization, token and cookie, that carry credentials and are never
  // echoed back or logged (lower case).
  std::vector<std::string> credential_metadata;
  ServiceConfig service;        // the ArtShowProvider entry
  std::string export_protocol;  // id of the Triple protocol the service is exported on
  LoggerConfig logger;
  ShutdownConfig shutdown;
  LimitsConfig limits;
  DatabaseConfig database;
  MetricsConfig metrics;
  TlsConfig tls;

  const ProtocolConfig& ExportProtocol() const { return protocols.at(export_protocol); }
};

// Reads and checks the file. Fails with a reason naming the file when it
// cannot be read or parsed, has no Triple protocol, no ArtShowProvider
// service entry, or names an interface other than ArtShow.ArtShow.
Result<FrameworkConfig> LoadFrameworkConfig(const std::string& path);

// A duration as Go writes it: decimal numbers with units ns, us, ms, s, m, h,
// possibly several ("1m30s", "1.5s", "500ms"), or a bare "0". Negative or
// unit-less values fail. Truncated to whole milliseconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// A size in bytes: a whole number, optionally followed by B, KB/KiB, MB/MiB or
// GB/GiB (case ignored; the decimal and binary units both count 1024).
Result<std::size_t> ParseByteSize(std::string_view text);

// The same from YAML text; `origin` names it in failure reasons.
Result<FrameworkConfig> ParseFrameworkConfig(std::string_view yaml, std::string_view origin);

}  // namespace artshow::host
