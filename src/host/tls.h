#pragma once
// TLS on the service port: the files of dubbo.tls_config checked at start-up,
// and gRPC server credentials that read them again when they change, so that
// renewed certificates are served to new connections without a restart and
// without ending the ones in progress.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>
#include <grpcpp/security/server_credentials.h>

#include "common/error.h"
#include "host/framework_config.h"

namespace artshow::host {

// The credentials of `tls` (which must be enabled), or why its files cannot
// serve: a file that cannot be read, is not PEM, or a key that does not
// belong to the certificate.
Result<std::shared_ptr<grpc::ServerCredentials>> TlsCredentials(const TlsConfig& tls);

// The TLS contexts of Triple's HTTP/1.1 access over TLS, made again from the
// files when they change.
class TlsContexts {
 public:
  // Fails as TlsCredentials does when the files cannot serve.
  static Result<std::shared_ptr<TlsContexts>> Open(const TlsConfig& tls);

  // The context for a new connection: from the files as they are now,
  // looked at no more often than reload-interval; the last good one while
  // changed files cannot be read (half-written, say).
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  explicit TlsContexts(TlsConfig tls) : tls_(std::move(tls)) {}
  // The newest modification time of the files.
  std::filesystem::file_time_type Stamp() const;

  const TlsConfig tls_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::filesystem::file_time_type stamp_{};
  std::chrono::steady_clock::time_point looked_at_{};
};

}  // namespace artshow::host
