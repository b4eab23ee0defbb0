// artshow-bench-ceiling: the transport's ceiling for the cheap reads. A
// minimal gRPC C++ callback server of the same contract that answers
// QueryShowStatus and ShowArtworkInfo from memory: no database, no worker
// hand-off, no checks. At start it asks the real server once for the reply
// to each given request body, then answers every call of that method with
// it (the request parsed and the reply serialised per call, as any typed
// service does). What this server does per second under a generator is the
// most any service of this contract can do on the same machine.
//
//   artshow-bench-ceiling --port 20100 --upstream 127.0.0.1:20000
//       --body QueryShowStatus=FILE [--body ShowArtworkInfo=FILE]
//
// FILE is a framed request body as artshow-bench-load --emit-body writes it.
// Prints "ready" once it listens; runs until killed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "pb/artshow.grpc.pb.h"

namespace {

// The message of a framed body: the 5-byte gRPC prefix taken off.
bool ReadBody(const std::string& path, std::string& message) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string framed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || framed.size() < 5) return false;
  message = framed.substr(5);
  return true;
}

class Ceiling final : public ArtShow::ArtShow::CallbackService {
 public:
  ArtShow::ShowStatusRes status_reply;
  ArtShow::ShowArtworkDetailRes artwork_reply;

  grpc::ServerUnaryReactor* QueryShowStatus(grpc::CallbackServerContext* context, const ArtShow::ShowStatusReq*,
                                            ArtShow::ShowStatusRes* reply) override {
    *reply = status_reply;
    return Done(context);
  }
  grpc::ServerUnaryReactor* ShowArtworkInfo(grpc::CallbackServerContext* context, const ArtShow::ArtworkDetailReq*,
                                            ArtShow::ShowArtworkDetailRes* reply) override {
    *reply = artwork_reply;
    return Done(context);
  }

 private:
  static grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

int Usage(const std::string& why) {
  std::cerr << "artshow-bench-ceiling: " << why
            << "\nusage: artshow-bench-ceiling --port P --upstream ADDR --body METHOD=FILE ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, upstream;
  Ceiling service;
  std::vector<std::pair<std::string, std::string>> bodies;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      port = value;
    } else if (name == "--upstream") {
      upstream = value;
    } else if (name == "--body") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) return Usage("--body wants METHOD=FILE");
      bodies.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return Usage("unknown option " + std::string(name));
    }
  }
  if (port.empty() || upstream.empty() || bodies.empty()) return Usage("missing options");

  auto stub = ArtShow::ArtShow::NewStub(grpc::CreateChannel(upstream, grpc::InsecureChannelCredentials()));
  for (const auto& [method, path] : bodies) {
    std::string message;
    if (!ReadBody(path, message)) return Usage("cannot read the body " + path);
    grpc::ClientContext context;
    grpc::Status status;
    if (method == "QueryShowStatus") {
      ArtShow::ShowStatusReq request;
      if (!request.ParseFromString(message)) return Usage("not a request of " + method + ": " + path);
      status = stub->QueryShowStatus(&context, request, &service.status_reply);
    } else if (method == "ShowArtworkInfo") {
      ArtShow::ArtworkDetailReq request;
      if (!request.ParseFromString(message)) return Usage("not a request of " + method + ": " + path);
      status = stub->ShowArtworkInfo(&context, request, &service.artwork_reply);
    } else {
      return Usage("no ceiling for " + method);
    }
    if (!status.ok()) return Usage("the upstream failed " + method + ": " + status.error_message());
  }

  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Usage("cannot listen on port " + port);
  std::cout << "ready" << std::endl;
  server->Wait();
}
