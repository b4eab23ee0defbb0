// TLS and mutual TLS on the service port, with certificates the test makes
// itself (openssl): who gets through the handshake, renewed files served
// without a restart, and files that cannot serve refused at start-up.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;

// A directory of certificates: CAs, and keys with certificates they signed.
class Pki {
 public:
  // Files a test leaves here live as long as this object: the destructor removes the directory and
  // everything in it, so paths from Pem and Key are valid only while the Pki exists.
  Pki() : dir_(test::TempDir("tls")) {}
  ~Pki() { std::filesystem::remove_all(dir_); }

  void Ca(const std::string& name) {
    // -x509 signs the certificate with its own key, which makes it a root, and -nodes leaves the
    // key unencrypted, so no passphrase prompt holds up the run. The subject carries the name, so
    // two CAs made here are distinct issuers.
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         Key(name), "-out", Pem(name), "-days", "2", "-subj", "/CN=" + name});
  }
  // A certificate for localhost and 127.0.0.1 signed by `ca`.
  void Leaf(const std::string& name, const std::string& ca) {
    // The signing step takes the names from this file, since the request itself carries only a
    // common name. Host name checks go by the subject alternative names. Each call rewrites the
    // file with the same text.
    test::WriteFile(dir_ / "san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // First a new key and a signing request; the certificate comes from the second run.
    Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Key(name), "-out",
         (dir_ / (name + ".csr")).string(), "-subj", "/CN=localhost"});
    // The CA's certificate and key must exist by now, so Ca(ca) has to come before Leaf(name, ca).
    // -CAcreateserial makes the CA's serial number file if there is none, so the first leaf needs
    // no preparation.
    Run({"x509", "-req", "-in", (dir_ / (name + ".csr")).string(), "-CA", Pem(ca), "-CAkey", Key(ca),
         "-CAcreateserial", "-out", Pem(name), "-days", "2", "-extfile", (dir_ / "san.cnf").string()});
  }
  std::string Pem(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }
  std::string Read(const std::string& path) const { return test::ReadFile(path); }

 private:
  // A failed ASSERT returns from Run alone, not from the test. Callers therefore wrap Ca and Leaf
  // in ASSERT_NO_FATAL_FAILURE, or a test would go on without its files.
  void Run(const std::vector<std::string>& args) {
    // Static, so the search for openssl is done once per process.
    static const auto openssl = test::OnPath("openssl");
    ASSERT_TRUE(openssl.has_value()) << "openssl is not installed";
    test::Process process(*openssl, args, dir_);
    const auto exit = process.Wait(30s);
    ASSERT_EQ(exit, 0) << process.Stderr();
  }

  std::filesystem::path dir_;
};

// The status of one call over a fresh channel made with `credentials`.
grpc::StatusCode CallWith(int port, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments args;
  // The channel dials an address, but the certificate is checked against this name, which every
  // Leaf certificate carries.
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), credentials, args);
  auto stub = ::ArtShow::ArtShow::NewStub(channel);
  grpc::ClientContext context;
  // The call does not wait for a ready channel, so a failed handshake comes back as UNAVAILABLE.
  // The deadline bounds a handshake that neither succeeds nor fails.
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  ::ArtShow::ShowStatusReq req;
  ::ArtShow::ShowStatusRes res;
  return stub->QueryShowStatus(&context, req, &res).error_code();
}

// `ca` is whom the client trusts and `client` is the certificate it shows; the two are
// independent. With "ca" and "stranger" the client accepts the server but shows a certificate
// signed by the other CA. An empty `client` shows none.
std::shared_ptr<grpc::ChannelCredentials> Tls(const Pki& pki, const std::string& ca, const std::string& client = "") {
  grpc::SslCredentialsOptions options;
  // gRPC takes the PEM text itself, not a path, so the files are read at this moment and later
  // changes to them do not reach these credentials.
  options.pem_root_certs = pki.Read(pki.Pem(ca));
  if (!client.empty()) {
    options.pem_private_key = pki.Read(pki.Key(client));
    options.pem_cert_chain = pki.Read(pki.Pem(client));
  }
  return grpc::SslCredentials(options);
}

// The HTTP status of one Triple HTTP/1.1 call over TLS to `port`, trusting
// `ca` and showing `client`'s certificate if any; -1 when TLS refused it.
int HttpsStatus(int port, const Pki& pki, const std::string& ca, const std::string& client = "") {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(pki.Pem(ca));
  // Without peer verification the client would accept a server of any CA, and a call trusting
  // "other-ca" would not give -1.
  context.set_verify_mode(asio::ssl::verify_peer);
  if (!client.empty()) {
    context.use_certificate_chain_file(pki.Pem(client));
    context.use_private_key_file(pki.Key(client), asio::ssl::context::pem);
  }
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  // The chain check alone would accept any certificate the CA signed; this also requires the name
  // localhost.
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  beast::get_lowest_layer(stream).expires_after(5s);
  beast::get_lowest_layer(stream).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::error_code ec;
  // Errors from here on go to `ec` and become -1. The connect above takes no error code and
  // throws, so a port nobody listens on is not mistaken for a refused handshake.
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return -1;
  http::request<http::string_body> request(http::verb::post, "/ArtShow.ArtShow/QueryShowStatus", 11);
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  request.body() = "{}";
  request.prepare_payload();
  http::write(stream, request, ec);
  // In TLS 1.3 the client's side of the handshake can finish before the server has judged the
  // client's certificate. A refusal may then show only on this write or on the read below, so both
  // give -1 too.
  if (ec) return -1;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  return ec ? -1 : response.result_int();
}

class HostTls : public ::testing::Test {
 protected:
  // The CAs come first because Leaf signs with their files. "stranger" is a well-formed
  // certificate whose only flaw is its issuer.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pki_.Ca("ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.Ca("other-ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.Leaf("server", "ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.Leaf("client", "ca"));
    ASSERT_NO_FATAL_FAILURE(pki_.Leaf("stranger", "other-ca"));
  }

  host::FrameworkConfig Config(bool mutual) const {
    host::FrameworkConfig config = test::TestFrameworkConfig(2);
    config.tls.cert_file = pki_.Pem("server");
    config.tls.key_file = pki_.Key("server");
    // The CA file is the one setting that differs between the two modes.
    if (mutual) config.tls.ca_file = pki_.Pem("ca");
    return config;
  }

  Pki pki_;
  // As a fixture member it outlives the servers, which are locals of the test bodies.
  host::ArtShowServiceBase provider_;  // answers UNIMPLEMENTED: the call got through
};

TEST_F(HostTls, OnlyClientsTheModeAdmitsGetThroughTheHandshake) {
  struct Case {
    const char* name;
    bool mutual;
    std::shared_ptr<grpc::ChannelCredentials> client;
    grpc::StatusCode code;
  };
  // UNIMPLEMENTED proves that the call reached the provider, and UNAVAILABLE that it was stopped
  // before. The two plain successes show that the refusals come from the credentials and not from
  // a server that answers nobody.
  const std::vector<Case> cases = {
      {"plaintext client, TLS port", false, grpc::InsecureChannelCredentials(), grpc::StatusCode::UNAVAILABLE},
      {"TLS client, TLS port", false, Tls(pki_, "ca"), grpc::StatusCode::UNIMPLEMENTED},
      {"client trusting another CA", false, Tls(pki_, "other-ca"), grpc::StatusCode::UNAVAILABLE},
      {"plaintext client, mutual TLS", true, grpc::InsecureChannelCredentials(), grpc::StatusCode::UNAVAILABLE},
      {"no client certificate, mutual TLS", true, Tls(pki_, "ca"), grpc::StatusCode::UNAVAILABLE},
      {"certificate of another CA, mutual TLS", true, Tls(pki_, "ca", "stranger"), grpc::StatusCode::UNAVAILABLE},
      {"the right certificate, mutual TLS", true, Tls(pki_, "ca", "client"), grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    host::Server server;
    ASSERT_TRUE(server.Start(Config(c.mutual), provider_)) << c.name;
    EXPECT_EQ(CallWith(server.port(), c.client), c.code) << c.name;
    server.Shutdown();
  }
}

TEST_F(HostTls, HttpOneOverTlsHasAPortOfItsOwnWithTheSameRules) {
  for (const bool mutual : {false, true}) {
    host::FrameworkConfig config = Config(mutual);
    // Port 0 asks for any free port; the real number is known only after Start.
    config.protocols.at("triple").http1_tls_port = 0;
    host::Server server;
    ASSERT_TRUE(server.Start(config, provider_));
    ASSERT_NE(server.http1_tls_port(), 0);
    // The default provider answers UNIMPLEMENTED: 404, the call got through.
    EXPECT_EQ(HttpsStatus(server.http1_tls_port(), pki_, "ca", "client"), 404) << mutual;
    // Without a client certificate the one-way server answers 404 and the mutual one refuses, so
    // the expected value follows the mode.
    EXPECT_EQ(HttpsStatus(server.http1_tls_port(), pki_, "ca"), mutual ? -1 : 404) << mutual;
    // One-way TLS does not ask for a client certificate, so the stranger's does no harm there.
    EXPECT_EQ(HttpsStatus(server.http1_tls_port(), pki_, "ca", "stranger"), mutual ? -1 : 404) << mutual;
    // Here the client is the one that refuses, so the result is -1 in both modes.
    EXPECT_EQ(HttpsStatus(server.http1_tls_port(), pki_, "other-ca"), -1) << "the server's certificate is not trusted";
    server.Shutdown();
  }
}

// Handshakes that stop half-way (a ClientHello cut short) on both TLS ports
// end at tls-handshake-timeout, and meanwhile other clients get through.
TEST_F(HostTls, AHandshakeThatStopsHalfWayEndsAtItsTimeout) {
  host::FrameworkConfig config = Config(false);
  config.protocols.at("triple").http1_tls_port = 0;
  config.protocols.at("triple").tls_handshake_timeout = 1s;
  host::Server server;
  ASSERT_TRUE(server.Start(config, provider_));
  // A handshake record that announces 512 bytes and brings 64.
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // The prefix is built with an explicit length of 11 because it contains zero bytes. Resizing to
  // 69 keeps those 11, 5 of them the record header, and adds 58 filler bytes.
  hello.resize(5 + 64, '\x2a');
  test::Sockets stalled;
  for (int port : {server.port(), server.http1_tls_port()}) {
    // 200 connections on each of the two ports, 400 in all, held open while the real calls below
    // are made.
    for (int i = 0; i < 200; ++i) {
      const int fd = test::ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      stalled.Add(fd);
      ASSERT_TRUE(test::SendAll(fd, hello));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CallWith(server.port(), Tls(pki_, "ca")), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(HttpsStatus(server.http1_tls_port(), pki_, "ca"), 404);
  std::vector<int> open = stalled.fds();
  // Every 50 ms the connections the server has closed are dropped from the list. The loop ends
  // when none is left or 4 s after the last was opened, well past the 1 s timeout.
  while (!open.empty() && std::chrono::steady_clock::now() - started < 4s) {
    std::erase_if(open, test::ClosedByPeer);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open.size(), 0u) << "half-done handshakes kept past their timeout";
  server.Shutdown();
}

TEST_F(HostTls, RenewedFilesAreServedWithoutARestart) {
  host::FrameworkConfig config = Config(false);
  config.tls.reload_interval = 1s;
  host::Server server;
  ASSERT_TRUE(server.Start(config, provider_));
  // The starting point: the old certificate is served, so the later success can only come from the
  // new files.
  ASSERT_EQ(CallWith(server.port(), Tls(pki_, "ca")), grpc::StatusCode::UNIMPLEMENTED);

  // The files now hold a certificate of the other CA.
  ASSERT_NO_FATAL_FAILURE(pki_.Leaf("renewed", "other-ca"));
  // Between these two writes the new key stands beside the old certificate. A reload at that
  // moment finds a pair that does not match, so the test must allow for a later one.
  test::WriteFile(pki_.Key("server"), pki_.Read(pki_.Key("renewed")));
  test::WriteFile(pki_.Pem("server"), pki_.Read(pki_.Pem("renewed")));
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  // A client trusting only the other CA is refused until the new certificate is served. Fifty
  // rounds of 100 ms give at least 5 s, several times the reload interval of 1 s.
  for (int i = 0; i < 50 && code != grpc::StatusCode::UNIMPLEMENTED; ++i) {
    std::this_thread::sleep_for(100ms);
    code = CallWith(server.port(), Tls(pki_, "other-ca"));
  }
  EXPECT_EQ(code, grpc::StatusCode::UNIMPLEMENTED) << "the renewed certificate is served";
  server.Shutdown();
}

TEST_F(HostTls, FilesThatCannotServeStopTheStartWithTheReason) {
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string message_part;
  };
  // Each case spoils one setting and expects its name, the path and the reason in the message. An
  // empty `ca` leaves mutual TLS off.
  const std::vector<Case> cases = {
      {"missing certificate", pki_.Pem("absent"), pki_.Key("server"), "",
       "dubbo.tls_config.tls-cert-file " + pki_.Pem("absent") + ": cannot open the file"},
      {"key of another certificate", pki_.Pem("server"), pki_.Key("client"), "",
       "dubbo.tls_config.tls-key-file " + pki_.Key("client") + ": does not belong to the certificate in " +
           pki_.Pem("server")},
      {"a key where the certificate belongs", pki_.Key("server"), pki_.Key("server"), "",
       "dubbo.tls_config.tls-cert-file " + pki_.Key("server") + ": not a PEM certificate"},
      {"missing CA", pki_.Pem("server"), pki_.Key("server"), pki_.Pem("absent-ca"),
       "dubbo.tls_config.ca-cert-file " + pki_.Pem("absent-ca") + ": cannot open the file"},
  };
  for (const auto& c : cases) {
    host::FrameworkConfig config = test::TestFrameworkConfig(2);
    config.tls.cert_file = c.cert;
    config.tls.key_file = c.key;
    config.tls.ca_file = c.ca;
    host::Server server;
    auto started = server.Start(config, provider_);
    ASSERT_FALSE(started.has_value()) << c.name;
    // A substring search, so the message may say more around the expected part.
    EXPECT_NE(started.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << started.error().message;
  }
}

}  // namespace
}  // namespace artshow
