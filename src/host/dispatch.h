#pragma once
// Dispatch of ArtShow.ArtShow: one table entry per RPC method, and the gRPC
// service that serves the table with raw (ByteBuffer) handlers.
//
// Raw handlers let the host decode and encode the messages itself, so that a
// payload that does not decode fails with INTERNAL and a reason, and every
// failure carries its google.rpc.DebugInfo detail.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "common/error.h"
#include "host/service_base.h"
#include "host/worker_pool.h"
#include "pb/artshow.grpc.pb.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace artshow::host {

inline constexpr std::string_view kUnmarshalPrefix = "grpc: error unmarshalling request: ";
inline constexpr std::string_view kMarshalPrefix = "grpc: error while marshaling: ";

// One method of the service.
struct MethodEntry {
  std::string_view name;          // "CreateShow"
  std::string_view request_type;  // full protobuf name, "ArtShow.SaveShowReq"
  std::string_view reply_type;    // full protobuf name, "ArtShow.SaveShowRes"
  // Decodes `payload` into the request type, runs the operation of the same
  // name on `service` and encodes its reply. Never throws: an exception out
  // of the operation becomes an UNKNOWN error describing it.
  Result<std::string> (*invoke)(ArtShowServiceBase& service, const CallContext& context, std::string_view payload);
};

// The 23 methods in the order of the service declaration.
std::span<const MethodEntry> Methods();

// The entry of `name`, or nullptr.
const MethodEntry* FindMethod(std::string_view name);

// Decodes a request payload. Fails with INTERNAL and
// "grpc: error unmarshalling request: <reason>".
Status DecodeRequest(std::string_view payload, google::protobuf::Message& request);

// Walks encoded `wire` against `type` and names the first string field whose
// bytes are not valid UTF-8 ("ArtShow.SaveShowReq.ShowName"). Returns "" when
// every string is valid, std::nullopt when `wire` is not well-formed.
std::optional<std::string> FindInvalidUtf8(std::string_view wire, const google::protobuf::Descriptor& type);

// True for metadata keys that belong to the transport and are never echoed
// back to a caller ("grpc-*", pseudo-headers, "content-type", "user-agent"...).
bool IsReservedMetadataKey(std::string_view key);

// The gRPC status of a failed call: the error's code (UNKNOWN unless it
// carries another) and text, with a google.rpc.Status holding one
// google.rpc.DebugInfo whose stack entries are [text] as the details.
grpc::Status FailureStatus(const Error& error);

struct DispatchLimits {
  // A reply larger than this is not sent: the call fails with
  // RESOURCE_EXHAUSTED and ReplyTooLarge's text instead.
  std::size_t max_reply_bytes = 4 * 1024 * 1024;
  // Calls running or waiting for a worker; one more is refused at once with
  // RESOURCE_EXHAUSTED, before any database work.
  std::size_t max_calls = 256;
  // The budget of a call whose caller set no deadline.
  std::chrono::milliseconds default_timeout{10'000};
};

// The generated service with every method replaced by a raw callback handler
// that runs the table entry on `pool`. Being derived from the generated
// service keeps the method names, so server reflection lists ArtShow.ArtShow.
class DispatchService final : public ::ArtShow::ArtShow::Service {
 public:
  // `provider` and `pool` must outlive the gRPC server this is registered on.
  DispatchService(ArtShowServiceBase& provider, WorkerPool& pool, DispatchLimits limits);

 private:
  grpc::ServerUnaryReactor* Handle(const MethodEntry& method, grpc::CallbackServerContext* context,
                                   const grpc::ByteBuffer* request, grpc::ByteBuffer* reply);
  // Runs on a worker: decode, operation, encode, then finishes the reactor.
  void Serve(const MethodEntry& method, grpc::CallbackServerContext* context, const grpc::ByteBuffer& request,
             grpc::ByteBuffer* reply, grpc::ServerUnaryReactor* reactor);
  // The steps before and after the operation. Start
  // finishes the reactor itself and returns false when the call is not run.
  bool Start(grpc::CallbackServerContext* context, const grpc::ByteBuffer& request, grpc::ServerUnaryReactor* reactor,
             CallContext& call, grpc::Slice& payload);
  void Complete(Result<std::string> outcome, grpc::CallbackServerContext* context, const CallContext& call,
                grpc::ByteBuffer* reply, grpc::ServerUnaryReactor* reactor);

  // Admits a call unless max_calls are already admitted; an admitted call
  // is let go by Leave once it has finished.
  bool Admit();
  void Leave();
  // The refusal of a call beyond max_calls.
  grpc::Status Busy() const;

  ArtShowServiceBase& provider_;
  WorkerPool& pool_;
  const DispatchLimits limits_;
  std::atomic<std::size_t> admitted_{0};
};

// Answers every call that no registered service serves with UNIMPLEMENTED,
// "unknown service S" or "unknown method M for service S", and the DebugInfo
// detail that every failure carries.
class UnknownMethodService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
};

}  // namespace artshow::host
