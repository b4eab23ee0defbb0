#include "host/shared_port.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <future>
#include <string_view>

#include <grpcpp/server_posix.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace artshow::host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every HTTP/2 connection opens with this preface; no HTTP/1.1 method is
// called PRI.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a failed accept waits before the next.
constexpr std::chrono::milliseconds kAcceptPause{50};

// Readable only once `bytes` have arrived (or the client has gone).
void WakeAt(tcp::socket& socket, int bytes) {
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace

SharedPort::SharedPort() : acceptor_(io_) {}

Result<std::unique_ptr<SharedPort>> SharedPort::Open(const std::string& host, int port) {
  std::unique_ptr<SharedPort> shared(new SharedPort());
  std::string bare = host.empty() ? std::string("0.0.0.0") : host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bare, ec);
  if (ec) return Fail("cannot listen on " + where + ": " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  shared->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) shared->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) shared->acceptor_.bind(endpoint, ec);
  if (!ec) shared->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on " + where + ": " + ec.message());
  shared->port_ = shared->acceptor_.local_endpoint().port();
  return shared;
}

SharedPort::~SharedPort() { Stop(); }

void SharedPort::Start(grpc::Server& grpc_server, TripleHttp& http, std::shared_ptr<ConnectionLimit> connections,
                       std::chrono::milliseconds preface_timeout) {
  grpc_server_ = &grpc_server;
  http_ = &http;
  connections_ = std::move(connections);
  preface_timeout_ = preface_timeout;
  Run();
}

void SharedPort::StartTls(TripleHttp& http, std::shared_ptr<TlsContexts> contexts,
                          std::shared_ptr<ConnectionLimit> connections) {
  tls_ = std::move(contexts);
  http_ = &http;
  connections_ = std::move(connections);
  Run();
}

void SharedPort::Run() {
  Accept();
  thread_ = std::thread([this] {
    // Runs until Stop(): an idle listener has nothing else to keep it going.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

void SharedPort::Accept() {
  if (!acceptor_.is_open()) return;  // closed while a pause ran
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;  // no longer accepting
    if (ec) return PauseAccepting();
    // Beyond the limit the connection is closed at once: its descriptor is
    // worth more to the database pool, the probe and the registry.
    if (auto lease = connections_->Admit()) Serve(std::move(socket), std::move(*lease));
    Accept();
  });
}

void SharedPort::PauseAccepting() {
  auto pause = std::make_shared<asio::steady_timer>(io_, kAcceptPause);
  pause->async_wait([this, pause](boost::system::error_code) { Accept(); });
}

void SharedPort::Serve(tcp::socket socket, ConnectionLimit::Lease lease) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (tls_) return http_->ServeTls(std::move(socket), tls_->Current(), std::move(lease));
  auto accepted = std::make_shared<Accepted>(std::move(socket), io_, std::move(lease));
  // A client that does not show its protocol is not waited for long.
  accepted->silence.expires_after(preface_timeout_);
  accepted->silence.async_wait([accepted](boost::system::error_code ec) {
    if (ec) return;  // handed on
    boost::system::error_code ignored;
    accepted->socket.close(ignored);
  });
  Sniff(accepted);
}

void SharedPort::Sniff(std::shared_ptr<Accepted> accepted) {
  accepted->socket.async_wait(tcp::socket::wait_read, [this, accepted](boost::system::error_code ec) {
    if (ec) return;  // closed at the deadline
    char first[kPreface.size()];
    const ssize_t seen = ::recv(accepted->socket.native_handle(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sniff(accepted);
    const std::string_view start(first, seen > 0 ? static_cast<std::size_t>(seen) : 0);
    const bool partial_preface = start.size() < kPreface.size() && kPreface.starts_with(start);
    if (partial_preface && start.size() > accepted->seen) {
      // Part of the preface so far: sleep until more has come (or the client
      // has gone), however slowly it is sent.
      accepted->seen = start.size();
      WakeAt(accepted->socket, static_cast<int>(accepted->seen + 1));
      return Sniff(accepted);
    }
    accepted->silence.cancel();
    if (partial_preface) {
      // Readable with nothing new: gone, before or part-way through the
      // preface; nothing more is coming.
      boost::system::error_code ignored;
      accepted->socket.close(ignored);
      return;
    }
    Hand(*accepted, start == kPreface);
  });
}

void SharedPort::Hand(Accepted& accepted, bool http2) {
  WakeAt(accepted.socket, 1);
  if (!http2) {
    http_->Serve(std::move(accepted.socket), std::move(accepted.lease));
    return;
  }
  boost::system::error_code ec;
  const int fd = accepted.socket.release(ec);
  if (ec) return;
  // gRPC's endpoint reads and writes without blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // gRPC closes it without a word: the limit follows its descriptor.
  connections_->HandOff(std::move(accepted.lease), fd);
  grpc::AddInsecureChannelFromFd(grpc_server_, fd);
}

void SharedPort::StopAccepting() {
  if (!thread_.joinable()) return;
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

void SharedPort::Stop() {
  if (!thread_.joinable()) return;
  StopAccepting();
  // Replies already posted run before this.
  std::promise<void> drained;
  asio::post(io_, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  io_.stop();
  thread_.join();
}

}  // namespace artshow::host
