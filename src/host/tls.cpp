#include "host/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace artshow::host {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Status Failure(const char* key, const std::string& path, const std::string& reason) {
  return Fail("dubbo.tls_config." + std::string(key) + " " + path + ": " + reason);
}

Result<Certificate> ReadCertificate(const char* key, const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return std::unexpected(Failure(key, path, "cannot open the file").error());
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::unexpected(Failure(key, path, "not a PEM certificate: " + OpenSslReason()).error());
  return certificate;
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> TlsCredentials(const TlsConfig& tls) {
  auto certificate = ReadCertificate("tls-cert-file", tls.cert_file);
  if (!certificate) return std::unexpected(certificate.error());
  Bio key_bio(BIO_new_file(tls.key_file.c_str(), "r"));
  if (!key_bio) return std::unexpected(Failure("tls-key-file", tls.key_file, "cannot open the file").error());
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return std::unexpected(
        Failure("tls-key-file", tls.key_file, "not a PEM private key: " + OpenSslReason()).error());
  }
  if (X509_check_private_key(certificate->get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Failure("tls-key-file", tls.key_file,
                                   "does not belong to the certificate in " + tls.cert_file)
                               .error());
  }
  if (!tls.ca_file.empty()) {
    if (auto ca = ReadCertificate("ca-cert-file", tls.ca_file); !ca) return std::unexpected(ca.error());
  }

  const auto interval = static_cast<unsigned int>(tls.reload_interval.count());
  auto files = tls.ca_file.empty()
                   ? std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(tls.key_file, tls.cert_file,
                                                                                          interval)
                   : std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
                         tls.key_file, tls.cert_file, tls.ca_file, interval);
  grpc::experimental::TlsServerCredentialsOptions options(files);
  options.watch_identity_key_cert_pairs();
  if (tls.ca_file.empty()) {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  } else {
    // Mutual TLS: a client without a certificate the CA signed is refused
    // during the handshake.
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  }
  return grpc::experimental::TlsServerCredentials(options);
}

}  // namespace artshow::host
