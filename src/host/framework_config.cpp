/*
 * Turns YAML text into a checked FrameworkConfig, or into one failure text that names its origin.
 * LoadFrameworkConfig reads the file and hands its text to ParseFrameworkConfig, which calls Read;
 * that walks the sections under "dubbo", mostly with one reader each. The readers start from the
 * structs' defaults and overwrite what the document sets, and they throw ConfigError at the first
 * bad value, so a half-read configuration is never returned. Order matters in Read: protocols,
 * registries and provider come before the checks that look ids up in them, and the timeouts are
 * compared once the sections are in.
 */
#include "host/framework_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <type_traits>

#include <yaml-cpp/yaml.h>

#include "common/text.h"
#include "host/service_base.h"

namespace artshow::host {
namespace {

// Failures while reading the document; caught once in ParseFrameworkConfig.
struct ConfigError {
  // The message without its prefix, which ParseFrameworkConfig puts in front.
  std::string reason;
};

std::string Where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ")";
}

// The scalar at `key` of map `node`, nullopt when absent or null.
std::optional<std::string> Scalar(const YAML::Node& node, const char* key, std::string_view path) {
  // Indexing a const node does not insert the key; a missing one yields an undefined node. The
  // presence test has to come first, because asking such a node for its type throws.
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) throw ConfigError{std::string(path) + "." + key + " must be a single value" + Where(value)};
  // A quoted empty value is a scalar too and comes back as an empty string, not as nullopt.
  return value.Scalar();
}

// A missing or null section becomes an empty map, so its reader runs as usual, finds no keys and
// leaves the defaults. A scalar or a list in its place is refused rather than taken for empty.
YAML::Node Section(const YAML::Node& node, const char* key, std::string_view path) {
  YAML::Node value = node[key];
  if (value && !value.IsNull() && !value.IsMap()) {
    throw ConfigError{std::string(path) + "." + key + " must be a mapping" + Where(value)};
  }
  return value && value.IsMap() ? value : YAML::Node(YAML::NodeType::Map);
}

// Accepts the text only if from_chars uses up all of it: "8x" stops at the x and fails, as do
// "+8", " 8" and a number too large for long. Both bounds are inclusive, and callers rely on them
// to keep their narrowing casts lossless.
long ParseInteger(const std::string& text, long low, long high, const std::string& what) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw ConfigError{what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", got \"" + text + "\""};
  }
  return value;
}

// An id list written as one value ("a, b") or as a sequence.
// 128 random bits in hex: the token of `token: true`.
std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Eight hex digits and the terminator. Padding to eight keeps the token at 32 characters: a
    // draw of 31 gives "0000001f".
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned int>(random()));
    token += part;
  }
  return token;
}

// Each scalar goes through SplitCommaList, also inside a sequence, so an item may itself hold
// several ids. An absent or null key gives an empty list, the same as naming none.
std::vector<std::string> IdList(const YAML::Node& node, const char* key, std::string_view path) {
  std::vector<std::string> ids;
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return ids;
  auto add = [&ids](std::string_view text) {
    // Copied into strings, since the list outlives the YAML nodes.
    for (std::string_view id : SplitCommaList(text)) ids.emplace_back(id);
  };
  if (value.IsScalar()) {
    add(value.Scalar());
  } else if (value.IsSequence()) {
    for (const auto& item : value) {
      if (!item.IsScalar()) throw ConfigError{std::string(path) + "." + key + " must list ids" + Where(item)};
      add(item.Scalar());
    }
  } else {
    throw ConfigError{std::string(path) + "." + key + " must list ids" + Where(value)};
  }
  return ids;
}

// A message size of at least 1 KiB and below 2 GiB (gRPC counts in int).
std::size_t SizeAt(const YAML::Node& node, const char* key, const std::string& path, std::size_t fallback) {
  auto text = Scalar(node, key, path);
  if (!text) return fallback;
  auto size = ParseByteSize(*text);
  if (!size) throw ConfigError{path + "." + key + ": " + size.error().message};
  // kMax is 2147483647, so "2GiB" (2147483648) is one byte too many, while "2047MiB" passes.
  constexpr std::size_t kMin = 1024, kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (*size < kMin || *size > kMax) {
    throw ConfigError{path + "." + key + " must be from 1KiB to 2GiB less one byte, got \"" + *text + "\""};
  }
  return *size;
}

// Reads into `out` the whole number at `key` of `node`, when set, which
// must lie in [low, high].
template <class Number>
void ReadCount(const YAML::Node& node, const char* key, const std::string& path, long low, long high, Number& out) {
  // An absent key leaves `out` alone, so the value it already holds is the default. The cast is
  // lossless only while `high` fits Number; keep that in mind when raising a bound.
  if (auto text = Scalar(node, key, path)) {
    out = static_cast<Number>(ParseInteger(*text, low, high, path + "." + key));
  }
}

// Declared ahead because ReadDuration and ReadMetrics use them before their definitions further
// down.
bool FlagAt(const std::string& text, const std::string& what);
std::chrono::milliseconds DurationAt(const std::string& text, const std::string& what, bool positive);

// Reads into `out` the duration at `key` of `node`, when set; `positive`
// refuses 0.
void ReadDuration(const YAML::Node& node, const char* key, const std::string& path, bool positive,
                  std::chrono::milliseconds& out) {
  if (auto text = Scalar(node, key, path)) out = DurationAt(*text, path + "." + key, positive);
}

// dubbo.limits: the request sizes and calls at once, and the pool's reruns
// and statement cache.
void ReadLimits(const YAML::Node& node, LimitsConfig& limits, PoolLimits& pool) {
  const std::string path = "dubbo.limits";
  // Lists stay far below the 65,535 values one statement can bind.
  ReadCount(node, "max-artworks", path, 1, 10'000, limits.requests.max_artworks);
  ReadCount(node, "max-list-ids", path, 1, 10'000, limits.requests.max_list_ids);
  ReadCount(node, "max-statuses", path, 1, 1'000, limits.requests.max_statuses);
  // 0 is a valid setting here and for statement-cache; the other counts of this section start at
  // 1.
  ReadCount(node, "transaction-retries", path, 0, 100, pool.transaction_retries);
  ReadCount(node, "max-calls", path, 1, 100'000, limits.max_calls);
  ReadCount(node, "statement-cache", path, 0, 1'000, pool.statement_cache);
}

// Works on the pool in place, so a key left out keeps the value the pool already has. The reply
// limit is not read here: Read sets it afterwards from the exported protocol.
void ReadDatabase(const YAML::Node& node, DatabaseConfig& database) {
  const std::string path = "dubbo.database";
  PoolLimits& pool = database.pool;
  ReadCount(node, "max-open", path, 1, 10'000, pool.max_open);
  ReadCount(node, "max-idle", path, 0, 10'000, pool.max_idle);
  ReadDuration(node, "conn-lifetime", path, true, pool.lifetime);
  // The client takes its timeouts in whole seconds.
  std::chrono::milliseconds io_timeout = pool.io_timeout;
  ReadDuration(node, "io-timeout", path, true, io_timeout);
  // Rounds up, so "1500ms" becomes 2s and the timeout is never shorter than asked. CheckBudgets
  // later compares against this rounded value.
  pool.io_timeout = std::chrono::ceil<std::chrono::seconds>(io_timeout);
  ReadDuration(node, "probe-interval", path, true, database.probe.interval);
  ReadDuration(node, "probe-timeout", path, true, database.probe.timeout);
  ReadCount(node, "probe-failures", path, 1, 1'000, database.probe.failures);
  ReadCount(node, "batch-keys", path, 1, 1'000, pool.batch_keys);
  ReadCount(node, "read-connections", path, 1, 1'000, pool.read_connections);
}

// `max-connections` of a listener's section, when set.
std::optional<std::size_t> MaxConnectionsAt(const YAML::Node& node, const std::string& path) {
  auto text = Scalar(node, "max-connections", path);
  if (!text) return std::nullopt;
  // 0 is refused, so leaving the key out is the one way to get the listener's own default.
  return static_cast<std::size_t>(ParseInteger(*text, 1, 10'000'000, path + ".max-connections"));
}

MetricsConfig ReadMetrics(const YAML::Node& node) {
  const std::string path = "dubbo.metrics";
  MetricsConfig metrics;
  if (auto text = Scalar(node, "enabled", path)) metrics.enabled = FlagAt(*text, path + ".enabled");
  ReadCount(node, "port", path, 0, 65'535, metrics.port);
  if (auto text = Scalar(node, "path", path)) {
    // An empty value fails here too, since it has no first character to match.
    if (!text->starts_with('/')) throw ConfigError{path + ".path must start with \"/\", got \"" + *text + "\""};
    metrics.path = *text;
  }
  metrics.max_connections = MaxConnectionsAt(node, path);
  return metrics;
}

TlsConfig ReadTls(const YAML::Node& node) {
  const std::string path = "dubbo.tls_config";
  TlsConfig tls;
  tls.cert_file = Scalar(node, "tls-cert-file", path).value_or("");
  tls.key_file = Scalar(node, "tls-key-file", path).value_or("");
  tls.ca_file = Scalar(node, "ca-cert-file", path).value_or("");
  // Both or neither. TlsConfig::Enabled looks at the certificate alone, and this rule is what lets
  // it stand for the key as well.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    throw ConfigError{path + ": tls-cert-file and tls-key-file go together"};
  }
  if (!tls.ca_file.empty() && tls.cert_file.empty()) {
    throw ConfigError{path + ": ca-cert-file needs tls-cert-file and tls-key-file"};
  }
  if (auto text = Scalar(node, "reload-interval", path)) {
    const auto interval = DurationAt(*text, path + ".reload-interval", true);
    // The cast below cuts to whole seconds: "1500ms" becomes 1s, and without this test "500ms"
    // would become an interval of 0.
    if (interval < std::chrono::seconds(1)) throw ConfigError{path + ".reload-interval must be at least 1s"};
    tls.reload_interval = std::chrono::duration_cast<std::chrono::seconds>(interval);
  }
  return tls;
}

// Runs for each entry under dubbo.protocols, exported or not, so a bad value in a protocol the
// service does not use still stops the load.
ProtocolConfig ReadProtocol(const std::string& id, const YAML::Node& node) {
  const std::string path = "dubbo.protocols." + id;
  // An entry with no body is null, not a map, and is refused here, where Section would let it pass
  // as empty.
  if (!node.IsMap()) throw ConfigError{path + " must be a mapping" + Where(node)};
  ProtocolConfig protocol;
  protocol.id = id;
  protocol.name = Scalar(node, "name", path).value_or("");
  protocol.ip = Scalar(node, "ip", path).value_or("");
  // Only a protocol named "tri" must give a port, which is why the name is read before it; others
  // keep 0.
  if (auto port = Scalar(node, "port", path)) {
    protocol.port = static_cast<int>(ParseInteger(*port, 0, 65535, path + ".port"));
  } else if (protocol.name == kTripleProtocol) {
    throw ConfigError{path + " has no port"};
  }
  ReadCount(node, "threads", path, 1, 4096, protocol.threads);
  if (auto stack = Scalar(node, "read-stack", path)) {
    auto size = ParseByteSize(*stack);
    // The failure test comes first because *size needs a value. Text that is no size gets the same
    // message as one out of range; both ends of the range are allowed.
    if (!size || *size < 64 * 1024 || *size > 64 * 1024 * 1024) {
      throw ConfigError{path + ".read-stack must be from 64KiB to 64MiB, got \"" + *stack + "\""};
    }
    protocol.read_stack_bytes = *size;
  }
  ReadCount(node, "read-fibers-kept", path, 0, 100'000, protocol.read_fibers_kept);
  // The present value doubles as the fallback, so an absent key assigns the default to itself.
  protocol.max_recv_msg_size = SizeAt(node, "max-server-recv-msg-size", path, protocol.max_recv_msg_size);
  protocol.max_send_msg_size = SizeAt(node, "max-server-send-msg-size", path, protocol.max_send_msg_size);
  if (auto http1 = Scalar(node, "http1", path)) protocol.http1 = FlagAt(*http1, path + ".http1");
  if (auto reflection = Scalar(node, "reflection", path)) {
    protocol.reflection = FlagAt(*reflection, path + ".reflection");
  }
  if (auto tls_port = Scalar(node, "http1-tls-port", path)) {
    protocol.http1_tls_port = static_cast<int>(ParseInteger(*tls_port, 0, 65535, path + ".http1-tls-port"));
  }
  // Binds the node, the path and the refusal of 0, so none of the times below can be set to zero.
  const auto duration = [&](const char* key, std::chrono::milliseconds& out) {
    ReadDuration(node, key, path, true, out);
  };
  duration("worker-idle-timeout", protocol.worker_idle_timeout);
  duration("http1-idle-timeout", protocol.http1_idle_timeout);
  duration("http1-write-timeout", protocol.http1_write_timeout);
  duration("preface-timeout", protocol.preface_timeout);
  duration("tls-handshake-timeout", protocol.tls_handshake_timeout);
  duration("max-connection-idle", protocol.max_connection_idle);
  duration("max-connection-age", protocol.max_connection_age);
  duration("max-connection-age-grace", protocol.max_connection_age_grace);
  duration("keepalive-time", protocol.keepalive_time);
  duration("keepalive-timeout", protocol.keepalive_timeout);
  duration("keepalive-min-time", protocol.keepalive_min_time);
  protocol.max_connections = MaxConnectionsAt(node, path);
  return protocol;
}

// The check sees the value after truncation: "999us" parses to 0ms and is refused when `positive`
// is set, although the text is above zero. A minus sign already fails in ParseDuration, which
// knows no signs.
std::chrono::milliseconds DurationAt(const std::string& text, const std::string& what, bool positive) {
  auto duration = ParseDuration(text);
  if (!duration) throw ConfigError{what + ": " + duration.error().message};
  if (positive && duration->count() <= 0) throw ConfigError{what + " must be at least 1ms, got \"" + text + "\""};
  return *duration;
}

// Only these two words count, whatever their case: "TRUE" is true, while "yes", "on" and "1" are
// refused.
bool FlagAt(const std::string& text, const std::string& what) {
  const std::string lower = AsciiLower(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  throw ConfigError{what + " must be true or false, got \"" + text + "\""};
}

RegistryConfig ReadRegistry(const std::string& id, const YAML::Node& node) {
  const std::string path = "dubbo.registries." + id;
  if (!node.IsMap()) throw ConfigError{path + " must be a mapping" + Where(node)};
  RegistryConfig registry;
  registry.id = id;
  // Takes keys known or not, but only with scalar values: a nested map, a list or a key without a
  // value is left out of `values`.
  for (const auto& entry : node) {
    if (entry.second.IsScalar()) registry.values[entry.first.Scalar()] = entry.second.Scalar();
  }
  registry.protocol = Scalar(node, "protocol", path).value_or("");
  registry.address = Scalar(node, "address", path).value_or("");
  registry.timeout = Scalar(node, "timeout", path).value_or("");
  if (!registry.timeout.empty()) registry.connect_timeout = DurationAt(registry.timeout, path + ".timeout", true);
  // Has to follow the line above, so that the session inherits the final wait: "timeout: 8s" alone
  // gives 8s for both, and adding "session: 20s" changes only the session. With neither key both
  // stay at kDefaultRegistryTimeout.
  registry.session_timeout = registry.connect_timeout;
  if (auto session = Scalar(node, "session", path))
    registry.session_timeout = DurationAt(*session, path + ".session", true);
  return registry;
}

LoggerConfig ReadLogger(const YAML::Node& node) {
  // The accepted spellings, compared in lower case. The one chosen is stored without mapping
  // synonyms, so "WARNING" becomes "warning", not "warn".
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info",     "warn",  "warning",
                                                 "error", "err",   "critical", "fatal", "off"};
  LoggerConfig logger;
  const std::string level = AsciiLower(Scalar(node, "level", "dubbo.logger").value_or(""));
  if (!level.empty() && std::ranges::find(kLevels, level) == std::end(kLevels)) {
    throw ConfigError{"dubbo.logger.level \"" + level +
                      "\" is not one of trace, debug, info, warn, error, critical, off"};
  }
  logger.level = level;
  // `file` is a path, or a mapping whose `name` is the path.
  const YAML::Node file = node["file"];
  // The map form must be split off first, since Scalar refuses anything but a single value. A list
  // goes on to that refusal.
  if (file && file.IsMap()) {
    logger.file = Scalar(file, "name", "dubbo.logger.file").value_or("");
  } else {
    logger.file = Scalar(node, "file", "dubbo.logger").value_or("");
  }
  return logger;
}

ShutdownConfig ReadShutdown(const YAML::Node& node) {
  const std::string path = "dubbo.shutdown";
  ShutdownConfig shutdown;
  // Passing false accepts 0 for the three shutdown times, where the protocol's times refuse it.
  ReadDuration(node, "timeout", path, false, shutdown.timeout);
  ReadDuration(node, "step-timeout", path, false, shutdown.step_timeout);
  ReadDuration(node, "consumer-update-wait-time", path, false, shutdown.consumer_update_wait);
  if (auto flag = Scalar(node, "internal-signal", path))
    shutdown.internal_signal = FlagAt(*flag, path + ".internal-signal");
  return shutdown;
}

// A call's budget ends its statements before the client's read timeout
// would take a statement still running for a lost link.
void CheckBudgets(const FrameworkConfig& config) {
  const std::chrono::milliseconds io_timeout = config.database.pool.io_timeout;
  // Equality fails too: with an io-timeout of 75s, a max-timeout of 75s is refused and 74999ms
  // passes.
  if (config.provider_max_timeout >= io_timeout) {
    throw ConfigError{"dubbo.provider.max-timeout (" + std::to_string(config.provider_max_timeout.count()) +
                      "ms) must be below dubbo.database.io-timeout (" + std::to_string(io_timeout.count()) + "ms)"};
  }
  // Here equality is fine. Raising only `timeout`, say to 90s, fails because max-timeout still
  // stands at its default of 60s.
  if (config.provider_timeout > config.provider_max_timeout) {
    throw ConfigError{"dubbo.provider.timeout (" + std::to_string(config.provider_timeout.count()) +
                      "ms) exceeds dubbo.provider.max-timeout (" + std::to_string(config.provider_max_timeout.count()) +
                      "ms)"};
  }
}

// dubbo.provider, apart from its service entry.
void ReadProvider(const YAML::Node& provider, FrameworkConfig& config) {
  config.provider_registry_ids = IdList(provider, "registry-ids", "dubbo.provider");
  if (auto timeout = Scalar(provider, "timeout", "dubbo.provider")) {
    config.provider_timeout = DurationAt(*timeout, "dubbo.provider.timeout", true);
  }
  if (auto timeout = Scalar(provider, "max-timeout", "dubbo.provider")) {
    config.provider_max_timeout = DurationAt(*timeout, "dubbo.provider.max-timeout", true);
  }
  // gRPC metadata keys are lower case on the wire, so "X-Api-Key" is stored as "x-api-key" to be
  // comparable with them.
  for (const std::string& key : IdList(provider, "credential-metadata", "dubbo.provider")) {
    config.credential_metadata.push_back(AsciiLower(key));
  }
}

// The service's own token: "true" makes a random one, "false" none.
void ReadToken(const YAML::Node& service, const std::string& service_path, ServiceConfig& out) {
  auto token = Scalar(service, "token", service_path);
  if (!token) return;
  // Only the comparison uses the lowered copy; a fixed token keeps its case. The words true and
  // false therefore cannot serve as fixed tokens.
  const std::string lower = AsciiLower(*token);
  if (lower == "true") {
    out.token = RandomToken();
    out.token_generated = true;
  } else if (lower != "false") {
    out.token = *token;
  }
}

// dubbo.provider.services.ArtShowProvider.
ServiceConfig ReadService(const YAML::Node& provider) {
  const YAML::Node services = Section(provider, "services", "dubbo.provider");
  const YAML::Node entry = services[std::string(kProviderKey)];
  // A missing key fails, but one with nothing after it ("ArtShowProvider:") is a null node and
  // counts as present: it becomes an empty map below, and the service takes its defaults.
  if (!entry) {
    throw ConfigError{"no service entry \"" + std::string(kProviderKey) + "\" under dubbo.provider.services"};
  }
  const std::string service_path = "dubbo.provider.services." + std::string(kProviderKey);
  if (!entry.IsNull() && !entry.IsMap()) throw ConfigError{service_path + " must be a mapping" + Where(entry)};
  const YAML::Node service = entry.IsMap() ? entry : YAML::Node(YAML::NodeType::Map);
  ServiceConfig out;
  out.key = kProviderKey;
  out.interface_name = Scalar(service, "interface", service_path).value_or(std::string(kInterfaceName));
  // The key can only confirm the built-in name; it is no way to rename the service.
  if (out.interface_name != kInterfaceName) {
    throw ConfigError{service_path + ".interface is \"" + out.interface_name + "\", but this provider implements " +
                      std::string(kInterfaceName)};
  }
  out.protocol_ids = IdList(service, "protocol-ids", service_path);
  out.registry_ids = IdList(service, "registry-ids", service_path);
  out.group = Scalar(service, "group", service_path).value_or("");
  out.version = Scalar(service, "version", service_path).value_or("");
  ReadToken(service, service_path, out);
  return out;
}

// The Triple protocol the service is exported on: among the protocols the
// service names, or among all of them when it names none.
std::string ExportProtocolId(const FrameworkConfig& config) {
  // Needs config.service and config.protocols filled in already.
  std::vector<std::string> candidates = config.service.protocol_ids;
  if (candidates.empty()) {
    for (const auto& [id, protocol] : config.protocols) candidates.push_back(id);
  }
  std::vector<std::string> triple;
  for (const auto& id : candidates) {
    auto it = config.protocols.find(id);
    // Can fail only for ids the service names itself, since those taken from the map are found
    // there again.
    if (it == config.protocols.end()) throw ConfigError{"protocol id \"" + id + "\" is not under dubbo.protocols"};
    // Protocols of another name are passed over without an error: "triple, other" yields triple if
    // only that one is named "tri".
    if (it->second.name == kTripleProtocol) triple.push_back(id);
  }
  if (triple.empty()) {
    throw ConfigError{"no protocol with name \"tri\" under dubbo.protocols for " + std::string(kProviderKey)};
  }
  // The choice must be unique; taking the first would make the served port depend on the sort
  // order of the ids.
  if (triple.size() > 1) {
    throw ConfigError{"several \"tri\" protocols (" + triple[0] + ", " + triple[1] + ", ...): name one in " +
                      "dubbo.provider.services." + std::string(kProviderKey) + ".protocol-ids"};
  }
  return triple.front();
}

void CheckRegistryIds(const FrameworkConfig& config) {
  // Copies both lists into a temporary that lives as long as the loop. Empty lists pass, which is
  // how a service runs without a registry.
  for (const auto& ids : {config.provider_registry_ids, config.service.registry_ids}) {
    for (const auto& id : ids) {
      if (!config.registries.contains(id))
        throw ConfigError{"registry id \"" + id + "\" is not under dubbo.registries"};
    }
  }
}

FrameworkConfig Read(const YAML::Node& document) {
  // IsMap is tested first: an empty document is null and a bare word is a scalar, which cannot be
  // indexed by key.
  if (!document.IsMap() || !document["dubbo"] || !document["dubbo"].IsMap()) {
    throw ConfigError{"no root key \"dubbo\" with the framework settings"};
  }
  const YAML::Node root = document["dubbo"];
  FrameworkConfig config;

  config.application.name = Scalar(Section(root, "application", "dubbo"), "name", "dubbo.application").value_or("");
  // With the section missing the loop does not run; having no protocol at all is reported later by
  // ExportProtocolId.
  for (const auto& entry : Section(root, "protocols", "dubbo")) {
    const std::string id = entry.first.Scalar();
    config.protocols.emplace(id, ReadProtocol(id, entry.second));
  }
  for (const auto& entry : Section(root, "registries", "dubbo")) {
    const std::string id = entry.first.Scalar();
    config.registries.emplace(id, ReadRegistry(id, entry.second));
  }
  const YAML::Node provider = Section(root, "provider", "dubbo");
  ReadProvider(provider, config);
  config.service = ReadService(provider);
  // Needs the registries and both id lists, so it has to follow ReadProvider and ReadService.
  CheckRegistryIds(config);
  config.export_protocol = ExportProtocolId(config);

  config.logger = ReadLogger(Section(root, "logger", "dubbo"));
  config.shutdown = ReadShutdown(Section(root, "shutdown", "dubbo"));
  ReadLimits(Section(root, "limits", "dubbo"), config.limits, config.database.pool);
  ReadDatabase(Section(root, "database", "dubbo"), config.database);
  // ExportProtocol() uses at(), which throws for an unknown id, so export_protocol must be set by
  // now. It also has to follow the reading of the protocols, whose send size it passes on.
  config.database.pool.max_reply_bytes = config.ExportProtocol().max_send_msg_size;
  config.metrics = ReadMetrics(Section(root, "metrics", "dubbo"));
  config.tls = ReadTls(Section(root, "tls_config", "dubbo"));
  // Comes after the provider and database readers, since it compares the values of both, defaults
  // included.
  CheckBudgets(config);
  return config;
}

}  // namespace

// Adds up pairs of number and unit in nanoseconds, shortening `text` from the front as it goes.
// "1m30s" gives 60'000'000'000 plus 30'000'000'000, that is 90'000ms. Steps that could overflow
// are tested beforehand, so too large a value fails instead of wrapping.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Holds its own copy of the view, taken before the loop eats into `text`, so the message quotes
  // the whole input.
  const auto invalid = [text] {
    return Fail("\"" + std::string(text) + "\" is not a duration such as 500ms, 3s or 1m30s");
  };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    std::int64_t nanoseconds;
  };
  // Longer names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1'000},
                                    {"\u00b5s", 1'000},
                                    {"ms", 1'000'000},
                                    {"s", 1'000'000'000},
                                    {"m", 60'000'000'000},
                                    {"h", 3'600'000'000'000}};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;  // nanoseconds
  while (!text.empty()) {
    std::int64_t whole = 0;
    std::int64_t fraction = 0, scale = 1;
    bool digits = false;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // Leaves room for any next digit: when whole passes this test, whole * 10 + 9 still fits in
      // 64 bits.
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + (text.front() - '0');
      digits = true;
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        if (scale < 1'000'000'000'000'000'000) {  // further digits are below a nanosecond
          // At most 18 digits are taken in, which keeps both fraction and scale within 64 bits.
          fraction = fraction * 10 + (text.front() - '0');
          scale *= 10;
        }
        digits = true;
        text.remove_prefix(1);
      }
    }
    // Digits on either side of the point will do: "1.s" and ".5s" are read, "s" and ".s" are not.
    if (!digits) return invalid();
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (text.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    text.remove_prefix(unit->name.size());
    // Dividing the limit avoids the overflow the product could have: for hours it is 2562047, so
    // "2562048h" is refused.
    if (whole > kMax / unit->nanoseconds) return invalid();
    const std::int64_t base = whole * unit->nanoseconds;
    // fraction / scale is below 1, so this is at most one unit; rounded to
    // the nearest nanosecond so that "0.1s" is exactly 100ms.
    const std::int64_t below = std::llround(static_cast<long double>(fraction) / static_cast<long double>(scale) *
                                            static_cast<long double>(unit->nanoseconds));
    if (below > kMax - base) return invalid();
    const std::int64_t part = base + below;
    if (total > kMax - part) return invalid();
    total += part;
  }
  // Drops what is left below a millisecond: "1500us" gives 1ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(total));
}

// Reads the leading digits and takes the rest as the unit: "512 KiB" gives 512 and, without the
// space and in lower case, "kib", hence 524288. A sign or a leading space fails, and so does
// "1.5MiB", because ".5mib" is no unit.
Result<std::size_t> ParseByteSize(std::string_view text) {
  const auto invalid = [text] {
    return Fail("\"" + std::string(text) + "\" is not a size such as 4194304, 512KiB or 4MiB");
  };
  std::uint64_t number = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || end == first) return invalid();
  std::string unit(end, last);
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  unit = AsciiLower(unit);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "b") {
    scale = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    scale = 1ULL << 10;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    scale = 1ULL << 20;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    scale = 1ULL << 30;
  } else {
    return invalid();
  }
  // Tested by division before multiplying, so that a huge number fails instead of wrapping to a
  // small size. scale is at least 1 here.
  if (number > std::numeric_limits<std::size_t>::max() / scale) return invalid();
  return static_cast<std::size_t>(number * scale);
}

Result<FrameworkConfig> ParseFrameworkConfig(std::string_view yaml, std::string_view origin) {
  const std::string prefix = "framework configuration " + std::string(origin) + ": ";
  // The order of the handlers matters: YAML::Exception derives from std::exception and must be
  // caught before it, or its message would lose the words "invalid YAML". ConfigError has no base
  // class and needs a handler of its own.
  try {
    FrameworkConfig config = Read(YAML::Load(std::string(yaml)));
    config.path = origin;
    return config;
  } catch (const ConfigError& e) {
    return Fail(prefix + e.reason);
  } catch (const YAML::Exception& e) {
    return Fail(prefix + "invalid YAML: " + e.what());
  } catch (const std::exception& e) {
    // Takes what the readers do not throw themselves, such as std::random_device failing while a
    // token is drawn.
    return Fail(prefix + e.what());
  }
}

Result<FrameworkConfig> LoadFrameworkConfig(const std::string& path) {
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on Linux and fail only at the
  // read. With `ec` the test does not throw; a path that does not exist gives false and is
  // reported by the open below.
  if (std::filesystem::is_directory(path, ec)) {
    return Fail("cannot read framework configuration " + path + ": it is a directory");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Copied at once, before building the message can change errno.
    const int error = errno;
    return Fail("cannot read framework configuration " + path + ": " + std::strerror(error));
  }
  std::ostringstream text;
  // An empty file gives an empty text, which Read then refuses for want of the "dubbo" key.
  text << file.rdbuf();
  if (file.bad()) return Fail("cannot read framework configuration " + path);
  return ParseFrameworkConfig(text.str(), path);
}

}  // namespace artshow::host
