#pragma once
// TLS on the service port: the files of dubbo.tls_config checked at start-up,
// and gRPC server credentials that read them again when they change, so that
// renewed certificates are served to new connections without a restart and
// without ending the ones in progress.
#include <memory>

#include <grpcpp/security/server_credentials.h>

#include "common/error.h"
#include "host/framework_config.h"

namespace artshow::host {

// The credentials of `tls` (which must be enabled), or why its files cannot
// serve: a file that cannot be read, is not PEM, or a key that does not
// belong to the certificate.
Result<std::shared_ptr<grpc::ServerCredentials>> TlsCredentials(const TlsConfig& tls);

}  // namespace artshow::host
