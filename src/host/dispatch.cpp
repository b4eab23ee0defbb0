#include "host/dispatch.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "common/log.h"
#include "host/failure_status.h"
#include "host/wire.h"

namespace artshow::host {
namespace {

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
// naming the operation and the fault (logged where the call ends); the
// process goes on serving.
Error Fault(std::string_view method, const std::string& what) {
  return Error("operation " + std::string(method) + " raised " + what, ErrorCode::kUnknown);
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

}  // namespace

std::span<const MethodEntry> Methods() { return kMethods; }

std::vector<std::string_view> MethodNames() {
  std::vector<std::string_view> names;
  for (const MethodEntry& method : kMethods) names.push_back(method.name);
  return names;
}

const MethodEntry* FindMethod(std::string_view name) {
  auto it = std::ranges::find(kMethods, name, &MethodEntry::name);
  return it == std::end(kMethods) ? nullptr : &*it;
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

namespace {

// What the failed-calls counter files a failure under.
FailureKind KindOf(const Error& error) {
  if (error.code == ErrorCode::kDeadlineExceeded) return FailureKind::kDeadline;
  if (error.code == ErrorCode::kInvalidArgument) return FailureKind::kInvalidArgument;
  if (error.db_errno != 0) return FailureKind::kDatabase;
  return FailureKind::kBusiness;
}

}  // namespace

DispatchService::DispatchService(ArtShowServiceBase& provider, WorkerPool& pool, DispatchLimits limits,
                                 Metrics& metrics)
    : provider_(provider), pool_(pool), limits_(limits), metrics_(metrics) {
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

std::size_t DispatchService::IndexOf(const MethodEntry& method) const {
  return static_cast<std::size_t>(&method - std::begin(kMethods));
}

grpc::Status DispatchService::Busy() const {
  return FailureStatus(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "server busy: " + std::to_string(limits_.max_calls) +
                               " calls are running or waiting (dubbo.limits.max-calls); try again later");
}

grpc::ServerUnaryReactor* DispatchService::Handle(const MethodEntry& method, grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request, grpc::ByteBuffer* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Under overload a call is refused at once rather than queued without
  // bound behind calls whose callers may long have given up.
  if (!Admit()) {
    metrics_.Refused(IndexOf(method));
    reactor->Finish(Busy());
    return reactor;
  }
  const auto admitted_at = std::chrono::steady_clock::now();
  metrics_.Started(IndexOf(method));
  // The context, request and reply stay valid until the reactor finishes.
  auto work = [this, &method, context, request, reply, reactor, admitted_at] {
    try {
      Serve(method, context, *request, reply, reactor, admitted_at);
    } catch (const std::exception& e) {
      // Only the host's own steps are left here (the operation's faults are
      // caught by the table entry): fail the call rather than leave it open.
      End(method, admitted_at, FailureKind::kBusiness,
          FailureStatus(grpc::StatusCode::INTERNAL,
                        "serving " + std::string(method.name) + " failed: " + DescribeException(e)),
          reactor);
    }
    Leave();
  };
  if (!pool_.Submit(std::move(work))) {
    Leave();
    End(method, admitted_at, FailureKind::kRefused,
        FailureStatus(grpc::StatusCode::UNAVAILABLE, "server is shutting down"), reactor);
  }
  return reactor;
}

void DispatchService::End(const MethodEntry& method, std::chrono::steady_clock::time_point admitted_at,
                          FailureKind kind, const grpc::Status& status, grpc::ServerUnaryReactor* reactor) {
  metrics_.Failed(IndexOf(method), kind, std::chrono::steady_clock::now() - admitted_at);
  reactor->Finish(status);
}

bool DispatchService::Start(const MethodEntry& method, grpc::CallbackServerContext* context,
                            const grpc::ByteBuffer& request, grpc::ServerUnaryReactor* reactor, CallContext& call,
                            grpc::Slice& payload) {
  // A caller that has gone while the call waited gets nothing from running
  // it: its writes would land after it was told the call failed.
  if (context->IsCancelled()) {
    End(method, call.admitted_at, FailureKind::kDeadline,
        FailureStatus(grpc::StatusCode::CANCELLED, "call cancelled before it started"), reactor);
    return false;
  }
  if (context->deadline() <= std::chrono::system_clock::now()) {
    End(method, call.admitted_at, FailureKind::kDeadline,
        FailureStatus(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded before the call started"), reactor);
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
    End(method, call.admitted_at, FailureKind::kInvalidArgument,
        FailureStatus(grpc::StatusCode::INTERNAL, std::string(kUnmarshalPrefix) + "cannot read the request payload"),
        reactor);
    return false;
  }
  return true;
}

void DispatchService::Fail(const MethodEntry& method, const Error& error, const CallContext& call,
                           grpc::ServerUnaryReactor* reactor) {
  log::CallFailed(method.name, error);
  End(method, call.admitted_at, KindOf(error), FailureStatus(error), reactor);
}

void DispatchService::Complete(const MethodEntry& method, Result<std::string> outcome,
                               grpc::CallbackServerContext* context, const CallContext& call, grpc::ByteBuffer* reply,
                               grpc::ServerUnaryReactor* reactor) {
  if (!outcome) {
    Error& error = outcome.error();
    // However the operation put it, a call whose budget ran out failed for that.
    if (std::chrono::steady_clock::now() >= call.deadline) error.code = ErrorCode::kDeadlineExceeded;
    Fail(method, error, call, reactor);
    return;
  }
  if (outcome->size() > limits_.max_reply_bytes) {
    Fail(method, ReplyTooLarge(limits_.max_reply_bytes), call, reactor);
    return;
  }
  for (const auto& [key, value] : call.attachments) {
    if (!IsReservedMetadataKey(key)) context->AddTrailingMetadata(key, value);
  }
  grpc::Slice encoded(*outcome);
  *reply = grpc::ByteBuffer(&encoded, 1);
  metrics_.Succeeded(IndexOf(method), std::chrono::steady_clock::now() - call.admitted_at);
  reactor->Finish(grpc::Status::OK);
}

void DispatchService::Serve(const MethodEntry& method, grpc::CallbackServerContext* context,
                            const grpc::ByteBuffer& request, grpc::ByteBuffer* reply, grpc::ServerUnaryReactor* reactor,
                            std::chrono::steady_clock::time_point admitted_at) {
  CallContext call;
  call.admitted_at = admitted_at;
  grpc::Slice payload;
  if (!Start(method, context, request, reactor, call, payload)) return;
  Complete(
      method,
      method.invoke(provider_, call, std::string_view(reinterpret_cast<const char*>(payload.begin()), payload.size())),
      context, call, reply, reactor);
}

}  // namespace artshow::host
