#include "host/dispatch.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>
#include <spdlog/spdlog.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace artshow::host {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// "std::runtime_error: boom" for an exception of that type and text.
std::string DescribeException(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  return type + ": " + e.what();
}

// A fault raised inside an operation: the call fails with UNKNOWN and a text
// naming the operation and the fault; the process goes on serving.
Error Fault(std::string_view method, const std::string& what) {
  std::string text = "operation " + std::string(method) + " raised " + what;
  spdlog::error("rpc operation raised a fault: method={} error={}", method, what);
  return Error(std::move(text), ErrorCode::kUnknown);
}

Result<std::string> EncodeReply(const Message& reply) {
  std::string wire;
  if (!reply.SerializeToString(&wire)) {
    return Fail(
        Error(std::string(kMarshalPrefix) + "proto: cannot serialize " + reply.GetTypeName(), ErrorCode::kInternal));
  }
  // protobuf only logs a string field with invalid UTF-8 when it encodes it;
  // a caller's decoder would reject the reply, so fail the call here instead.
  if (auto bad = FindInvalidUtf8(wire, *reply.GetDescriptor()); bad && !bad->empty()) {
    return Fail(
        Error(std::string(kMarshalPrefix) + "proto: field " + *bad + " contains invalid UTF-8", ErrorCode::kInternal));
  }
  return wire;
}

template <const char* Name, class Req, class Res,
          Result<Res> (ArtShowServiceBase::*Operation)(const CallContext&, Req&)>
Result<std::string> Invoke(ArtShowServiceBase& service, const CallContext& context, std::string_view payload) {
  try {
    Req request;
    if (Status decoded = DecodeRequest(payload, request); !decoded) return std::unexpected(std::move(decoded.error()));
    Result<Res> reply = (service.*Operation)(context, request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return EncodeReply(*reply);
  } catch (const std::exception& e) {
    return std::unexpected(Fault(Name, DescribeException(e)));
  } catch (...) {
    return std::unexpected(Fault(Name, "an exception of unknown type"));
  }
}

namespace method_name {
#define ARTSHOW_METHOD_NAME(Method, Req, Res) constexpr char Method[] = #Method;
ARTSHOW_METHODS(ARTSHOW_METHOD_NAME)
#undef ARTSHOW_METHOD_NAME
}  // namespace method_name

#define ARTSHOW_METHOD_ENTRY(Method, Req, Res)           \
  MethodEntry{#Method, "ArtShow." #Req, "ArtShow." #Res, \
              &Invoke<method_name::Method, ::ArtShow::Req, ::ArtShow::Res, &ArtShowServiceBase::Method>},
constexpr MethodEntry kMethods[] = {ARTSHOW_METHODS(ARTSHOW_METHOD_ENTRY)};
#undef ARTSHOW_METHOD_ENTRY

grpc::Status MakeFailureStatus(grpc::StatusCode code, const std::string& text) {
  google::rpc::DebugInfo debug;
  debug.add_stack_entries(text);
  google::rpc::Status details;
  details.set_code(static_cast<int>(code));
  details.set_message(text);
  details.add_details()->PackFrom(debug);
  return grpc::Status(code, text, details.SerializeAsString());
}

}  // namespace

std::span<const MethodEntry> Methods() { return kMethods; }

const MethodEntry* FindMethod(std::string_view name) {
  auto it = std::ranges::find(kMethods, name, &MethodEntry::name);
  return it == std::end(kMethods) ? nullptr : &*it;
}

Status DecodeRequest(std::string_view payload, Message& request) {
  static constexpr char kEmpty[1] = {};
  const char* data = payload.empty() ? kEmpty : payload.data();
  if (payload.size() <= static_cast<std::size_t>(INT32_MAX) &&
      request.ParseFromArray(data, static_cast<int>(payload.size()))) {
    return Ok();
  }
  // The C++ decoder gives no reason; find out whether only UTF-8 failed.
  std::string reason = "proto: cannot parse invalid wire-format data";
  if (auto bad = FindInvalidUtf8(payload, *request.GetDescriptor()); bad && !bad->empty()) {
    reason = "proto: field " + *bad + " contains invalid UTF-8";
  }
  return Fail(Error(std::string(kUnmarshalPrefix) + reason, ErrorCode::kInternal));
}

std::optional<std::string> FindInvalidUtf8(std::string_view wire, const Descriptor& type) {
  UnknownFieldSet fields;
  if (wire.size() > static_cast<std::size_t>(INT32_MAX) ||
      !fields.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
    return std::nullopt;
  }
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    const FieldDescriptor* descriptor = type.FindFieldByNumber(field.number());
    if (descriptor == nullptr) continue;  // unknown fields are skipped by the decoder
    const std::string& bytes = field.length_delimited();
    if (descriptor->type() == FieldDescriptor::TYPE_STRING) {
      if (!google::protobuf::internal::IsStructurallyValidUTF8(bytes.data(), static_cast<int>(bytes.size()))) {
        return descriptor->full_name();
      }
    } else if (descriptor->type() == FieldDescriptor::TYPE_MESSAGE) {
      auto nested = FindInvalidUtf8(bytes, *descriptor->message_type());
      if (!nested || !nested->empty()) return nested;
    }
  }
  return std::string();
}

bool IsReservedMetadataKey(std::string_view key) {
  static constexpr std::array<std::string_view, 15> kTransportKeys = {
      "content-type", "content-length", "content-encoding", "accept-encoding",
      "te",           "user-agent",     "authority",        "host",
      "connection",   "keep-alive",     "proxy-connection", "transfer-encoding",
      "upgrade",      "trailer",        "http2-settings",
  };
  if (key.empty() || key.starts_with(':') || key.starts_with("grpc-")) return true;
  return std::ranges::find(kTransportKeys, key) != kTransportKeys.end();
}

grpc::Status FailureStatus(const Error& error) {
  int code = static_cast<int>(error.code);
  // Only real failure codes: an error value never ends a call with OK.
  if (code <= 0 || code > static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
    code = static_cast<int>(grpc::StatusCode::UNKNOWN);
  }
  return MakeFailureStatus(static_cast<grpc::StatusCode>(code), error.message);
}

DispatchService::DispatchService(ArtShowServiceBase& provider, WorkerPool& pool, DispatchLimits limits)
    : provider_(provider), pool_(pool), limits_(limits) {
  // The generated service declares the methods in the same order as the table.
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const MethodEntry& method = kMethods[i];
    MarkMethodRawCallback(
        static_cast<int>(i),
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [this, &method](grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                            grpc::ByteBuffer* reply) { return Handle(method, context, request, reply); }));
  }
}

bool DispatchService::Admit() {
  std::size_t admitted = admitted_.load(std::memory_order_relaxed);
  do {
    if (admitted >= limits_.max_calls) return false;
  } while (!admitted_.compare_exchange_weak(admitted, admitted + 1, std::memory_order_relaxed));
  return true;
}

void DispatchService::Leave() { admitted_.fetch_sub(1, std::memory_order_relaxed); }

grpc::Status DispatchService::Busy() const {
  return MakeFailureStatus(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "server busy: " + std::to_string(limits_.max_calls) +
                               " calls are running or waiting (dubbo.limits.max-calls); try again later");
}

grpc::ServerUnaryReactor* DispatchService::Handle(const MethodEntry& method, grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Under overload a call is refused at once rather than queued without
  // bound behind calls whose callers may long have given up.
  if (!Admit()) {
    reactor->Finish(Busy());
    return reactor;
  }
  // The context, request and reply stay valid until the reactor finishes.
  auto work = [this, &method, context, request, reply, reactor] {
    try {
      Serve(method, context, *request, reply, reactor);
    } catch (const std::exception& e) {
      // Only the host's own steps are left here (the operation's faults are
      // caught by the table entry): fail the call rather than leave it open.
      reactor->Finish(MakeFailureStatus(grpc::StatusCode::INTERNAL,
                                        "serving " + std::string(method.name) + " failed: " + DescribeException(e)));
    }
    Leave();
  };
  if (!pool_.Submit(std::move(work))) {
    Leave();
    reactor->Finish(MakeFailureStatus(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
  }
  return reactor;
}

bool DispatchService::Start(grpc::CallbackServerContext* context, const grpc::ByteBuffer& request,
                            grpc::ServerUnaryReactor* reactor, CallContext& call, grpc::Slice& payload) {
  // A caller that has gone while the call waited gets nothing from running
  // it: its writes would land after it was told the call failed.
  if (context->IsCancelled()) {
    reactor->Finish(MakeFailureStatus(grpc::StatusCode::CANCELLED, "call cancelled before it started"));
    return false;
  }
  if (context->deadline() <= std::chrono::system_clock::now()) {
    reactor->Finish(
        MakeFailureStatus(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded before the call started"));
    return false;
  }
  // The caller's deadline, on the clock the database waits are measured
  // with; without one, the provider's timeout from now.
  const auto now = std::chrono::system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  const bool unbounded = context->deadline() == std::chrono::system_clock::time_point::max();
  call.deadline =
      unbounded ? steady_now + limits_.default_timeout
                : steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(context->deadline() - now);
  for (const auto& [key, value] : context->client_metadata()) {
    call.attachments.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  if (request.Length() > 0 && !request.DumpToSingleSlice(&payload).ok()) {
    reactor->Finish(MakeFailureStatus(grpc::StatusCode::INTERNAL,
                                      std::string(kUnmarshalPrefix) + "cannot read the request payload"));
    return false;
  }
  return true;
}

void DispatchService::Complete(Result<std::string> outcome, grpc::CallbackServerContext* context,
                               const CallContext& call, grpc::ByteBuffer* reply, grpc::ServerUnaryReactor* reactor) {
  if (!outcome) {
    Error& error = outcome.error();
    // However the operation put it, a call whose budget ran out failed for that.
    if (std::chrono::steady_clock::now() >= call.deadline) error.code = ErrorCode::kDeadlineExceeded;
    reactor->Finish(FailureStatus(error));
    return;
  }
  if (outcome->size() > limits_.max_reply_bytes) {
    reactor->Finish(FailureStatus(ReplyTooLarge(limits_.max_reply_bytes)));
    return;
  }
  for (const auto& [key, value] : call.attachments) {
    if (!IsReservedMetadataKey(key)) context->AddTrailingMetadata(key, value);
  }
  grpc::Slice encoded(*outcome);
  *reply = grpc::ByteBuffer(&encoded, 1);
  reactor->Finish(grpc::Status::OK);
}

void DispatchService::Serve(const MethodEntry& method, grpc::CallbackServerContext* context,
                            const grpc::ByteBuffer& request, grpc::ByteBuffer* reply,
                            grpc::ServerUnaryReactor* reactor) {
  CallContext call;
  grpc::Slice payload;
  if (!Start(context, request, reactor, call, payload)) return;
  Complete(
      method.invoke(provider_, call, std::string_view(reinterpret_cast<const char*>(payload.begin()), payload.size())),
      context, call, reply, reactor);
}

namespace {

// Fails its call at once; the library holds the status until the stream is bound.
class Rejection final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Rejection(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerGenericBidiReactor* UnknownMethodService::CreateReactor(grpc::GenericCallbackServerContext* context) {
  // The request path is "/<service>/<method>".
  std::string_view path = context->method();
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  const std::string_view service = path.substr(0, slash);
  const std::string_view method = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  std::string text = service == kInterfaceName
                         ? "unknown method " + std::string(method) + " for service " + std::string(service)
                         : "unknown service " + std::string(service);
  return new Rejection(MakeFailureStatus(grpc::StatusCode::UNIMPLEMENTED, text));
}

}  // namespace artshow::host
