#pragma once
// Limits that several layers share and must agree on.
#include <chrono>
#include <cstddef>

namespace artshow {

// The largest message a call takes or answers with unless configured
// otherwise (dubbo.protocols.<id>.max-*-msg-size): gRPC's own default. The
// database reads and the HTTP/1.1 access hold to the same bound.
inline constexpr std::size_t kDefaultMaxMessageBytes = 4 * 1024 * 1024;

// How large a request may be (`dubbo.limits`): the provider refuses a
// larger one before any database work.
struct RequestLimits {
  std::size_t max_artworks = 1000;  // Artwork and DelArtwork entries of one package request
  std::size_t max_list_ids = 1000;  // identifiers or entries of any other list
  std::size_t max_statuses = 64;    // IsShow values of one listing request
};

// The database connection pool's limits (`dubbo.database`, with
// `dubbo.limits.statement-cache` and `transaction-retries`; the largest reply
// is the exported protocol's). The framework configuration reads them and
// the pool holds to them.
struct PoolLimits {
  int max_open = 100;
  int max_idle = 20;
  std::chrono::milliseconds lifetime{30'000};
  // Idle connections above max_idle are closed only after sitting idle this
  // long, so a steady load does not close and reopen them many times a second.
  std::chrono::milliseconds idle_grace{1'000};
  int tx_reserve = 4;
  // Prepared statements each connection keeps for reuse. All clients of a
  // server share its max_prepared_stmt_count, so Verify lowers this until
  // max_open connections hold at most a quarter of it. 0: none are kept,
  // each statement is prepared, executed and closed.
  int statement_cache = 32;
  // The largest reply the service sends. A query stops reading once its
  // cells can no longer fit in one, and fails with kResourceExhausted.
  std::size_t max_reply_bytes = kDefaultMaxMessageBytes;
  // How many more times a transaction that lost on its locks (a deadlock
  // victim, a lock wait that timed out) is run again, budget permitting.
  int transaction_retries = 3;
  // Keys one batched point read may hold (db/batcher.h).
  std::size_t batch_keys = 64;
  // Connections of the read loop's own (common/read_loop.h), beyond
  // max_open: its calls wait for one on their fibers, never on a thread.
  int read_connections = 4;
  // The client's read and write timeouts: the bound on a server that stops
  // answering for whatever no call's budget covers (start-up checks), and
  // the wait for the answer to a COMMIT once sent. Above the longest call
  // budget, so that a call's deadline, not this, ends its statements.
  std::chrono::seconds io_timeout{75};
};

// How health watches the database (`dubbo.database.probe-*`): a probe every
// `interval`, each waiting `timeout` for its answer.
struct ProbeSettings {
  std::chrono::milliseconds interval{1'000};
  std::chrono::milliseconds timeout{1'000};
  int failures = 3;  // probes in a row that fail before the database counts as gone
};

}  // namespace artshow
