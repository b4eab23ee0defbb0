#include "host/server.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <absl/synchronization/mutex.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "host/connection_limit.h"
#include "host/dispatch.h"
#include "host/metrics.h"
#include "host/read_calls.h"
#include "host/shared_port.h"
#include "host/tls.h"
#include "host/triple_http.h"
#include "host/unknown_method.h"
#include "host/worker_pool.h"

namespace artshow::host {
namespace {

// Takes the reflection plugin, which every builder of the process gets, out
// of one builder.
class WithoutReflection final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& plugin) {
      return dynamic_cast<grpc::reflection::ProtoServerReflectionPlugin*>(plugin.get()) != nullptr;
    });
  }
};

// A duration as gRPC's channel arguments take it: milliseconds in an int.
int Millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<int>::max()));
}

// gRPC's bounds on the HTTP/2 connections it serves, listener's or handed
// over: none of them outlives its use, and a client that stops answering is
// noticed.
void BoundConnections(grpc::ServerBuilder& builder, const ProtocolConfig& protocol) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(protocol.max_connection_idle));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Millis(protocol.max_connection_age));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, Millis(protocol.max_connection_age_grace));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(protocol.keepalive_time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(protocol.keepalive_timeout));
  // Quiet connections are pinged too, and clients may ping them, as often
  // as keepalive-min-time allows; pings do not count as use for the idle
  // bound.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             Millis(protocol.keepalive_min_time));
  // gRPC's own listener (the TLS port) bounds its handshakes by this.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, Millis(protocol.tls_handshake_timeout));
}

// Process-wide gRPC set-up, once for every server of the process.
void InitGrpcOnce() {
  static std::once_flag plugins;
  std::call_once(plugins, [] {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::EnableDefaultHealthCheckService(true);
    // Debian's abseil records the lock order of every mutex acquisition to
    // report deadlocks; gRPC takes several mutexes per call, so that costs a
    // few percent of the CPU of each call and finds nothing in our code.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

// The host to bind (all addresses when the protocol names none, an IPv6
// one bracketed) and host:port.
std::pair<std::string, std::string> BindAddress(const ProtocolConfig& protocol) {
  std::string host = protocol.ip.empty() ? "0.0.0.0" : protocol.ip;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return {host, host + ":" + std::to_string(protocol.port)};
}

// With TLS, gRPC's own listener holds the port: gRPC takes an accepted
// connection only in plaintext, so the listener that sorts HTTP/2 from
// HTTP/1.1 cannot hand it a TLS one.
Result<std::shared_ptr<grpc::ServerCredentials>> CredentialsFor(const FrameworkConfig& config) {
  if (!config.tls.Enabled()) return grpc::InsecureServerCredentials();
  auto tls = TlsCredentials(config.tls);
  if (!tls) return Fail("cannot serve protocol " + config.ExportProtocol().id + " with TLS: " + tls.error().message);
  return std::move(*tls);
}

}  // namespace

Server::Server() : unknown_(std::make_unique<UnknownMethodService>()) {}

Server::~Server() {
  if (server_) Shutdown();
}

Status Server::Start(const FrameworkConfig& config, ArtShowServiceBase& provider) {
  if (server_) return Fail("the server is already started");
  InitGrpcOnce();
  const ProtocolConfig& protocol = config.ExportProtocol();
  const auto [host, address] = BindAddress(protocol);
  auto credentials = CredentialsFor(config);
  if (!credentials) return Fail(credentials.error());
  MakeDispatch(config, provider);
  // With Triple's HTTP/1.1 access the port is this server's own listener,
  // which hands HTTP/2 connections to gRPC; without it, gRPC's.
  std::unique_ptr<SharedPort> shared;
  if (protocol.http1 && !config.tls.Enabled()) {
    auto opened = SharedPort::Open(host, protocol.port);
    if (!opened) return Fail("cannot serve protocol " + protocol.id + " on " + address + ": the address cannot be bound");
    shared = std::move(*opened);
  }
  int bound_port = 0;
  std::unique_ptr<grpc::Server> server = BuildGrpc(protocol, shared ? "" : address, *credentials, bound_port);
  if (shared) bound_port = shared->port();
  if (!server || bound_port == 0) {
    return Fail("cannot serve protocol " + protocol.id + " on " + address + ": the address cannot be bound");
  }
  const ConnectionCaps caps = CapsFor(config, DescriptorLimit());
  if (config.tls.Enabled() && protocol.http1 && protocol.http1_tls_port) {
    if (auto ok = StartHttp1Tls(config, host, caps.service); !ok) {
      server->Shutdown();
      return ok;
    }
  }
  if (shared) {
    shared->Start(*server, Http(*service_, protocol), ListenerLimit("service", caps.service), protocol.preface_timeout);
    shared_port_ = std::move(shared);
  }
  metrics_->AddCollector([this, max_calls = config.limits.max_calls](Exposition& out) { WriteServerMetrics(out, max_calls); });
  read_calls_->Begin(*service_);
  server_ = std::move(server);
  port_ = bound_port;
  SetServing(false);
  return Ok();
}

void Server::MakeDispatch(const FrameworkConfig& config, ArtShowServiceBase& provider) {
  const ProtocolConfig& protocol = config.ExportProtocol();
  metrics_ = std::make_unique<Metrics>(
      MethodLabels{config.application.name, config.service.interface_name.empty() ? std::string(kInterfaceName)
                                                                                  : config.service.interface_name,
                   config.service.group, config.service.version},
      MethodNames());
  pool_ = std::make_unique<WorkerPool>(protocol.threads, protocol.worker_idle_timeout);
  read_calls_ = std::make_unique<ReadCalls>();
  reads_ = std::make_unique<ReadLoop>(ReadLoopLimits{protocol.read_stack_bytes, protocol.read_fibers_kept},
                                      read_calls_.get());
  service_ = std::make_unique<DispatchService>(
      provider, *pool_, reads_.get(),
      DispatchLimits{protocol.max_send_msg_size, config.limits.max_calls, config.provider_timeout,
                     config.provider_max_timeout, config.service.token, config.credential_metadata},
      *metrics_);
}

std::unique_ptr<grpc::Server> Server::BuildGrpc(const ProtocolConfig& protocol, const std::string& address,
                                                const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                                int& bound_port) {
  grpc::ServerBuilder builder;
  if (!address.empty()) {
    builder.AddListeningPort(address, credentials, &bound_port);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);  // a second instance must not share the port
  }
  BoundConnections(builder, protocol);
  // Both sizes are checked against the int that gRPC keeps them in when the
  // configuration is read.
  builder.SetMaxReceiveMessageSize(static_cast<int>(protocol.max_recv_msg_size));
  builder.SetMaxSendMessageSize(static_cast<int>(protocol.max_send_msg_size));
  if (!protocol.reflection) builder.SetOption(std::make_unique<WithoutReflection>());
  builder.RegisterService(service_.get());
  builder.RegisterCallbackGenericService(unknown_.get());
  read_calls_->AddTo(builder);
  return builder.BuildAndStart();
}

Status Server::StartHttp1Tls(const FrameworkConfig& config, const std::string& host, std::size_t max_connections) {
  const ProtocolConfig& protocol = config.ExportProtocol();
  auto contexts = TlsContexts::Open(config.tls);
  Result<std::unique_ptr<SharedPort>> opened =
      contexts ? SharedPort::Open(host, *protocol.http1_tls_port) : Fail(contexts.error());
  if (!opened) {
    return Fail("cannot serve HTTP/1.1 over TLS on " + host + ":" + std::to_string(*protocol.http1_tls_port) + ": " +
                opened.error().message);
  }
  tls_http_port_ = std::move(*opened);
  tls_http_port_->StartTls(Http(*service_, protocol), std::move(*contexts), ListenerLimit("http1-tls", max_connections));
  return Ok();
}

TripleHttp& Server::Http(DispatchService& dispatch, const ProtocolConfig& protocol) {
  if (!http_) {
    http_ = std::make_unique<TripleHttp>(
        dispatch, TripleHttpLimits{protocol.max_recv_msg_size, protocol.http1_idle_timeout,
                                   protocol.http1_write_timeout, protocol.tls_handshake_timeout});
  }
  return *http_;
}

void Server::WriteServerMetrics(Exposition& out, std::size_t max_calls) {
  out.Gauge("artshow_admission_calls", "Calls admitted and not yet ended: running, or waiting for a worker or the database.",
            static_cast<double>(service_->Admitted()));
  out.Gauge("artshow_admission_limit", "Calls admitted at most (dubbo.limits.max-calls).",
            static_cast<double>(max_calls));
  out.Gauge("artshow_read_loop_calls", "Reads on the read loop's fibers: running or waiting for the database.",
            static_cast<double>(reads_->LiveFibers()));
  bool serving = false, reachable = false;
  {
    std::lock_guard lock(health_mu_);
    serving = serving_;
    reachable = database_reachable_;
  }
  out.Gauge("artshow_health_serving", "1 while health answers SERVING.", (serving && reachable) ? 1.0 : 0.0);
  out.Gauge("artshow_database_reachable", "1 while the database answers the health probe.", reachable ? 1.0 : 0.0);
  std::vector<std::shared_ptr<ConnectionLimit>> limits;
  {
    std::lock_guard lock(limits_mu_);
    limits = connection_limits_;
  }
  if (!limits.empty()) WriteConnectionMetrics(out, limits);
}

std::shared_ptr<ConnectionLimit> Server::ListenerLimit(std::string listener, std::size_t max) {
  auto limit = std::make_shared<ConnectionLimit>(std::move(listener), max);
  std::lock_guard lock(limits_mu_);
  connection_limits_.push_back(limit);
  return limit;
}

int Server::http1_tls_port() const { return tls_http_port_ ? tls_http_port_->port() : 0; }

void Server::SetServing(bool serving) {
  std::lock_guard lock(health_mu_);
  serving_ = serving;
  PublishHealth();
}

void Server::SetDatabaseReachable(bool reachable) {
  std::lock_guard lock(health_mu_);
  database_reachable_ = reachable;
  PublishHealth();
}

void Server::PublishHealth() {
  grpc::HealthCheckServiceInterface* health = server_ ? server_->GetHealthCheckService() : nullptr;
  if (health == nullptr) return;
  const bool serving = serving_ && database_reachable_;
  health->SetServingStatus("", serving);
  health->SetServingStatus(std::string(kInterfaceName), serving);
}

void Server::Wait() {
  if (server_) server_->Wait();
}

void Server::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (!server_) return;
  for (auto* port : {shared_port_.get(), tls_http_port_.get()}) {
    if (port != nullptr) port->StopAccepting();
  }
  server_->Shutdown(deadline);
  pool_->Stop();
  reads_->Stop();
  read_calls_->End();
  // The HTTP/1.1 calls have ended with the workers and the read loop; their
  // replies go out.
  for (auto* port : {shared_port_.get(), tls_http_port_.get()}) {
    if (port != nullptr) port->Stop();
  }
}

}  // namespace artshow::host
