/*
 * Turns the configured PEM files into server-side TLS objects for two stacks: gRPC credentials,
 * whose provider watches the files itself, and Boost.Asio contexts, which Current hands out per
 * connection. Both entry points run the same OpenSSL check first, so unusable files come back as
 * an error naming the config key and the path. TlsContexts then keeps one context together with
 * the stamp of its files, and Current builds another when the stamp differs. A mutex guards that
 * state, as connections may ask for a context from several threads.
 */
#include "host/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace artshow::host {
namespace {

// The free function is a template argument, not a stored pointer, so a unique_ptr with this
// deleter needs no room for it. Free must return void, which BIO_free_all does and BIO_free does
// not.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale reason. An empty queue yields 0 and the fixed text.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The text reads, for example, "dubbo.tls_config.tls-key-file /etc/k.pem: cannot open the file".
Status Failure(const char* key, const std::string& path, const std::string& reason) {
  return Fail("dubbo.tls_config." + std::string(key) + " " + path + ": " + reason);
}

// One PEM read takes the first certificate of the file; further ones, such as the rest of a chain,
// are not looked at here.
Result<Certificate> ReadCertificate(const char* key, const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return std::unexpected(Failure(key, path, "cannot open the file").error());
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::unexpected(Failure(key, path, "not a PEM certificate: " + OpenSslReason()).error());
  return certificate;
}

// The files of `tls` can serve: readable PEM, the key belongs to the
// certificate, the CA parses.
Status CheckTlsFiles(const TlsConfig& tls) {
  auto certificate = ReadCertificate("tls-cert-file", tls.cert_file);
  if (!certificate) return Fail(certificate.error());
  Bio key_bio(BIO_new_file(tls.key_file.c_str(), "r"));
  if (!key_bio) return Failure("tls-key-file", tls.key_file, "cannot open the file");
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Failure("tls-key-file", tls.key_file, "not a PEM private key: " + OpenSslReason());
  }
  // Compares the public key in the certificate with that of the private key; 1 means they match. A
  // mismatch leaves an entry in the error queue, which is cleared because the message does not use
  // it.
  if (X509_check_private_key(certificate->get(), key.get()) != 1) {
    ERR_clear_error();
    return Failure("tls-key-file", tls.key_file, "does not belong to the certificate in " + tls.cert_file);
  }
  if (!tls.ca_file.empty()) {
    if (auto ca = ReadCertificate("ca-cert-file", tls.ca_file); !ca) return Fail(ca.error());
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> TlsCredentials(const TlsConfig& tls) {
  if (auto checked = CheckTlsFiles(tls); !checked) return Fail(checked.error());
  // The provider takes a bare number of seconds, so this is right only while reload_interval
  // counts seconds.
  const auto interval = static_cast<unsigned int>(tls.reload_interval.count());
  // The constructors take the key before the certificate. The longer one adds the root file that
  // watch_root_certs below depends on.
  auto files = tls.ca_file.empty() ? std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
                                         tls.key_file, tls.cert_file, interval)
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

namespace {

// Each step runs only while ec is clear, so the message reports the first failure. The context is
// a new object each time, which leaves those held by open connections untouched.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeContext(const TlsConfig& tls) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  if (!ec) context->use_certificate_chain_file(tls.cert_file, ec);
  if (!ec) context->use_private_key_file(tls.key_file, ssl::context::pem, ec);
  if (!ec && !tls.ca_file.empty()) {
    context->load_verify_file(tls.ca_file, ec);
    // The second flag matters: with verify_peer alone, a client that sends no certificate would
    // still be let in.
    if (!ec) context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  }
  if (ec) return Fail("dubbo.tls_config: " + ec.message());
  return context;
}

}  // namespace

Result<std::shared_ptr<TlsContexts>> TlsContexts::Open(const TlsConfig& tls) {
  if (auto checked = CheckTlsFiles(tls); !checked) return Fail(checked.error());
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<TlsContexts> contexts(new TlsContexts(tls));
  auto first = MakeContext(tls);
  if (!first) return std::unexpected(first.error());
  contexts->current_ = std::move(*first);
  contexts->stamp_ = contexts->Stamp();
  contexts->looked_at_ = std::chrono::steady_clock::now();
  return contexts;
}

std::filesystem::file_time_type TlsContexts::Stamp() const {
  std::filesystem::file_time_type newest{};
  for (const std::string* file : {&tls_.cert_file, &tls_.key_file, &tls_.ca_file}) {
    std::error_code ec;
    if (file->empty()) continue;
    // The error_code overload does not throw; a file whose time cannot be read is left out of the
    // comparison.
    const auto written = std::filesystem::last_write_time(*file, ec);
    if (!ec && written > newest) newest = written;
  }
  return newest;
}

// The lock is held while a context is built, so callers arriving meanwhile wait and then share the
// result. A connection keeps its context alive through the returned pointer after current_ is
// replaced.
std::shared_ptr<boost::asio::ssl::context> TlsContexts::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_at_ < tls_.reload_interval) return current_;
  // Set before the outcome is known, so a failed attempt also waits a full interval before the
  // next one.
  looked_at_ = now;
  const auto stamp = Stamp();
  if (stamp == stamp_) return current_;
  // On failure stamp_ keeps its old value, so the next look tries again even if the files have not
  // changed since.
  if (auto fresh = MakeContext(tls_)) {
    current_ = std::move(*fresh);
    stamp_ = stamp;
  }
  return current_;
}

}  // namespace artshow::host
