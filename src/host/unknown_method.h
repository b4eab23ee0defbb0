#pragma once
// Calls that no registered service serves.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace artshow::host {

// Answers every call that no registered service serves with UNIMPLEMENTED,
// "unknown service S" or "unknown method M for service S", and the DebugInfo
// detail that every failure carries.
class UnknownMethodService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
};

}  // namespace artshow::host
