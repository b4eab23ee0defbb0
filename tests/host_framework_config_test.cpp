// Loading the framework configuration (Dubbo YAML layout).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/connection_limit.h"
#include "host/framework_config.h"

namespace artshow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The smallest file these tests load: one tri protocol with a port and an empty ArtShowProvider
// entry. It ends inside the `dubbo` mapping, so a test can append another section indented by two
// spaces, as the TLS cases do.
constexpr const char* kMinimal = R"(
dubbo:
  application:
    name: artshow
  protocols:
    triple:
      name: tri
      port: 20000
  provider:
    services:
      ArtShowProvider: {}
)";

// Whatever kMinimal leaves out must come back as a default, and an absent text setting as an empty
// string.
TEST(HostConfig, MinimalFileTakesTheDefaults) {
  auto config = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->application.name, "artshow");
  EXPECT_EQ(config->service.interface_name, "ArtShow.ArtShow");
  // With no protocol-ids, the only protocol named tri is chosen. What is stored is its key under
  // `protocols`, triple, not its name, and that key is what looks the entry up again.
  EXPECT_EQ(config->export_protocol, "triple");
  const auto& protocol = config->ExportProtocol();
  EXPECT_EQ(protocol.port, 20000);
  EXPECT_EQ(protocol.ip, "");
  EXPECT_EQ(protocol.threads, host::kDefaultWorkerThreads);
  EXPECT_EQ(protocol.worker_idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(protocol.read_stack_bytes, 256u * 1024);
  EXPECT_EQ(protocol.read_fibers_kept, 64u);
  EXPECT_TRUE(config->registries.empty());
  EXPECT_EQ(config->logger.file, "");
  EXPECT_EQ(config->logger.level, "");
}

// Two protocols are named tri here, so the service has to pick one through protocol-ids; without
// that the file would be refused as ambiguous. The values of `chosen` differ from those of `plain`
// and from the defaults, so reading the wrong entry shows up.
TEST(HostConfig, FullFileIsRead) {
  auto config = host::ParseFrameworkConfig(R"(
dubbo:
  application: {name: artshow}
  registries:
    zk:
      protocol: zookeeper
      address: 127.0.0.1:2181
      timeout: 3s
      group: art
  protocols:
    plain:
      name: tri
      port: 20001
    chosen:
      name: tri
      ip: 127.0.0.1
      port: "20002"
      threads: 8
      worker-idle-timeout: 5s
      read-stack: 1MiB
      read-fibers-kept: 16
    legacy:
      name: dubbo
      port: 20880
  provider:
    registry-ids: zk
    services:
      ArtShowProvider:
        interface: ArtShow.ArtShow
        protocol-ids: [chosen]
  logger:
    level: WARN
    file:
      name: logs/artshow.log
)",
                                           "full.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->export_protocol, "chosen");
  EXPECT_EQ(config->ExportProtocol().ip, "127.0.0.1");
  // The port is quoted in the YAML and must still be read as a number.
  EXPECT_EQ(config->ExportProtocol().port, 20002);
  EXPECT_EQ(config->ExportProtocol().threads, 8u);
  EXPECT_EQ(config->ExportProtocol().worker_idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(config->ExportProtocol().read_stack_bytes, 1024u * 1024);
  EXPECT_EQ(config->ExportProtocol().read_fibers_kept, 16u);
  // A single id written as a plain value is read as a list of one, while protocol-ids above uses
  // the bracketed form.
  EXPECT_THAT(config->provider_registry_ids, ElementsAre("zk"));
  ASSERT_TRUE(config->registries.contains("zk"));
  EXPECT_EQ(config->registries.at("zk").protocol, "zookeeper");
  EXPECT_EQ(config->registries.at("zk").address, "127.0.0.1:2181");
  // `timeout` keeps the text as written, and `values` gives access to a registry's settings by
  // their YAML key.
  EXPECT_EQ(config->registries.at("zk").timeout, "3s");
  EXPECT_EQ(config->registries.at("zk").values.at("group"), "art");
  // The level is written as WARN and stored in lower case, so code comparing it needs just one
  // spelling.
  EXPECT_EQ(config->logger.level, "warn");
  EXPECT_EQ(config->logger.file, "logs/artshow.log");
}

// The `limits` section feeds two places: the list limits go to the request limits, while
// transaction-retries and statement-cache go to the database pool.
TEST(HostConfig, LimitsAndMessageSizesHaveDefaultsAndAreRead) {
  auto defaults = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->ExportProtocol().max_recv_msg_size, 4u * 1024 * 1024);
  EXPECT_EQ(defaults->ExportProtocol().max_send_msg_size, 4u * 1024 * 1024);
  EXPECT_EQ(defaults->limits.requests.max_artworks, 1000u);
  EXPECT_EQ(defaults->limits.requests.max_list_ids, 1000u);
  EXPECT_EQ(defaults->limits.requests.max_statuses, 64u);
  EXPECT_EQ(defaults->database.pool.transaction_retries, 3);

  auto config = host::ParseFrameworkConfig(R"(
dubbo:
  protocols:
    triple:
      name: tri
      port: 20000
      max-server-recv-msg-size: 8MiB
      max-server-send-msg-size: 512kb
  provider:
    services:
      ArtShowProvider: {}
  limits:
    max-artworks: 200
    max-list-ids: 50
    max-statuses: 4
    transaction-retries: 0
    statement-cache: 8
)",
                                           "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->ExportProtocol().max_recv_msg_size, 8u * 1024 * 1024);
  // Units count in steps of 1024 even when spelled kb: 512kb is 524288 bytes, not 512000.
  EXPECT_EQ(config->ExportProtocol().max_send_msg_size, 512u * 1024);
  // The pool refuses to read a reply the protocol could not send.
  EXPECT_EQ(config->database.pool.max_reply_bytes, 512u * 1024);
  EXPECT_EQ(config->database.pool.statement_cache, 8);
  EXPECT_EQ(config->limits.requests.max_artworks, 200u);
  EXPECT_EQ(config->limits.requests.max_list_ids, 50u);
  EXPECT_EQ(config->limits.requests.max_statuses, 4u);
  // A written 0 turns retries off and must not fall back to the default of 3.
  EXPECT_EQ(config->database.pool.transaction_retries, 0);
}

// Three groups of time and count settings are read from two sections, `provider` and `database`.
// They aren't independent: the default call budget must fit under its cap, and the database read
// timeout must lie above that cap.
TEST(HostConfig, TheCallBudgetThePoolAndTheProbeHaveDefaultsAndAreRead) {
  using namespace std::chrono_literals;
  auto defaults = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_EQ(defaults->provider_timeout, 10s);
  EXPECT_EQ(defaults->provider_max_timeout, 60s);
  EXPECT_EQ(defaults->database.pool.max_open, 100);
  EXPECT_EQ(defaults->database.pool.max_idle, 20);
  EXPECT_EQ(defaults->database.pool.lifetime, 30s);
  // The default leaves 15s above the 60s cap on a call's budget, so a read isn't cut off while the
  // call may still be waiting for it.
  EXPECT_EQ(defaults->database.pool.io_timeout, 75s);
  EXPECT_EQ(defaults->database.probe.interval, 1s);
  EXPECT_EQ(defaults->database.probe.timeout, 1s);
  EXPECT_EQ(defaults->database.probe.failures, 3);
  EXPECT_EQ(defaults->database.pool.read_connections, 4);

  // The new values have to keep the same order: 2.5s for the default budget, 15s for the cap and
  // 20s for the read timeout. Raising max-timeout to 20s or more here without raising io-timeout
  // as well would make the file invalid.
  auto config = host::ParseFrameworkConfig(R"(
dubbo:
  protocols:
    triple:
      name: tri
      port: 20000
  provider:
    timeout: 2500ms
    max-timeout: 15s
    services:
      ArtShowProvider: {}
  database:
    max-open: 40
    max-idle: 5
    conn-lifetime: 1m
    io-timeout: 20s
    probe-interval: 500ms
    probe-timeout: 250ms
    probe-failures: 2
    read-connections: 6
)",
                                           "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->provider_timeout, 2500ms);
  EXPECT_EQ(config->provider_max_timeout, 15s);
  EXPECT_EQ(config->database.pool.max_open, 40);
  EXPECT_EQ(config->database.pool.max_idle, 5);
  EXPECT_EQ(config->database.pool.lifetime, 60s);
  EXPECT_EQ(config->database.pool.read_connections, 6);
  EXPECT_EQ(config->database.pool.io_timeout, 20s);
  EXPECT_EQ(config->database.probe.interval, 500ms);
  EXPECT_EQ(config->database.probe.timeout, 250ms);
  EXPECT_EQ(config->database.probe.failures, 2);

  // A budget the read timeout would cut short, or a default budget beyond the cap.
  for (const char* bad :
       {"  provider:\n    timeout: 0\n", "  database:\n    max-open: 0\n", "  database:\n    probe-timeout: soon\n",
        "  database:\n    io-timeout: 60s\n", "  provider:\n    max-timeout: 5s\n"}) {
    // The last two fragments fail only against defaults they don't mention. An io-timeout of 60s
    // equals the default cap of 60s, and equal is already refused; a max-timeout of 5s lies below
    // the default budget of 10s.
    SCOPED_TRACE(bad);
    // A fragment that opens `provider` itself gets just the `services` lines after it, and the
    // other fragments get a whole provider section. Either way the ArtShowProvider entry is
    // present and `provider` is opened once, so neither can be the cause of the refusal.
    auto refused = host::ParseFrameworkConfig(
        std::string("dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 1\n") + bad +
            (std::string(bad).starts_with("  provider") ? "    services:\n      ArtShowProvider: {}\n"
                                                         : "  provider:\n    services:\n      ArtShowProvider: {}\n"),
        "dubbo.yaml");
    EXPECT_FALSE(refused.has_value());
  }
}

TEST(HostConfig, MetricsAreOffByDefaultAndTheirSettingsAreRead) {
  auto defaults = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_FALSE(defaults->metrics.enabled);
  EXPECT_EQ(defaults->metrics.port, 22222);
  EXPECT_EQ(defaults->metrics.path, "/metrics");

  // The head ends with an open `metrics:` key, so each fragment supplies its children with four
  // spaces of indentation.
  const std::string head = "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 1\n"
                           "  provider:\n    services:\n      ArtShowProvider: {}\n  metrics:\n";
  auto config = host::ParseFrameworkConfig(head + "    enabled: true\n    port: 9100\n    path: /prom\n", "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(config->metrics.enabled);
  EXPECT_EQ(config->metrics.port, 9100);
  EXPECT_EQ(config->metrics.path, "/prom");

  // One fault for each setting: a word that isn't a boolean, a port above 65535, and a path
  // without its leading slash. The check below asks only that the message names a key under
  // dubbo.metrics, not for its full wording.
  for (const char* bad : {"    enabled: maybe\n", "    port: 70000\n", "    path: metrics\n"}) {
    auto refused = host::ParseFrameworkConfig(head + bad, "dubbo.yaml");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().message.find("dubbo.metrics."), std::string::npos) << refused.error().message;
  }
}

// Covers who may call and how: reflection, HTTP/1, the service token, the metadata keys that carry
// credentials, and TLS.
TEST(HostConfig, AccessSettingsHaveDefaultsAndAreRead) {
  auto defaults = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_TRUE(defaults->ExportProtocol().reflection);
  EXPECT_TRUE(defaults->ExportProtocol().http1);
  EXPECT_EQ(defaults->service.token, "");
  EXPECT_TRUE(defaults->credential_metadata.empty());

  // Builds a file from extra protocol lines, which need six spaces of indentation to join
  // `triple`, and a token. The token goes in without quotes, so the file holds a bare true or
  // false, just as a user would write it.
  auto file = [](const std::string& protocol_extra, const std::string& token) {
    return "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 1\n" + protocol_extra +
           "  provider:\n    credential-metadata: [X-Api-Key, x-session]\n    services:\n      ArtShowProvider:\n"
           "        token: " + token + "\n";
  };
  auto fixed = host::ParseFrameworkConfig(
      file("      reflection: false\n      http1: false\n      http1-idle-timeout: 5s\n      http1-tls-port: 20443\n",
           "abc"),
      "dubbo.yaml");
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_FALSE(fixed->ExportProtocol().reflection);
  EXPECT_FALSE(fixed->ExportProtocol().http1);
  EXPECT_EQ(fixed->ExportProtocol().http1_idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(fixed->ExportProtocol().http1_tls_port, 20443);
  // The port is an optional: unset differs from any number, 0 included.
  EXPECT_FALSE(defaults->ExportProtocol().http1_tls_port.has_value());
  EXPECT_EQ(fixed->service.token, "abc");
  EXPECT_FALSE(fixed->service.token_generated);
  // Keys are stored in lower case, which is how gRPC metadata keys arrive, so X-Api-Key has to
  // become x-api-key for a lookup to match.
  EXPECT_THAT(fixed->credential_metadata, ElementsAre("x-api-key", "x-session"));

  // The word true asks for a drawn token instead of being the token itself. The same text is
  // parsed twice so that a constant or a value derived from the file would be noticed.
  auto drawn = host::ParseFrameworkConfig(file("", "true"), "dubbo.yaml");
  auto drawn_again = host::ParseFrameworkConfig(file("", "true"), "dubbo.yaml");
  ASSERT_TRUE(drawn && drawn_again);
  EXPECT_TRUE(drawn->service.token_generated);
  EXPECT_EQ(drawn->service.token.size(), 32U);
  EXPECT_NE(drawn->service.token, drawn_again->service.token) << "a random token per start";
  // The word false means no token; it must not end up as the five-letter token "false".
  auto off = host::ParseFrameworkConfig(file("", "false"), "dubbo.yaml");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->service.token, "");

  // Appending to kMinimal works because its last line is still inside `dubbo`. Each TLS fragment
  // then adds keys with four spaces of indentation.
  const std::string tls = std::string(kMinimal) + "  tls_config:\n";
  auto with_tls = host::ParseFrameworkConfig(
      tls + "    tls-cert-file: s.pem\n    tls-key-file: s.key\n    ca-cert-file: ca.pem\n    reload-interval: 30s\n",
      "dubbo.yaml");
  ASSERT_TRUE(with_tls) << with_tls.error().message;
  EXPECT_TRUE(with_tls->tls.Enabled());
  EXPECT_EQ(with_tls->tls.ca_file, "ca.pem");
  EXPECT_EQ(with_tls->tls.reload_interval, std::chrono::seconds(30));
  EXPECT_FALSE(defaults->tls.Enabled());
  // A certificate without its key is refused, and so is a CA file without a certificate pair. The
  // third fragment has a complete pair, so only its 10ms reload interval can be the reason.
  for (const char* bad : {"    tls-cert-file: s.pem\n", "    ca-cert-file: ca.pem\n",
                          "    tls-cert-file: s.pem\n    tls-key-file: s.key\n    reload-interval: 10ms\n"}) {
    auto half = host::ParseFrameworkConfig(tls + bad, "dubbo.yaml");
    ASSERT_FALSE(half.has_value()) << bad;
    EXPECT_THAT(half.error().message, HasSubstr("dubbo.tls_config")) << bad;
  }

  // The message holds the protocol's own key, triple, so a file with several protocols shows which
  // entry is wrong.
  auto refused = host::ParseFrameworkConfig(file("      reflection: maybe\n", "abc"), "dubbo.yaml");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("dubbo.protocols.triple.reflection"));
}

// The bounds on connections: every one a setting with a default.
TEST(HostConfig, ConnectionBoundsHaveDefaultsAndAreRead) {
  using namespace std::chrono_literals;
  // Ties a YAML key to the field it fills through a pointer to member, so one table drives the
  // default check, the written file and the check of what was read. A new duration setting needs
  // only one more row.
  struct Setting {
    const char* key;
    std::chrono::milliseconds host::ProtocolConfig::*field;
    std::chrono::milliseconds fallback;
  };
  const Setting settings[] = {
      {"http1-write-timeout", &host::ProtocolConfig::http1_write_timeout, 30s},
      {"preface-timeout", &host::ProtocolConfig::preface_timeout, 10s},
      {"tls-handshake-timeout", &host::ProtocolConfig::tls_handshake_timeout, 10s},
      {"max-connection-idle", &host::ProtocolConfig::max_connection_idle, 5min},
      {"max-connection-age", &host::ProtocolConfig::max_connection_age, 30min},
      {"max-connection-age-grace", &host::ProtocolConfig::max_connection_age_grace, 1min},
      {"keepalive-time", &host::ProtocolConfig::keepalive_time, 1min},
      {"keepalive-timeout", &host::ProtocolConfig::keepalive_timeout, 20s},
      {"keepalive-min-time", &host::ProtocolConfig::keepalive_min_time, 10s},
  };
  auto defaults = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(defaults) << defaults.error().message;
  // The text stops inside the `triple` entry so that the loop can go on adding keys to it;
  // `provider` may follow only once the loop is done.
  std::string written =
      "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 1\n      max-connections: 300\n";
  int seconds = 1;
  for (const auto& setting : settings) {
    EXPECT_EQ(defaults->ExportProtocol().*setting.field, setting.fallback) << setting.key;
    // Each key gets a different value, 1s for the first row up to 9s for the ninth. Two keys
    // mapped to each other's fields would otherwise pass unnoticed.
    written += std::string("      ") + setting.key + ": " + std::to_string(seconds++) + "s\n";
  }
  written += "  provider:\n    services:\n      ArtShowProvider: {}\n  metrics:\n    max-connections: 5\n";
  auto config = host::ParseFrameworkConfig(written, "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  // The count starts again at 1 and the table is walked in the same order, so each row expects the
  // very number written for it.
  seconds = 1;
  for (const auto& setting : settings) {
    EXPECT_EQ(config->ExportProtocol().*setting.field, std::chrono::seconds(seconds++)) << setting.key;
  }
  EXPECT_EQ(config->ExportProtocol().max_connections, 300u);
  EXPECT_EQ(config->metrics.max_connections, 5u);
  // With no cap written the field stays empty instead of holding a number, and CapsFor works one
  // out from the descriptor limit.
  EXPECT_FALSE(defaults->ExportProtocol().max_connections.has_value());
  // Zero is refused: it means neither "unlimited" nor "unset".
  auto zero = host::ParseFrameworkConfig(
      "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 1\n      max-connections: 0\n"
      "  provider:\n    services:\n      ArtShowProvider: {}\n",
      "dubbo.yaml");
  ASSERT_FALSE(zero.has_value());
  EXPECT_THAT(zero.error().message, HasSubstr("dubbo.protocols.triple.max-connections"));
}

// Unset caps share the descriptors left once the pool, the probe and the
// process's own files are provided for; set ones are kept.
TEST(HostConfig, ConnectionCapsStayUnderTheDescriptorLimit) {
  auto config = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  // Pinned here so that the sums below don't depend on the pool's default.
  config->database.pool.max_open = 100;
  const auto at_1024 = host::CapsFor(*config, 1024);
  EXPECT_EQ(at_1024.metrics, 64u);
  // From 1024 descriptors, 256 are held back for the process, 101 for the pool's 100 connections
  // and the probe's one, and 64 for the metrics listener. That leaves 603 for the service.
  EXPECT_EQ(at_1024.service, 1024u - 256 - 101 - 64);
  // Here the reserve alone exceeds the limit: 300 - 256 - 101 is -57. An unsigned subtraction
  // would wrap to a huge cap, so both results must stop at 1.
  const auto tiny = host::CapsFor(*config, 300);
  EXPECT_EQ(tiny.service, 1u) << "at least one connection";
  EXPECT_EQ(tiny.metrics, 1u);
  config->tls.cert_file = "s.pem";
  // An optional holding 0 still counts as set, so together with the certificate this gives gRPC a
  // second port of its own. The 603 descriptors are then split, and whole division makes each
  // share 301.
  config->protocols.at(config->export_protocol).http1_tls_port = 0;
  EXPECT_EQ(host::CapsFor(*config, 1024).service, (1024u - 256 - 101 - 64) / 2) << "gRPC's TLS port shares the rest";
  // Written caps are returned as they are: with the TLS port still set, 7 is neither halved nor
  // replaced by a computed share.
  config->protocols.at(config->export_protocol).max_connections = 7;
  config->metrics.max_connections = 3;
  const auto set = host::CapsFor(*config, 1024);
  EXPECT_EQ(set.service, 7u);
  EXPECT_EQ(set.metrics, 3u);
}

// Units are read without regard to case, the B may be left off, a space may stand before the unit,
// and a bare number counts bytes.
TEST(HostConfig, ByteSizesTakeTheirUnits) {
  struct Case {
    const char* text;
    std::size_t bytes;  // 0: refused
  };
  // The last two refusals overflow at different points. Twenty nines don't fit in 64 bits at all,
  // while 18446744073709551615 is the largest value that does and overflows only when multiplied
  // by the unit. Checking the digits alone would miss the second.
  const Case cases[] = {{"4194304", 4194304},
                        {"4MiB", 4194304},
                        {"4mb", 4194304},
                        {"4 M", 4194304},
                        {"512KiB", 524288},
                        {"1GiB", 1u << 30},
                        {"10B", 10},
                        {"", 0},
                        {"MiB", 0},
                        {"-1", 0},
                        {"4TiB", 0},
                        {"99999999999999999999", 0},
                        {"18446744073709551615GiB", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto size = host::ParseByteSize(c.text);
    // Zero can mark a refusal because no row expects a size of 0 bytes; a row for the text "0"
    // would need another marker.
    if (c.bytes == 0) {
      EXPECT_FALSE(size);
    } else {
      ASSERT_TRUE(size) << size.error().message;
      EXPECT_EQ(*size, c.bytes);
    }
  }
}

// Each row breaks one thing in an otherwise complete file and names the part of the message that
// tells the user what to mend. The label goes into the trace, so a failure points at its row.
TEST(HostConfig, InvalidFilesAreRefusedWithAReason) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string reason;
  };
  const std::string provider = "  provider:\n    services:\n      ArtShowProvider: {}\n";
  // The last line belongs to the `triple` entry, so a row can add a protocol key straight after it
  // with six spaces, as the read-stack and message size rows do. Such a key has to come before
  // `provider` is appended.
  const std::string triple = "  protocols:\n    triple:\n      name: tri\n      port: 20000\n";
  // Several rows sit at or near a limit. A message size of 2GiB is 2147483648 bytes, one more than
  // a signed 32-bit int holds. A port of 70000 exceeds 65535, a list limit of 0 lies just below
  // its minimum of 1, and -1 retries just below the 0 that is allowed.
  const std::vector<Case> cases = {
      {"empty file", "", "no root key \"dubbo\""},
      {"other root", "spring:\n  name: x\n", "no root key \"dubbo\""},
      {"not YAML", "dubbo: [unclosed\n", "invalid YAML"},
      {"no protocols", "dubbo:\n" + provider, "no protocol with name \"tri\""},
      {"no tri protocol", "dubbo:\n  protocols:\n    d:\n      name: dubbo\n      port: 20880\n" + provider,
       "no protocol with name \"tri\""},
      {"tri without port", "dubbo:\n  protocols:\n    triple:\n      name: tri\n" + provider,
       "dubbo.protocols.triple has no port"},
      {"port out of range", "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: 70000\n" + provider,
       "dubbo.protocols.triple.port must be a whole number from 0 to 65535, got \"70000\""},
      {"port not a number", "dubbo:\n  protocols:\n    triple:\n      name: tri\n      port: http\n" + provider,
       "dubbo.protocols.triple.port must be a whole number"},
      {"several tri protocols",
       "dubbo:\n  protocols:\n    a:\n      name: tri\n      port: 1\n    b:\n      name: tri\n      port: 2\n" +
           provider,
       "several \"tri\" protocols"},
      {"no provider section", "dubbo:\n" + triple, "no service entry \"ArtShowProvider\""},
      {"other provider key", "dubbo:\n" + triple + "  provider:\n    services:\n      OtherProvider: {}\n",
       "no service entry \"ArtShowProvider\""},
      {"other interface",
       "dubbo:\n" + triple + "  provider:\n    services:\n      ArtShowProvider:\n        interface: Other.Service\n",
       "interface is \"Other.Service\", but this provider implements ArtShow.ArtShow"},
      {"unknown protocol id",
       "dubbo:\n" + triple + "  provider:\n    services:\n      ArtShowProvider:\n        protocol-ids: grpc\n",
       "protocol id \"grpc\" is not under dubbo.protocols"},
      {"unknown registry id",
       "dubbo:\n" + triple + "  provider:\n    registry-ids: zk\n    services:\n      ArtShowProvider: {}\n",
       "registry id \"zk\" is not under dubbo.registries"},
      {"bad logger level", "dubbo:\n" + triple + provider + "  logger:\n    level: loud\n",
       "dubbo.logger.level \"loud\""},
      {"section of wrong shape", "dubbo:\n  protocols: [tri]\n" + provider, "dubbo.protocols must be a mapping"},
      {"read stack too small", "dubbo:\n" + triple + "      read-stack: 4KiB\n" + provider,
       "dubbo.protocols.triple.read-stack must be from 64KiB to 64MiB, got \"4KiB\""},
      {"message size without a number", "dubbo:\n" + triple + "      max-server-send-msg-size: lots\n" + provider,
       "dubbo.protocols.triple.max-server-send-msg-size: \"lots\" is not a size"},
      {"message size too small", "dubbo:\n" + triple + "      max-server-recv-msg-size: 100\n" + provider,
       "max-server-recv-msg-size must be from 1KiB to 2GiB"},
      {"message size beyond gRPC's int", "dubbo:\n" + triple + "      max-server-send-msg-size: 2GiB\n" + provider,
       "max-server-send-msg-size must be from 1KiB to 2GiB"},
      {"list limit of 0", "dubbo:\n" + triple + provider + "  limits:\n    max-list-ids: 0\n",
       "dubbo.limits.max-list-ids must be a whole number from 1 to 10000"},
      {"list limit near the placeholder limit", "dubbo:\n" + triple + provider + "  limits:\n    max-artworks: 65535\n",
       "dubbo.limits.max-artworks must be a whole number from 1 to 10000"},
      {"negative retries", "dubbo:\n" + triple + provider + "  limits:\n    transaction-retries: -1\n",
       "dubbo.limits.transaction-retries must be a whole number from 0 to 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = host::ParseFrameworkConfig(c.yaml, "conf/dubbo.yaml");
    ASSERT_FALSE(config);
    // The name given as the second argument must appear in each message, even though the text is
    // parsed from memory and no file of that name is opened.
    EXPECT_THAT(config.error().message, HasSubstr("framework configuration conf/dubbo.yaml: "));
    EXPECT_THAT(config.error().message, HasSubstr(c.reason));
  }
}

// Goes through the file system where the other tests parse text: a readable file, a missing one
// and a directory in place of a file.
TEST(HostConfig, LoadReadsTheFileOrSaysWhyNot) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("artshow-host-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "dubbo.yaml").string();
  {
    // The inner scope closes the stream, which flushes it. Without that the load below could find
    // an empty or partial file.
    std::ofstream out(path);
    out << kMinimal;
  }
  auto loaded = host::LoadFrameworkConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The configuration remembers which file it came from.
  EXPECT_EQ(loaded->path, path);
  EXPECT_EQ(loaded->ExportProtocol().port, 20000);

  const std::string missing = (dir / "missing.yaml").string();
  auto absent = host::LoadFrameworkConfig(missing);
  ASSERT_FALSE(absent);
  // The whole message is compared, including the system's text for the error, so a change of
  // wording shows up here.
  EXPECT_EQ(absent.error().message, "cannot read framework configuration " + missing + ": No such file or directory");

  // On Linux a directory can be opened for reading and fails only when it is read, so the loader
  // has to report this case in words of its own.
  auto directory = host::LoadFrameworkConfig(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().message, HasSubstr("it is a directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace artshow
