#pragma once
// The metrics listener: HTTP/1.1 on a port of its own (so that it can be
// firewalled apart from the service port), answering GET <path> with the
// exposition and every other request with 404 or 405. One thread serves it;
// scrapes are rare and small.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "host/connection_limit.h"

namespace artshow::host {

struct MetricsListenerConfig {
  std::string ip;  // empty: every interface
  int port = 22222;  // 0: the system chooses (tests)
  std::string path = "/metrics";
};

class MetricsServer {
 public:
  // Binds and starts serving `scrape()` at once, holding no more
  // connections than `connections` allows; fails with a message naming the
  // address when it cannot bind.
  static Result<std::unique_ptr<MetricsServer>> Start(const MetricsListenerConfig& config,
                                                      std::function<std::string()> scrape,
                                                      std::shared_ptr<ConnectionLimit> connections);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }

 private:
  struct State;
  explicit MetricsServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace artshow::host
