#pragma once
// The one adapter between gRPC and the provider. For every method of
// ArtShow.ArtShow it does what is common to all of them: admission, the hand-
// off to the road that runs it, the call's budget, decoding and checking the payload,
// the provider's operation, encoding the reply, the status and the echoed
// metadata, and one log line for a failed call with its internal cause.
//
// Raw (ByteBuffer) handlers let the host decode and encode the messages
// itself, so that a payload that does not decode fails with INTERNAL and a
// reason, and every failure carries its google.rpc.DebugInfo detail
// (host/failure_status.h). Payload coding is in host/wire.h.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/error.h"
#include "common/limits.h"
#include "common/read_loop.h"
#include "host/metrics.h"
#include "host/service_base.h"
#include "host/worker_pool.h"
#include "pb/artshow.grpc.pb.h"

namespace artshow::host {

// One method of the service.
struct MethodEntry {
  std::string_view name;          // "CreateShow"
  std::string_view request_type;  // full protobuf name, "ArtShow.SaveShowReq"
  std::string_view reply_type;    // full protobuf name, "ArtShow.SaveShowRes"
  // A call that writes runs on a worker; a call that only reads is
  // submitted to the read loop and completed by it (common/read_loop.h).
  bool reads_only;
  // Decodes `payload` into the request type, runs the operation of the same
  // name on `service` and encodes its reply. Never throws: an exception out
  // of the operation becomes an UNKNOWN error describing it.
  Result<std::string> (*invoke)(ArtShowServiceBase& service, const CallContext& context, std::string_view payload);
};

// The 23 methods in the order of the service declaration.
std::span<const MethodEntry> Methods();

// Their names, in the same order (the metrics' method labels).
std::vector<std::string_view> MethodNames();

// The entry of `name`, or nullptr.
const MethodEntry* FindMethod(std::string_view name);

// True for metadata keys that belong to the transport and are never echoed
// back to a caller ("grpc-*", pseudo-headers, "content-type", "user-agent"...).
bool IsReservedMetadataKey(std::string_view key);

struct DispatchLimits {
  // A reply larger than this is not sent: the call fails with
  // RESOURCE_EXHAUSTED and ReplyTooLarge's text instead.
  std::size_t max_reply_bytes = kDefaultMaxMessageBytes;
  // Calls running or waiting for a worker; one more is refused at once with
  // RESOURCE_EXHAUSTED, before any database work.
  std::size_t max_calls = 256;
  // The budget of a call whose caller set no deadline.
  std::chrono::milliseconds default_timeout{10'000};
  // The longest budget a call gets, whatever deadline its caller set.
  std::chrono::milliseconds max_timeout{60'000};
  // The provider token a call must carry as `token` metadata; empty: none.
  std::string token;
  // Metadata keys (lower case) that carry credentials, beyond
  // authorization, token and cookie: never echoed back.
  std::vector<std::string> credential_keys;
};

// True for `authorization`, `token`, `cookie` and the keys of `extra`.
bool IsCredentialKey(std::string_view key, std::span<const std::string> extra);

// `a` == `b`, in a time that depends on their lengths only.
bool SameSecret(std::string_view a, std::string_view b);

// One call as a transport carries it: what the dispatch reads of it and how
// its end goes back. gRPC calls and Triple's HTTP/1.1 calls each have one;
// everything else about a call is the dispatch's, the same for both.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // True once the caller has gone.
  virtual bool Cancelled() = 0;
  // The caller's deadline; time_point::max() when it set none.
  virtual std::chrono::system_clock::time_point CallerDeadline() = 0;
  // Adds the caller's metadata to `call.attachments`.
  virtual void ReadMetadata(CallContext& call) = 0;
  // The request in the method's binary encoding (valid until the call
  // ends), or the status of a payload that cannot be read.
  virtual std::expected<std::string_view, grpc::Status> Payload(const MethodEntry& method) = 0;
  // Ends the call with `reply`, the method's binary encoding of its reply,
  // echoing the metadata left in `call.attachments` (the dispatch has taken
  // out those of the transport and those that carry credentials). Called
  // once.
  virtual void Reply(const MethodEntry& method, std::string reply, const CallContext& call) = 0;
  // Ends the call with a failure; called once, instead of Reply.
  virtual void Fail(const grpc::Status& status) = 0;

  // Set by the dispatch as it ends the call.
  bool ended = false;
};

// What an exchange of gRPC reads of its call, the same for both of gRPC's
// APIs.
class ContextExchange : public Exchange {
 public:
  ContextExchange(grpc::ServerContextBase& context, const grpc::ByteBuffer& request);
  std::chrono::system_clock::time_point CallerDeadline() override;
  void ReadMetadata(CallContext& call) override;
  std::expected<std::string_view, grpc::Status> Payload(const MethodEntry& method) override;

 protected:
  // `reply` as gRPC sends it; the metadata left in `call` goes back with it.
  grpc::ByteBuffer Encoded(std::string reply, const CallContext& call);

 private:
  grpc::ServerContextBase& context_;
  const grpc::ByteBuffer& request_;
  grpc::Slice payload_;
};

// The generated service with every method replaced by a raw handler that runs
// the table entry: on `reads` when it only reads, else on `pool`. Being
// derived from the generated service keeps the method names, so server
// reflection lists ArtShow.ArtShow.
class DispatchService final : public ::ArtShow::ArtShow::Service {
 public:
  // `provider`, `pool`, `reads` and `metrics` must outlive the gRPC server
  // this is registered on. With `reads`, gRPC's calls of the methods that
  // only read are taken in from a completion queue that the read loop's
  // thread serves (host/read_calls.h, through RequestRead); without it every
  // call has a callback handler and runs on a worker.
  DispatchService(ArtShowServiceBase& provider, WorkerPool& pool, ReadLoop* reads, DispatchLimits limits,
                  Metrics& metrics);

  // Asks gRPC for the next call of `method`, a method that only reads, taken
  // in by the completion queue: `tag` comes out of `queue` when one has
  // arrived into `context`, `request` and `responder` (or when the server
  // shuts down first).
  void RequestRead(const MethodEntry& method, grpc::ServerContext& context, grpc::ByteBuffer& request,
                   grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>& responder, grpc::ServerCompletionQueue& queue,
                   void* tag);

  // Runs one call of `method` that another transport carries, exactly as a
  // gRPC call is run: admission, its road, the budget, checks, operation,
  // limits, metrics and log. `exchange` is ended exactly once, possibly
  // before this returns.
  void Run(const MethodEntry& method, std::unique_ptr<Exchange> exchange);

  // Calls admitted and not yet ended (running or waiting for a worker).
  std::size_t Admitted() const { return admitted_.load(std::memory_order_relaxed); }

 private:
  // Runs on a worker: decode, operation, encode, then ends the exchange.
  void Serve(const MethodEntry& method, Exchange& exchange, std::chrono::steady_clock::time_point admitted_at);
  // The steps before and after the operation. Start ends the exchange
  // itself and returns false when the call is not run.
  bool Start(const MethodEntry& method, Exchange& exchange, CallContext& call, std::string_view& payload);
  void Complete(const MethodEntry& method, Result<std::string> outcome, Exchange& exchange, CallContext& call);
  // Refuses a call without the provider's token; false when refused.
  bool Authenticate(const MethodEntry& method, Exchange& exchange, const CallContext& call);
  // Ends an admitted call that failed with `status`, counted under `kind`.
  void End(const MethodEntry& method, std::chrono::steady_clock::time_point admitted_at, FailureKind kind,
           const grpc::Status& status, Exchange& exchange);

  // Admits a call unless max_calls are already admitted; an admitted call
  // is let go by Leave as it ends (End, or Complete's reply).
  bool Admit();
  void Leave();
  // The refusal of a call beyond max_calls.
  grpc::Status Busy() const;
  // Ends a failed call: its status, the log line with its cause, its count.
  void Fail(const MethodEntry& method, const Error& error, const CallContext& call, Exchange& exchange);
  std::size_t IndexOf(const MethodEntry& method) const;

  ArtShowServiceBase& provider_;
  WorkerPool& pool_;
  ReadLoop* reads_;
  const DispatchLimits limits_;
  Metrics& metrics_;
  std::atomic<std::size_t> admitted_{0};
};

}  // namespace artshow::host
