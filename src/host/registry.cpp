/*
 * Keeps one ephemeral node per configured registry alive for as long as the service is announced.
 * Session events arrive on the client's thread and only set flags under mu_; a keeper thread per
 * registry reads them, replaces a lost session and puts the node back. Node operations and the
 * session swap run under ops_mu_, and where both mutexes are held, ops_mu_ is taken first.
 * Registration builds the provider URL once and hands the same path to each registry, together
 * with a masked form for logs and errors.
 */
#include "host/registry.h"

#include <unistd.h>

#include "common/log.h"
#include "common/text.h"

namespace artshow::host {
namespace {

constexpr std::string_view kZookeeper = "zookeeper";
constexpr std::string_view kZookeeperScheme = "zookeeper://";
// How long the keeper waits before trying again after a failed attempt.
constexpr std::chrono::milliseconds kRetryInterval{1'000};

// Wall-clock time, because the value goes into the URL for other processes to read; the keeper
// measures outages with the steady clock instead.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host list of a registry address: "h1:2181,h2:2181", each part possibly
// written with the "zookeeper://" scheme.
std::string HostList(std::string_view address) {
  std::string hosts;
  for (std::string_view part : SplitCommaList(address)) {
    if (part.starts_with(kZookeeperScheme)) part.remove_prefix(kZookeeperScheme.size());
    if (!part.empty() && part.back() == '/') part.remove_suffix(1);
    if (part.empty()) continue;
    if (!hosts.empty()) hosts += ',';
    hosts += part;
  }
  return hosts;
}

// The provider URL in the last element has its slashes escaped, so the last '/' in the path is the
// one before the node name.
std::string ParentOf(std::string_view path) { return std::string(path.substr(0, path.rfind('/'))); }

// `error` with every mention of `path` written as `shown`.
Error Masked(Error error, const std::string& path, const std::string& shown) {
  for (std::string* text : {&error.message, &error.cause}) {
    // The search resumes behind the inserted text. This ends even when `shown` equals `path`, as
    // it does for a provider without a token.
    for (std::size_t at = text->find(path); at != std::string::npos; at = text->find(path, at + shown.size())) {
      text->replace(at, path.size(), shown);
    }
  }
  return error;
}

}  // namespace

std::vector<std::string> ServiceRegistryIds(const FrameworkConfig& config) {
  if (!config.service.registry_ids.empty()) return config.service.registry_ids;
  if (!config.provider_registry_ids.empty()) return config.provider_registry_ids;
  std::vector<std::string> all;
  for (const auto& [id, registry] : config.registries) all.push_back(id);
  return all;
}

// --- one ZooKeeper registry ---------------------------------------------------

namespace {

// The identity of `username` and `password` in the registry's settings.
std::optional<zk::Digest> DigestOf(const RegistryConfig& config) {
  const auto user = config.values.find("username");
  const auto password = config.values.find("password");
  // A password without a username counts as no identity. A username without a password gets an
  // empty one here, but Connect turns that configuration down before opening a session.
  if (user == config.values.end() || user->second.empty()) return std::nullopt;
  return zk::Digest{user->second, password == config.values.end() ? "" : password->second};
}

}  // namespace

ZookeeperRegistry::ZookeeperRegistry(RegistryConfig config)
    : config_(std::move(config)), hosts_(HostList(config_.address)) {}

Result<std::unique_ptr<ZookeeperRegistry>> ZookeeperRegistry::Connect(const RegistryConfig& config) {
  std::string protocol = config.protocol;
  if (protocol.empty() && config.address.starts_with(kZookeeperScheme)) protocol = kZookeeper;
  if (protocol != kZookeeper) {
    return Fail("protocol \"" + protocol + "\" is not supported, only \"zookeeper\"");
  }
  const auto digest = DigestOf(config);
  if (digest && !config.values.contains("password")) {
    return Fail("dubbo.registries." + config.id + " has a username and no password");
  }
  if (!digest) {
    log::Logger()->warn(
        "registry {}: no username and password: this provider's ZooKeeper nodes are open to anyone who reaches "
        "ZooKeeper (set dubbo.registries.{}.username and password to restrict them to that identity)",
        config.id, config.id);
  }
  // The object has to exist before the session does, because the listener captures its address.
  // Plain `new` is used since make_unique cannot reach the private constructor.
  std::unique_ptr<ZookeeperRegistry> registry(new ZookeeperRegistry(config));
  // Generation 0 matches the initial generation_, so events of this first session are accepted.
  auto session = zk::Session::Connect(registry->hosts_, config.session_timeout, config.connect_timeout,
                                      registry->ListenerFor(0), DigestOf(config));
  if (!session) return std::unexpected(session.error());
  registry->session_ = std::move(*session);
  // The server may grant another timeout than the one asked for, and the keeper has to count by
  // the granted one.
  registry->session_timeout_ = registry->session_->timeout();
  // Started last, so that Keep finds the session and its timeout in place. If connecting failed
  // above, there is no thread and the destructor skips the join.
  registry->keeper_ = std::thread([r = registry.get()] { r->Keep(); });
  return registry;
}

ZookeeperRegistry::~ZookeeperRegistry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The keeper uses session_, so it must be gone before the session is closed. mu_ is already
  // released here; Keep needs it to see stopping_ and return.
  if (keeper_.joinable()) keeper_.join();
  std::lock_guard ops(ops_mu_);
  session_.reset();
}

zk::Session::Listener ZookeeperRegistry::ListenerFor(std::uint64_t generation) {
  return [this, generation](zk::SessionEvent event) { OnEvent(generation, event); };
}

// On the client's thread: only notes what happened for the keeper.
void ZookeeperRegistry::OnEvent(std::uint64_t generation, zk::SessionEvent event) {
  {
    std::lock_guard lock(mu_);
    // A replaced session may still report, for example its own expiry; acting on that would throw
    // away the healthy session that took its place.
    if (generation != generation_ || stopping_) return;
    switch (event) {
      case zk::SessionEvent::kConnected:
        check_ = true;
        disconnected_since_.reset();
        break;
      case zk::SessionEvent::kExpired:
        expired_ = true;
        break;
      case zk::SessionEvent::kConnecting:
        // Only the first loss counts, so repeated attempts do not push the deadline back: with a
        // 10 s timeout, losses noted at 0 s and 4 s still lead to a new session at 10 s.
        if (!disconnected_since_) disconnected_since_ = std::chrono::steady_clock::now();
        break;
    }
  }
  switch (event) {
    case zk::SessionEvent::kConnected:
      log::Logger()->info("registry {}: connected to ZooKeeper {} again", config_.id, hosts_);
      break;
    case zk::SessionEvent::kConnecting:
      log::Logger()->warn("registry {}: lost the connection to ZooKeeper {}, reconnecting", config_.id, hosts_);
      break;
    case zk::SessionEvent::kExpired:
      log::Logger()->warn("registry {}: the ZooKeeper session expired, opening a new one", config_.id);
      break;
  }
  wake_.notify_all();
}

// Each pass handles the most serious condition first: an outage that has lasted too long becomes
// an expiry, an expiry a new session, and only then is the node checked. With nothing to do it
// sleeps until a flag changes.
void ZookeeperRegistry::Keep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!expired_ && disconnected_since_ &&
        std::chrono::steady_clock::now() - *disconnected_since_ >= session_timeout_) {
      log::Logger()->warn("registry {}: no connection to ZooKeeper {} for the session timeout; opening a new session",
                          config_.id, hosts_);
      expired_ = true;
    }
    if (expired_) {
      // Reconnect locks mu_ itself and may block on the network, while OnEvent and the destructor
      // need the mutex in the meantime.
      lock.unlock();
      Reconnect();
      lock.lock();
      continue;
    }
    if (check_) {
      // Cleared before the check runs, so that a reconnection reported during Restore sets it
      // again and leads to another look.
      check_ = false;
      lock.unlock();
      Status restored = Restore();
      lock.lock();
      if (!restored) {
        log::Logger()->warn("registry {}: {}; trying again", config_.id, restored.error().message);
        // True means stopping or expired, and the check need not be repeated: after an expiry,
        // Reconnect asks for one itself. When the interval passes without either, check_ is set
        // for the next try.
        if (wake_.wait_for(lock, kRetryInterval, [this] { return stopping_ || expired_; })) continue;
        check_ = true;
      }
      continue;
    }
    // The connection state on going to sleep decides between a wait with a deadline and one
    // without, so a change in either direction has to wake the keeper to choose again.
    const bool disconnected = disconnected_since_.has_value();
    const auto changed = [this, disconnected] {
      return stopping_ || expired_ || check_ || disconnected_since_.has_value() != disconnected;
    };
    if (disconnected) {
      // Once the deadline passes, the test at the top of the loop marks the session as expired.
      wake_.wait_until(lock, *disconnected_since_ + session_timeout_, changed);
    } else {
      wake_.wait(lock, changed);
    }
  }
}

// Opens a new session in place of the expired one, trying until it connects
// or the registry stops.
void ZookeeperRegistry::Reconnect() {
  for (;;) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Only the keeper thread changes generation_, so the number still holds when the session is
      // installed below.
      generation = generation_ + 1;
    }
    auto session =
        zk::Session::Connect(hosts_, config_.session_timeout, config_.connect_timeout, ListenerFor(generation),
                             DigestOf(config_));
    if (session) {
      std::unique_ptr<zk::Session> old;
      {
        // Waits for a Register or Unregister that is still working with the old session. Session,
        // timeout and generation then change together under mu_, so OnEvent never sees a mix.
        std::lock_guard ops(ops_mu_);
        std::lock_guard lock(mu_);
        old = std::move(session_);
        session_ = std::move(*session);
        session_timeout_ = session_->timeout();
        generation_ = generation;
        disconnected_since_.reset();
        expired_ = false;
        // The new session owns no node yet. The check is requested here because events it reported
        // before generation_ moved on were ignored.
        check_ = true;
      }
      return;  // `old` is closed here, outside the locks
    }
    log::Logger()->warn("registry {}: {}; trying again", config_.id, session.error().message);
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, kRetryInterval, [this] { return stopping_; })) return;
  }
}

// Puts the node back if it is registered and missing.
Status ZookeeperRegistry::Restore() {
  // Taken before path_ is read, which settles the race with Unregister: either the path is already
  // empty here, or Unregister waits and then deletes what this call placed.
  std::lock_guard ops(ops_mu_);
  std::string path, shown;
  {
    std::lock_guard lock(mu_);
    path = path_;
    shown = shown_path_;
  }
  if (path.empty() || !session_->connected()) return Ok();  // a later event brings us back
  if (auto placed = Place(*session_, path, shown); !placed) return placed;
  log::Logger()->info("registry {}: provider node in place again", config_.id);
  return Ok();
}

// Callers hold ops_mu_ for the whole sequence, so the session cannot be replaced between the look,
// the delete and the create.
Status ZookeeperRegistry::Place(zk::Session& session, const std::string& path, const std::string& shown_path) {
  const auto failed = [&](Error error) { return Fail(Masked(std::move(error), path, shown_path)); };
  if (auto made = session.CreatePersistentPath(ParentOf(path)); !made) return failed(made.error());
  // A node left by an earlier session with the same URL is replaced; one of
  // this session is already what we want. Another process may race us for
  // the path (the URL holds the pid and a time stamp, so only a restart of
  // the same process could), hence the few rounds.
  for (int round = 0; round < 3; ++round) {
    auto stat = session.Exists(path);
    if (!stat) return failed(stat.error());
    // Makes repeated checks cheap: after a short disconnection the session, and with it the node,
    // has usually survived and nothing is written.
    if (*stat && (*stat)->ephemeral_owner == session.id()) return Ok();
    if (*stat) {
      if (auto deleted = session.Delete(path); !deleted) return failed(deleted.error());
    }
    auto created = session.CreateEphemeral(path);
    if (!created) return failed(created.error());
    // A false result means that the node appeared after the look above; the next round examines
    // its owner. After three rounds lost this way the call fails.
    if (*created) return Ok();
  }
  return Fail("ZooKeeper " + session.hosts() + ": " + shown_path + " keeps being recreated by another session");
}

Status ZookeeperRegistry::Register(const std::string& path, const std::string& shown_path) {
  const std::string shown = shown_path.empty() ? path : shown_path;
  std::lock_guard ops(ops_mu_);
  if (auto placed = Place(*session_, path, shown); !placed) return placed;
  // The path is recorded only after the node was placed, so a failed Register leaves the keeper
  // nothing to restore. ops_mu_ is still held, so a session swap comes either before the placing
  // or after the path is known to Restore.
  std::lock_guard lock(mu_);
  path_ = path;
  shown_path_ = shown;
  return Ok();
}

Status ZookeeperRegistry::Unregister() {
  std::string path, shown;
  {
    std::lock_guard lock(mu_);
    // Emptying path_ first stops the keeper from putting the node back, and makes a second call
    // return at once. It also means that a failed delete is not tried again.
    path.swap(path_);
    shown.swap(shown_path_);
    check_ = false;
  }
  if (path.empty()) return Ok();
  std::lock_guard ops(ops_mu_);
  // Without a connection the node goes with the session, when it expires or
  // is closed.
  if (!session_->connected()) return Ok();
  if (auto deleted = session_->Delete(path); !deleted) return Fail(Masked(deleted.error(), path, shown));
  return Ok();
}

// --- the service's registries -------------------------------------------------

Result<std::unique_ptr<Registration>> Registration::Connect(const FrameworkConfig& config) {
  auto registration = std::make_unique<Registration>();
  for (const std::string& id : ServiceRegistryIds(config)) {
    auto registry = ZookeeperRegistry::Connect(config.registries.at(id));
    // Returning destroys `registration`, which closes the sessions already opened for earlier ids.
    if (!registry) return Fail("registry " + id + ": " + registry.error().message);
    registration->registries_.push_back(std::move(*registry));
  }
  return registration;
}

Status Registration::Register(const FrameworkConfig& config, int port) {
  if (registries_.empty()) return Ok();
  const AnnouncedHost host = HostToAnnounce(config.ExportProtocol().ip);
  ProviderUrl url;
  url.ip = host.ip;
  url.anyhost = host.anyhost;
  url.port = port;
  url.application = config.application.name;
  url.group = config.service.group;
  url.version = config.service.version;
  url.token = config.service.token;
  url.pid = static_cast<long>(::getpid());
  url.timestamp_ms = NowMillis();
  // Consumers read the token from the node; logs and errors show it masked.
  const std::string path = ProviderNodePath(FormatProviderUrl(url));
  shown_url_ = ShownProviderUrl(url);
  const std::string shown_path = ProviderNodePath(shown_url_);
  for (auto& registry : registries_) {
    if (auto registered = registry->Register(path, shown_path); !registered) {
      // Registries handled before the failing one keep their node until Unregister or destruction.
      return Fail("registry " + registry->config().id + ": " + registered.error().message);
    }
    log::Logger()->info("registry {}: registered {}", registry->config().id, shown_url_);
  }
  return Ok();
}

void Registration::Unregister() {
  for (auto& registry : registries_) {
    // A failure does not end the loop, so one unreachable registry does not keep the node in the
    // others.
    if (auto removed = registry->Unregister(); !removed) {
      log::Logger()->warn("registry {}: {}", registry->config().id, removed.error().message);
    }
  }
}

}  // namespace artshow::host
