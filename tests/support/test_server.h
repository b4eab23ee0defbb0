#pragma once
// A real ArtShow RPC server on 127.0.0.1 (a free port) for tests, with a
// connected client: the generated stub for typed calls, and CallRaw for calls
// by method name with a payload of arbitrary bytes.
//
//   controller::ArtShowProvider provider(SharedTestPool(), TestConsole());
//   auto server = test::StartTestServer(provider);
//   grpc::ClientContext context;
//   server.stub->CreateShow(&context, request, &reply);
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "host/framework_config.h"
#include "host/server.h"
#include "host/service_base.h"
#include "pb/artshow.grpc.pb.h"

namespace artshow::test {

struct TestServer {
  std::unique_ptr<host::Server> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::ArtShow::ArtShow::Stub> stub;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// The framework configuration of a test server: one Triple protocol on
// 127.0.0.1, port 0, `threads` workers.
inline host::FrameworkConfig TestFrameworkConfig(std::size_t threads = 16) {
  host::FrameworkConfig config;
  config.path = "<test>";
  config.application.name = "artshow-test";
  host::ProtocolConfig triple;
  triple.id = "triple";
  triple.name = std::string(host::kTripleProtocol);
  triple.ip = "127.0.0.1";
  triple.port = 0;
  triple.threads = threads;
  config.protocols.emplace(triple.id, triple);
  config.export_protocol = triple.id;
  config.service.key = std::string(host::kProviderKey);
  config.service.interface_name = std::string(host::kInterfaceName);
  // Admission has its own tests; the shared test server admits every call a
  // test fires at once (some fire more than the default bound on purpose).
  config.limits.max_calls = 100'000;
  return config;
}

// Starts a server for `provider` (which must outlive it). A failure to start
// is a fatal test failure; check with ASSERT_NE(server.stub, nullptr) or
// ASSERT_NO_FATAL_FAILURE when the test goes on.
inline TestServer StartTestServer(host::ArtShowServiceBase& provider, const host::FrameworkConfig& config) {
  TestServer result;
  auto server = std::make_unique<host::Server>();
  if (auto started = server->Start(config, provider); !started) {
    ADD_FAILURE() << "test server did not start: " << started.error().message;
    return result;
  }
  result.port = server->port();
  result.server = std::move(server);
  result.channel = grpc::CreateChannel(result.address(), grpc::InsecureChannelCredentials());
  result.stub = ::ArtShow::ArtShow::NewStub(result.channel);
  return result;
}

inline TestServer StartTestServer(host::ArtShowServiceBase& provider, std::size_t threads = 16) {
  return StartTestServer(provider, TestFrameworkConfig(threads));
}

// A deadline for test calls, so that a hanging server fails the test.
inline void SetTestDeadline(grpc::ClientContext& context, std::chrono::seconds limit = std::chrono::seconds(20)) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
}

struct RawReply {
  grpc::Status status;
  std::string payload;
  std::multimap<std::string, std::string> trailers;  // trailing metadata
};

// Calls "/ArtShow.ArtShow/<method>" with `payload` as the request bytes.
inline RawReply CallRaw(grpc::Channel& channel, std::string_view method, std::string_view payload,
                        const std::multimap<std::string, std::string>& metadata = {}) {
  grpc::ClientContext context;
  SetTestDeadline(context);
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  grpc::Slice slice(payload.data(), payload.size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  std::promise<grpc::Status> done;
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  stub.UnaryCall(&context, "/ArtShow.ArtShow/" + std::string(method), grpc::StubOptions(), &request, &reply,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  RawReply result;
  result.status = done.get_future().get();
  grpc::Slice flat;
  if (reply.Length() > 0 && reply.DumpToSingleSlice(&flat).ok()) {
    result.payload.assign(reinterpret_cast<const char*>(flat.begin()), flat.size());
  }
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    result.trailers.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return result;
}

// The google.rpc.DebugInfo details of a failed call's status; empty when the
// status carries none or they do not decode.
inline std::vector<google::rpc::DebugInfo> DebugDetails(const grpc::Status& status) {
  std::vector<google::rpc::DebugInfo> found;
  google::rpc::Status details;
  if (!details.ParseFromString(status.error_details())) return found;
  for (const auto& any : details.details()) {
    google::rpc::DebugInfo debug;
    if (any.UnpackTo(&debug)) found.push_back(std::move(debug));
  }
  return found;
}

}  // namespace artshow::test
