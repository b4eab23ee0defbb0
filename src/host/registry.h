#pragma once
// Announcing ArtShow.ArtShow in ZooKeeper the way Dubbo's interface-level
// registry does, so that Dubbo consumers and plain clients that read the
// registry find every running replica:
//
//   /dubbo/ArtShow.ArtShow/providers/<URL-encoded provider URL>
//
// is an ephemeral node: it lives as long as this process's session. When the
// connection comes back the node is checked and put back if missing. When the
// session expires, or the registry has been out of reach for the whole
// session timeout (a server that lost its data never says "expired", it
// refuses the old session), a new session is opened and the node created
// again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "host/framework_config.h"
#include "host/host_address.h"
#include "host/provider_url.h"
#include "host/zookeeper.h"

namespace artshow::host {

// The ids of the registries the service is announced to: its own
// registry-ids, else the provider's, else every configured registry.
std::vector<std::string> ServiceRegistryIds(const FrameworkConfig& config);

// One ZooKeeper registry holding at most one provider node of this process.
class ZookeeperRegistry {
 public:
  // Connects; fails when the registry is not ZooKeeper or cannot be reached
  // within its timeout.
  static Result<std::unique_ptr<ZookeeperRegistry>> Connect(const RegistryConfig& config);
  // Stops keeping the node and closes the session (which removes the node).
  ~ZookeeperRegistry();
  ZookeeperRegistry(const ZookeeperRegistry&) = delete;
  ZookeeperRegistry& operator=(const ZookeeperRegistry&) = delete;

  // Creates the ephemeral node `path` (its parents as persistent nodes; a
  // node at `path` left by another session is replaced) and keeps it there
  // until Unregister. Logs and errors name it `shown_path` (the path with
  // the provider token masked); empty: `path` itself.
  Status Register(const std::string& path, const std::string& shown_path = {});
  // Deletes the node and stops keeping it. Safe to call more than once.
  Status Unregister();

  const RegistryConfig& config() const { return config_; }

 private:
  explicit ZookeeperRegistry(RegistryConfig config);
  zk::Session::Listener ListenerFor(std::uint64_t generation);
  void OnEvent(std::uint64_t generation, zk::SessionEvent event);
  void Keep();
  void Reconnect();
  Status Restore();
  // Places the node `path` in `session`; failures name it `shown_path`.
  static Status Place(zk::Session& session, const std::string& path, const std::string& shown_path);

  const RegistryConfig config_;
  const std::string hosts_;

  // Serialises the node operations and the replacement of the session.
  std::mutex ops_mu_;
  std::unique_ptr<zk::Session> session_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::string path_;                              // empty: nothing to keep
  std::string shown_path_;                        // path_ as logs and errors show it
  std::uint64_t generation_ = 0;                  // of session_, to ignore events of old ones
  std::chrono::milliseconds session_timeout_{0};  // granted to session_
  // Since when session_ has had no connection; empty while connected.
  std::optional<std::chrono::steady_clock::time_point> disconnected_since_;
  bool check_ = false;    // the node may be missing: look again
  bool expired_ = false;  // a new session is needed
  bool stopping_ = false;
  std::thread keeper_;
};

// The registries of the ArtShowProvider service. With none configured it
// does nothing and the service is served without a registry.
class Registration {
 public:
  // Connects to every registry of ServiceRegistryIds, one after the other.
  // Fails with "registry <id>: <reason>" for the first that is not ZooKeeper
  // or cannot be reached within its timeout.
  static Result<std::unique_ptr<Registration>> Connect(const FrameworkConfig& config);

  // Announces the service, served on `port`, in every registry.
  Status Register(const FrameworkConfig& config, int port);
  // Withdraws it from every registry; failures are logged. Idempotent.
  void Unregister();

  bool empty() const { return registries_.empty(); }
  // The provider URL announced, as logs may show it (the token masked);
  // empty before Register.
  const std::string& shown_url() const { return shown_url_; }

 private:
  std::vector<std::unique_ptr<ZookeeperRegistry>> registries_;
  std::string shown_url_;
};

}  // namespace artshow::host
