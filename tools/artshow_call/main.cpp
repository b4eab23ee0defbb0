// artshow-call: calls one method of ArtShow.ArtShow with a request written as
// JSON in the contract's JSON names and prints the reply as JSON.
//
//   artshow-call [--addr host:port] [--timeout seconds] METHOD ['JSON']
//
// The address defaults to $ARTSHOW_ADDR, else 127.0.0.1:20000; the request to
// {}. On success the reply goes to standard output and the exit status is 0.
// A failed call prints {"code": N, "message": "..."} to standard output and
// exits with 1; a usage error exits with 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/text.h"
#include "pb/artshow.pb.h"

namespace {

constexpr int kCallFailed = 1;
constexpr int kUsage = 2;
constexpr std::string_view kService = "ArtShow.ArtShow";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "artshow-call: " << problem << "\n";
  std::cerr << "usage: artshow-call [--addr host:port] [--timeout seconds] METHOD ['JSON']\n";
  return kUsage;
}

// A received message may be spread over several slices, so they are joined into one before
// copying. An empty buffer gives an empty string, which is how protobuf encodes a message with no
// field set.
std::string ByteBufferToString(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  if (buffer.Length() == 0 || !buffer.DumpToSingleSlice(&slice).ok()) return {};
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

// `text` as a JSON string literal; UTF-8 stays as it is.
std::string JsonQuote(std::string_view text) { return "\"" + artshow::JsonEscape(text) + "\""; }

// Also reports replies that fail to decode or print, as INTERNAL (13), so a caller reads one form
// for failures on either side.
int PrintFailure(const grpc::Status& status) {
  std::cout << "{\"code\":" << static_cast<int>(status.error_code())
            << ",\"message\":" << JsonQuote(status.error_message()) << "}" << std::endl;
  return kCallFailed;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_addr = std::getenv("ARTSHOW_ADDR");
  // An empty variable counts as unset; --addr replaces either value later.
  std::string address = env_addr != nullptr && *env_addr != '\0' ? env_addr : "127.0.0.1:20000";
  long timeout_seconds = 30;
  std::string method_name;
  std::string request_json = "{}";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Accepts "--addr=h:1" and "--addr h:1"; the second form advances i, so the loop does not see
    // the value again. A longer name such as "--address" gets past the caller's prefix test but
    // yields null here, and so ends as a usage error. The pointers lead into argv and stay
    // null-terminated, as strtol needs.
    auto value = [&](std::string_view flag) -> const char* {
      if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=')
        return argv[i] + flag.size() + 1;
      if (arg == flag && i + 1 < argc) return argv[++i];
      return nullptr;
    };
    if (arg == "-h" || arg == "--help") return Usage("");
    if (arg.starts_with("--addr")) {
      const char* v = value("--addr");
      if (v == nullptr || *v == '\0') return Usage("--addr needs host:port");
      address = v;
    } else if (arg.starts_with("--timeout")) {
      const char* v = value("--timeout");
      char* end = nullptr;
      timeout_seconds = v != nullptr ? std::strtol(v, &end, 10) : 0;
      // The null test comes first because end is set only when strtol ran. "30s" stops at the "s"
      // and is refused, as are an empty value, 0 and negatives.
      if (v == nullptr || *end != '\0' || timeout_seconds <= 0) return Usage("--timeout needs a number of seconds");
    } else if (arg.starts_with("--")) {
      return Usage("unknown option " + std::string(arg));
    } else if (positional == 0) {
      method_name = arg;
      ++positional;
    } else if (positional == 1) {
      request_json = arg;
      ++positional;
    } else {
      return Usage("too many arguments");
    }
  }
  if (method_name.empty()) return Usage("no METHOD given");

  // Through a generated message, which also links the contract into the tool.
  const auto* service = ::ArtShow::SaveShowReq::descriptor()->file()->pool()->FindServiceByName(std::string(kService));
  // A missing service also gives a null method, so the one test below covers both lookups.
  const auto* method = service != nullptr ? service->FindMethodByName(method_name) : nullptr;
  if (method == nullptr) return Usage("ArtShow.ArtShow has no method " + method_name);

  auto* factory = google::protobuf::MessageFactory::generated_factory();
  // GetPrototype returns a shared default instance that the factory owns; New() makes the mutable
  // message this program owns.
  std::unique_ptr<google::protobuf::Message> request(factory->GetPrototype(method->input_type())->New());
  std::unique_ptr<google::protobuf::Message> reply(factory->GetPrototype(method->output_type())->New());
  // Parsed before any channel exists, so a malformed request or unknown field exits with 2 without
  // a call being made.
  if (auto parsed = google::protobuf::util::JsonStringToMessage(request_json, request.get()); !parsed.ok()) {
    return Usage("request is not a valid " + method->input_type()->full_name() + ": " + parsed.ToString());
  }

  // The channel connects lazily, so an unreachable address shows up as a failed call with exit
  // status 1, not here. The generic stub takes the method as a path and the messages as bytes, so
  // no code per method is needed.
  grpc::GenericStub stub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // The deadline is a point in time that covers connecting as well as the call.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds));
  const std::string encoded = request->SerializeAsString();
  grpc::Slice slice(encoded);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer reply_buffer;
  // The callback runs on a gRPC thread and hands its status over through this promise. The
  // context, both buffers and the promise must outlive the call, which the wait below ensures.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/" + std::string(kService) + "/" + method_name, grpc::StubOptions(), &request_buffer,
                 &reply_buffer, [&done](grpc::Status status) { done.set_value(std::move(status)); });
  const grpc::Status status = done.get_future().get();
  if (!status.ok()) return PrintFailure(status);

  // The reply buffer is read only after an OK status.
  if (!reply->ParseFromString(ByteBufferToString(reply_buffer))) {
    return PrintFailure(
        grpc::Status(grpc::StatusCode::INTERNAL, "reply does not decode as " + method->output_type()->full_name()));
  }
  std::string json;
  // With the default print options, a field without presence that holds its default value, such as
  // a 0, is left out, and 64-bit integers are written as JSON strings.
  if (auto printed = google::protobuf::util::MessageToJsonString(*reply, &json); !printed.ok()) {
    return PrintFailure(
        grpc::Status(grpc::StatusCode::INTERNAL, "reply cannot be written as JSON: " + printed.ToString()));
  }
  std::cout << json << std::endl;
  return 0;
}
