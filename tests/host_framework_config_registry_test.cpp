// The registry, service and shutdown settings of the framework configuration,
// and the duration syntax they are written in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/framework_config.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each text must give exactly the millisecond count beside it. Several units add up (1m30s is 60 +
// 30 = 90s), a fraction may lack its whole part (.5s), and a bare 0 needs no unit. What is left
// below a millisecond is cut off, not rounded: 2500us is 2.5ms and reads as 2ms, and 999999ns,
// just short of 1ms, reads as 0ms.
TEST(RegistryConfig, DurationsReadAsGoWritesThem) {
  struct Case {
    const char* text;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"0", 0ms},           {"3s", 3s},        {"500ms", 500ms},         {"1m", 1min},      {"1h", 1h},
      {"1m30s", 90s},       {"1.5s", 1500ms},  {"0.1s", 100ms},          {".5s", 500ms},    {"2500us", 2ms},
      {"2500\u00b5s", 2ms}, {"999999ns", 0ms}, {"1h0m0.001s", 1h + 1ms}, {"60000ms", 1min},
  };
  for (const auto& c : cases) {
    auto got = host::ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A number other than 0 needs a unit, a unit needs digits, and signs, inner spaces and unknown
// units (sec, d) are refused. The last two texts are well formed but too large: the first number
// already exceeds a signed 64-bit integer, and 3000000h is 1.08e19 nanoseconds, past the limit of
// about 9.22e18, although it would fit as milliseconds.
TEST(RegistryConfig, MalformedDurationsAreRefused) {
  for (const char* text : {"", "3", "60000", "s", "3 s", "-3s", "+3s", "3sec", "3d", "1.s.", "3s5", ".s",
                           "9999999999999999999s", "3000000h"}) {
    auto got = host::ParseDuration(text);
    EXPECT_FALSE(got) << "\"" << text << "\" read as " << (got ? got->count() : 0) << "ms";
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is no
    // value.
    if (!got) {
      EXPECT_THAT(got.error().message, HasSubstr(std::string("\"") + text + "\" is not a duration"));
    }
  }
}

// Head shared by the tests below. It ends in a newline inside the `dubbo` mapping, so a section
// appended with two spaces of indentation becomes a sibling of `protocols`.
constexpr const char* kTriple = R"(
dubbo:
  protocols:
    triple:
      name: tri
      port: 20000
)";

TEST(RegistryConfig, DefaultsWithoutRegistriesOrShutdownSection) {
  auto config = host::ParseFrameworkConfig(
      std::string(kTriple) + "  provider:\n    services:\n      ArtShowProvider: {}\n", "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(config->registries.empty());
  EXPECT_EQ(config->service.group, "");
  EXPECT_EQ(config->service.version, "");
  EXPECT_EQ(config->shutdown.timeout, 60s);
  EXPECT_EQ(config->shutdown.step_timeout, 3s);
  EXPECT_EQ(config->shutdown.consumer_update_wait, 3s);
  EXPECT_TRUE(config->shutdown.internal_signal);
}

// Three registries cover the ways the two timeouts depend on each other: neither written (zk),
// only `timeout` (fast), and both (split).
TEST(RegistryConfig, RegistriesServiceAndShutdownAreRead) {
  auto config = host::ParseFrameworkConfig(std::string(kTriple) + R"(
  registries:
    zk:
      protocol: zookeeper
      address: 10.0.0.1:2181,10.0.0.2:2181
    fast:
      protocol: zookeeper
      address: 127.0.0.1:2181
      timeout: 1500ms
    split:
      protocol: zookeeper
      address: 127.0.0.1:2181
      timeout: 2s
      session: 1m
  provider:
    registry-ids: zk
    services:
      ArtShowProvider:
        registry-ids: [fast, split]
        group: art
        version: 1.0.0
  shutdown:
    timeout: 20s
    step-timeout: 500ms
    consumer-update-wait-time: 0
    internal-signal: false
)",
                                           "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  const auto& zk = config->registries.at("zk");
  EXPECT_EQ(zk.address, "10.0.0.1:2181,10.0.0.2:2181");
  EXPECT_EQ(zk.connect_timeout, 5s) << "the default";
  EXPECT_EQ(zk.session_timeout, 5s) << "the connect timeout when `session` is absent";
  EXPECT_EQ(config->registries.at("fast").connect_timeout, 1500ms);
  EXPECT_EQ(config->registries.at("fast").session_timeout, 1500ms);
  EXPECT_EQ(config->registries.at("split").connect_timeout, 2s);
  EXPECT_EQ(config->registries.at("split").session_timeout, 1min);
  // The service's own list replaces the provider's instead of adding to it: zk, named at provider
  // level, must not appear.
  EXPECT_EQ(config->service.registry_ids, (std::vector<std::string>{"fast", "split"}));
  EXPECT_EQ(config->service.group, "art");
  EXPECT_EQ(config->service.version, "1.0.0");
  EXPECT_EQ(config->shutdown.timeout, 20s);
  EXPECT_EQ(config->shutdown.step_timeout, 500ms);
  // A written 0 has to win over the 3s default, so zero can't be used to mean "not set".
  EXPECT_EQ(config->shutdown.consumer_update_wait, 0ms);
  EXPECT_FALSE(config->shutdown.internal_signal);
}

// A refusal must give the full dotted path of the offending key, and the value as written where
// the text can't be read.
TEST(RegistryConfig, InvalidSettingsNameTheKey) {
  const std::string provider = "  provider:\n    services:\n      ArtShowProvider: {}\n";
  struct Case {
    std::string yaml;
    std::string reason;
  };
  // The two registry timeouts fail at different stages: 5 has no unit and isn't a duration at all,
  // while 0 is a valid duration that then falls below the 1ms minimum.
  const Case cases[] = {
      {"  registries:\n    zk:\n      address: h:1\n      timeout: 5\n",
       "dubbo.registries.zk.timeout: \"5\" is not a duration"},
      {"  registries:\n    zk:\n      address: h:1\n      timeout: 0\n",
       "dubbo.registries.zk.timeout must be at least 1ms"},
      {"  registries:\n    zk:\n      address: h:1\n      session: soon\n",
       "dubbo.registries.zk.session: \"soon\" is not a duration"},
      {"  shutdown:\n    timeout: 1 minute\n", "dubbo.shutdown.timeout: \"1 minute\" is not a duration"},
      {"  shutdown:\n    step-timeout: -1s\n", "dubbo.shutdown.step-timeout: \"-1s\" is not a duration"},
      {"  shutdown:\n    consumer-update-wait-time: [3s]\n",
       "dubbo.shutdown.consumer-update-wait-time must be a single value"},
      {"  shutdown:\n    internal-signal: maybe\n",
       "dubbo.shutdown.internal-signal must be true or false, got \"maybe\""},
      {"  shutdown: off\n", "dubbo.shutdown must be a mapping"},
  };
  for (const auto& c : cases) {
    auto config = host::ParseFrameworkConfig(std::string(kTriple) + provider + c.yaml, "dubbo.yaml");
    // ASSERT stops here because error() is read next and exists only on a refusal.
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_THAT(config.error().message, HasSubstr(c.reason)) << c.yaml;
  }
}

}  // namespace
}  // namespace artshow
