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

// The methods that only read; every other one writes.
constexpr std::string_view kReadOnlyMethods[] = {
    "ShowList",  "ShowListWithRel",  "ShowListForArtwork", "ShowArtworkInfo",  "ShowDetail",
    "ShowStatisticalInfo", "ArtworkPrice", "ShowListWithApply", "ApplyList", "ApplyDetail",
    "ArtworkPriceList", "QueryShowStatus", "QuerySaleAddress",
};
constexpr bool ReadsOnly(std::string_view method) {
  return std::ranges::find(kReadOnlyMethods, method) != std::end(kReadOnlyMethods);
}

#define ARTSHOW_METHOD_ENTRY(Method, Req, Res)                               \
  MethodEntry{#Method, "ArtShow." #Req, "ArtShow." #Res, ReadsOnly(#Method), \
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

bool IsCredentialKey(std::string_view key, std::span<const std::string> extra) {
  if (key == "authorization" || key == "token" || key == "cookie") return true;
  return std::ranges::find(extra, key) != extra.end();
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever differs first.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    differ = static_cast<unsigned char>(differ | (x ^ y));
  }
  return differ == 0;
}

namespace {

// What the failed-calls counter files a failure under.
FailureKind KindOf(const Error& error) {
  if (error.code == ErrorCode::kDeadlineExceeded) return FailureKind::kDeadline;
  if (error.code == ErrorCode::kInvalidArgument) return FailureKind::kInvalidArgument;
  if (error.code == ErrorCode::kUnauthenticated) return FailureKind::kUnauthenticated;
  if (error.db_errno != 0) return FailureKind::kDatabase;
  return FailureKind::kBusiness;
}

}  // namespace

ContextExchange::ContextExchange(grpc::ServerContextBase& context, const grpc::ByteBuffer& request)
    : context_(context), request_(request) {}

std::chrono::system_clock::time_point ContextExchange::CallerDeadline() { return context_.deadline(); }

void ContextExchange::ReadMetadata(CallContext& call) {
  for (const auto& [key, value] : context_.client_metadata()) {
    call.attachments.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

std::expected<std::string_view, grpc::Status> ContextExchange::Payload(const MethodEntry&) {
  if (request_.Length() > 0 && !request_.DumpToSingleSlice(&payload_).ok()) {
    return std::unexpected(
        FailureStatus(grpc::StatusCode::INTERNAL, std::string(kUnmarshalPrefix) + "cannot read the request payload"));
  }
  return std::string_view(reinterpret_cast<const char*>(payload_.begin()), payload_.size());
}

grpc::ByteBuffer ContextExchange::Encoded(std::string reply, const CallContext& call) {
  for (const auto& [key, value] : call.attachments) context_.AddTrailingMetadata(key, value);
  grpc::Slice encoded(std::move(reply));
  return grpc::ByteBuffer(&encoded, 1);
}

namespace {

// A call of gRPC's callback API: its context, request and reply live until
// the reactor is finished.
class CallbackExchange final : public ContextExchange {
 public:
  CallbackExchange(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply)
      : ContextExchange(*context, *request), context_(context), reply_(reply), reactor_(context->DefaultReactor()) {}

  bool Cancelled() override { return context_->IsCancelled(); }
  void Reply(const MethodEntry&, std::string reply, const CallContext& call) override {
    *reply_ = Encoded(std::move(reply), call);
    reactor_->Finish(grpc::Status::OK);
  }
  void Fail(const grpc::Status& status) override { reactor_->Finish(status); }

  grpc::ServerUnaryReactor* reactor() const { return reactor_; }

 private:
  grpc::CallbackServerContext* context_;
  grpc::ByteBuffer* reply_;
  grpc::ServerUnaryReactor* reactor_;
};

}  // namespace

DispatchService::DispatchService(ArtShowServiceBase& provider, WorkerPool& pool, ReadLoop* reads,
                                 DispatchLimits limits, Metrics& metrics)
    : provider_(provider), pool_(pool), reads_(reads), limits_(limits), metrics_(metrics) {
  // The generated service declares the methods in the same order as the table.
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const MethodEntry& method = kMethods[i];
    if (method.reads_only && reads_ != nullptr) {
      MarkMethodRaw(static_cast<int>(i));
      continue;
    }
    MarkMethodRawCallback(
        static_cast<int>(i),
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [this, &method](grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                            grpc::ByteBuffer* reply) {
              auto exchange = std::make_unique<CallbackExchange>(context, request, reply);
              grpc::ServerUnaryReactor* reactor = exchange->reactor();
              Run(method, std::move(exchange));
              return reactor;
            }));
  }
}

void DispatchService::RequestRead(const MethodEntry& method, grpc::ServerContext& context, grpc::ByteBuffer& request,
                                  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>& responder,
                                  grpc::ServerCompletionQueue& queue, void* tag) {
  RequestAsyncUnary(static_cast<int>(IndexOf(method)), &context, &request, &responder, &queue, &queue, tag);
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

void DispatchService::Run(const MethodEntry& method, std::unique_ptr<Exchange> exchange) {
  // Under overload a call is refused at once rather than queued without
  // bound behind calls whose callers may long have given up.
  if (!Admit()) {
    metrics_.Refused(IndexOf(method));
    exchange->Fail(Busy());
    return;
  }
  const auto admitted_at = std::chrono::steady_clock::now();
  metrics_.Started(IndexOf(method));
  Exchange& call = *exchange;
  std::move_only_function<void()> work = [this, &method, exchange = std::move(exchange), admitted_at] {
    try {
      Serve(method, *exchange, admitted_at);
    } catch (const std::exception& e) {
      // Only the host's own steps are left here (the operation's faults are
      // caught by the table entry): fail the call rather than leave it open.
      if (exchange->ended) return;
      End(method, admitted_at, FailureKind::kBusiness,
          FailureStatus(grpc::StatusCode::INTERNAL,
                        "serving " + std::string(method.name) + " failed: " + DescribeException(e)),
          *exchange);
    }
  };
  // A refused task is left with this call: `call` is still there to end.
  const bool submitted =
      method.reads_only && reads_ != nullptr ? reads_->Submit(std::move(work)) : pool_.Submit(std::move(work));
  if (!submitted) {
    End(method, admitted_at, FailureKind::kRefused,
        FailureStatus(grpc::StatusCode::UNAVAILABLE, "server is shutting down"), call);
  }
}

void DispatchService::End(const MethodEntry& method, std::chrono::steady_clock::time_point admitted_at,
                          FailureKind kind, const grpc::Status& status, Exchange& exchange) {
  metrics_.Failed(IndexOf(method), kind, std::chrono::steady_clock::now() - admitted_at);
  // Let go before the caller hears of the end, so that what it reads of
  // admission afterwards no longer counts this call.
  Leave();
  exchange.ended = true;
  exchange.Fail(status);
}

bool DispatchService::Start(const MethodEntry& method, Exchange& exchange, CallContext& call,
                            std::string_view& payload) {
  // A caller that has gone while the call waited gets nothing from running
  // it: its writes would land after it was told the call failed.
  if (exchange.Cancelled()) {
    End(method, call.admitted_at, FailureKind::kDeadline,
        FailureStatus(grpc::StatusCode::CANCELLED, "call cancelled before it started"), exchange);
    return false;
  }
  const auto caller_deadline = exchange.CallerDeadline();
  if (caller_deadline <= std::chrono::system_clock::now()) {
    End(method, call.admitted_at, FailureKind::kDeadline,
        FailureStatus(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded before the call started"), exchange);
    return false;
  }
  // The caller's deadline, on the clock the database waits are measured
  // with; without one, the provider's timeout from now. Either is capped:
  // the budget becomes server-side statement and lock timeouts, and must end
  // a statement before the database client's read timeout takes it for a
  // lost link.
  const auto now = std::chrono::system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  const bool unbounded = caller_deadline == std::chrono::system_clock::time_point::max();
  const auto asked = unbounded ? std::chrono::system_clock::duration(limits_.default_timeout) : caller_deadline - now;
  call.deadline = steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::min<std::chrono::system_clock::duration>(asked, limits_.max_timeout));
  exchange.ReadMetadata(call);
  if (!Authenticate(method, exchange, call)) return false;
  auto read = exchange.Payload(method);
  if (!read) {
    End(method, call.admitted_at, FailureKind::kInvalidArgument, read.error(), exchange);
    return false;
  }
  payload = *read;
  return true;
}

bool DispatchService::Authenticate(const MethodEntry& method, Exchange& exchange, const CallContext& call) {
  if (limits_.token.empty()) return true;
  const auto sent = call.attachments.find("token");
  if (sent != call.attachments.end() && SameSecret(sent->second, limits_.token)) return true;
  // Neither the value sent nor the provider's is written anywhere.
  Fail(method,
       Error(sent == call.attachments.end() ? "invalid token: the call carries no token metadata"
                                            : "invalid token: the call's token metadata does not match",
             ErrorCode::kUnauthenticated),
       call, exchange);
  return false;
}

void DispatchService::Fail(const MethodEntry& method, const Error& error, const CallContext& call,
                           Exchange& exchange) {
  log::CallFailed(method.name, error);
  End(method, call.admitted_at, KindOf(error), FailureStatus(error), exchange);
}

void DispatchService::Complete(const MethodEntry& method, Result<std::string> outcome, Exchange& exchange,
                               CallContext& call) {
  if (!outcome) {
    Error& error = outcome.error();
    // However the operation put it, a call whose budget ran out failed for
    // that; but for a write that may have landed, which says so.
    if (std::chrono::steady_clock::now() >= call.deadline && !error.outcome_unknown) {
      error.code = ErrorCode::kDeadlineExceeded;
    }
    Fail(method, error, call, exchange);
    return;
  }
  if (outcome->size() > limits_.max_reply_bytes) {
    Fail(method, ReplyTooLarge(limits_.max_reply_bytes), call, exchange);
    return;
  }
  // What the caller sent comes back, but for the transport's own keys and
  // credentials.
  std::erase_if(call.attachments, [this](const auto& entry) {
    return IsReservedMetadataKey(entry.first) || IsCredentialKey(entry.first, limits_.credential_keys);
  });
  metrics_.Succeeded(IndexOf(method), std::chrono::steady_clock::now() - call.admitted_at);
  Leave();
  exchange.ended = true;
  exchange.Reply(method, std::move(*outcome), call);
}

void DispatchService::Serve(const MethodEntry& method, Exchange& exchange,
                            std::chrono::steady_clock::time_point admitted_at) {
  CallContext call;
  call.admitted_at = admitted_at;
  std::string_view payload;
  if (!Start(method, exchange, call, payload)) return;
  Complete(method, method.invoke(provider_, call, payload), exchange, call);
}

}  // namespace artshow::host
