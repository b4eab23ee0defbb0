#pragma once
// The RPC server: ArtShow.ArtShow on the Triple (gRPC) protocol of the
// framework configuration, beside the gRPC server-reflection service and the
// standard health service (grpc.health.v1.Health).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/read_loop.h"
#include "host/dispatch.h"
#include "host/framework_config.h"
#include "host/service_base.h"

namespace grpc {
class Server;
}

namespace artshow::host {

class ConnectionLimit;
class DispatchService;
class Exposition;
class Metrics;
class ReadCalls;
class SharedPort;
class TripleHttp;
class UnknownMethodService;
class WorkerPool;

class Server {
 public:
  Server();
  // Shuts down at once if still serving.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the export protocol's ip:port (port 0: a free port) and serves
  // `provider`, which must outlive this server. Fails when already started or
  // when the address cannot be bound.
  Status Start(const FrameworkConfig& config, ArtShowServiceBase& provider);

  // The health of "" and "ArtShow.ArtShow": NOT_SERVING from Start until the
  // service is announced, SERVING then, NOT_SERVING again from the start of
  // the shutdown.
  // The database side of it: NOT_SERVING, whatever the above, while the
  // database does not answer.
  void SetServing(bool serving);
  void SetDatabaseReachable(bool reachable);

  // The port actually bound; 0 before Start.
  int port() const { return port_; }
  // The port of HTTP/1.1 over TLS; 0 when there is none.
  int http1_tls_port() const;

  // The calls' metrics, with the admission and health figures; after a
  // successful Start. Owners of other figures add their collectors to it.
  Metrics& metrics() { return *metrics_; }

  // A connection limit for a listener of this process (`listener` labels
  // it), counted in the metrics with the server's own.
  std::shared_ptr<ConnectionLimit> ListenerLimit(std::string listener, std::size_t max);

  // Blocks until the server has shut down.
  void Wait();

  // Stops accepting calls, lets calls in progress finish until `deadline`
  // (cancelling them after it) and waits for their operations to return.
  void Shutdown(std::chrono::system_clock::time_point deadline);
  void Shutdown() { Shutdown(std::chrono::system_clock::now()); }

 private:
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<WorkerPool> pool_;  // calls that write
  // Calls that only read; gRPC's are taken in from read_calls_' queue, which
  // the loop's thread waits in. The queue outlives gRPC's server and the loop.
  std::unique_ptr<ReadCalls> read_calls_;
  std::unique_ptr<ReadLoop> reads_;
  std::unique_ptr<DispatchService> service_;
  std::unique_ptr<UnknownMethodService> unknown_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<TripleHttp> http_;
  std::unique_ptr<SharedPort> shared_port_;
  std::unique_ptr<SharedPort> tls_http_port_;
  int port_ = 0;
  std::mutex limits_mu_;
  std::vector<std::shared_ptr<ConnectionLimit>> connection_limits_;
  std::mutex health_mu_;
  bool serving_ = false;
  bool database_reachable_ = true;
  // Sets the health from the two flags above; health_mu_ is held.
  void PublishHealth();
  void WriteServerMetrics(Exposition& out, std::size_t max_calls);
  // The HTTP/1.1 access, made on first use.
  TripleHttp& Http(DispatchService& dispatch, const ProtocolConfig& protocol);
  // The steps of Start: the metrics, workers and dispatch; gRPC's server
  // (listening on `address` unless it is empty: then connections are handed
  // to it); Triple's HTTP/1.1 over TLS on its own port.
  void MakeDispatch(const FrameworkConfig& config, ArtShowServiceBase& provider);
  std::unique_ptr<grpc::Server> BuildGrpc(const ProtocolConfig& protocol, const std::string& address,
                                          const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                          int& bound_port);
  Status StartHttp1Tls(const FrameworkConfig& config, const std::string& host, std::size_t max_connections);
};

}  // namespace artshow::host
