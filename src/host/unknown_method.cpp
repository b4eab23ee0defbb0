#include "host/unknown_method.h"

#include <string>
#include <string_view>

#include "host/failure_status.h"
#include "host/service_base.h"

namespace artshow::host {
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
  return new Rejection(FailureStatus(grpc::StatusCode::UNIMPLEMENTED, text));
}

}  // namespace artshow::host
