/*
 * Serves the exposition over HTTP with asynchronous operations run by a single thread. Start opens
 * the listening socket and reports failures before that thread exists; State then accepts
 * connections one after another and hands each admitted socket to a Session. A Session alternates
 * one read and one write, is kept alive by the handler of its pending operation, and holds its
 * connection lease until it is destroyed. Sessions refer to the path and the scrape function
 * inside State, so those must outlive them.
 */
#include "host/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace artshow::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each request, and each reply, must be through within this.
constexpr std::chrono::seconds kIoTimeout{10};
// How long a failed accept waits before the next.
constexpr std::chrono::milliseconds kAcceptPause{50};
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// One connection: requests in turn, kept alive while the client asks.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& path, const std::function<std::string()>& scrape,
          ConnectionLimit::Lease lease)
      : stream_(std::move(socket)), path_(path), scrape_(scrape), lease_(std::move(lease)) {}

  void Read() {
    // A parser handles a single message, so each request gets a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    parser_->header_limit(kMaxRequestBytes);
    stream_.expires_after(kIoTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      // End of stream, timeout or a request too large: the connection ends.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    const auto& request = parser_->get();
    // The reply is a member because async_write needs it until its handler runs.
    reply_ = Answer(request);
    reply_.keep_alive(request.keep_alive());
    // Derives the length headers from the body, so it has to come after Answer.
    reply_.prepare_payload();
    stream_.expires_after(kIoTimeout);
    http::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->reply_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // Reading again only once the write is done keeps replies in request order.
      self->Read();
    });
  }

  http::response<http::string_body> Answer(const http::request<http::string_body>& request) const {
    http::response<http::string_body> reply;
    reply.version(request.version());
    const std::string_view target(request.target().data(), request.target().size());
    // "/metrics?x=1" compares as "/metrics"; without a '?', find gives npos and substr keeps the
    // whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != path_) {
      reply.result(http::status::not_found);
      reply.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.body() = "not found; metrics are at " + path_ + "\n";
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      reply.result(http::status::method_not_allowed);
      reply.set(http::field::allow, "GET, HEAD");
      reply.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.body() = "method not allowed\n";
    } else {
      reply.result(http::status::ok);
      reply.set(http::field::content_type, kExpositionType);
      // Runs on the server's only thread, so a slow scrape holds up the other connections. HEAD
      // does not call it.
      if (request.method() == http::verb::get) reply.body() = scrape_();
    }
    return reply;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> reply_;
  const std::string& path_;
  const std::function<std::string()>& scrape_;
  ConnectionLimit::Lease lease_;
};

}  // namespace

struct MetricsServer::State {
  State(std::string path, std::function<std::string()> scrape, std::shared_ptr<ConnectionLimit> connections)
      : path(std::move(path)), scrape(std::move(scrape)), connections(std::move(connections)), acceptor(io) {}

  void Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;  // closing
      if (ec) return PauseAccepting();
      // Without a lease the socket closes as it goes out of scope, and accepting goes on.
      if (auto lease = connections->Admit()) {
        std::make_shared<Session>(std::move(socket), path, scrape, std::move(*lease))->Read();
      }
      Accept();
    });
  }

  // After a failed accept: out of descriptors, say, accepting again at once
  // would spin until some are free.
  void PauseAccepting() {
    // The handler shares ownership of the timer; otherwise it would be destroyed on return, which
    // cancels the wait.
    auto pause = std::make_shared<asio::steady_timer>(io, kAcceptPause);
    pause->async_wait([this, pause](beast::error_code ec) {
      if (!ec && acceptor.is_open()) Accept();
    });
  }

  std::string path;
  std::function<std::string()> scrape;
  std::shared_ptr<ConnectionLimit> connections;
  // Declared after the members that sessions refer to, so it is destroyed before them, along with
  // pending handlers that still own sessions. The acceptor comes later still because it is built
  // on this context.
  asio::io_context io{1};
  tcp::acceptor acceptor;
};

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const MetricsListenerConfig& config,
                                                            std::function<std::string()> scrape,
                                                            std::shared_ptr<ConnectionLimit> connections) {
  auto state = std::make_unique<State>(config.path, std::move(scrape), std::move(connections));
  const std::string where = (config.ip.empty() ? std::string("0.0.0.0") : config.ip) + ":" + std::to_string(config.port);
  beast::error_code ec;
  // make_address takes numeric addresses only and resolves no host names.
  const auto address = config.ip.empty() ? asio::ip::address_v4::any() : asio::ip::make_address(config.ip, ec);
  if (ec) return Fail("metrics: cannot listen on " + where + ": " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
  state->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` keeps the first error. Address reuse
  // lets a restarted process bind while old connections linger in TIME_WAIT.
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("metrics: cannot listen on " + where + ": " + ec.message());
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(state)));
  return server;
}

// The order matters: the port is read back from the bound socket, which gives the real one when 0
// was configured, and an accept is pending before run() starts, since run() returns at once when
// it has no work.
MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {
  port_ = state_->acceptor.local_endpoint().port();
  state_->Accept();
  thread_ = std::thread([this] { state_->io.run(); });
}

MetricsServer::~MetricsServer() {
  asio::post(state_->io, [this] {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
  });
  state_->io.stop();
  // Joined before state_ is destroyed, because the thread runs inside its io context.
  if (thread_.joinable()) thread_.join();
}

}  // namespace artshow::host
