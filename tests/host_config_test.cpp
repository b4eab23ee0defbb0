// Loading the framework configuration (Dubbo YAML layout).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/framework_config.h"

namespace artshow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An empty mapping under ArtShowProvider is enough to declare the service. Interface, ip, threads,
// registries and logger are left out, and the first test checks what each becomes.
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

TEST(HostConfig, MinimalFileTakesTheDefaults) {
  auto config = host::ParseFrameworkConfig(kMinimal, "dubbo.yaml");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->application.name, "artshow");
  EXPECT_EQ(config->service.interface_name, "ArtShow.ArtShow");
  // export_protocol holds the key under protocols (triple), not the name value (tri);
  // ExportProtocol yields the settings stored for that key.
  EXPECT_EQ(config->export_protocol, "triple");
  const auto& protocol = config->ExportProtocol();
  EXPECT_EQ(protocol.port, 20000);
  // An omitted ip stays an empty string in the result; the parser puts no address in its place.
  EXPECT_EQ(protocol.ip, "");
  EXPECT_EQ(protocol.threads, host::kDefaultWorkerThreads);
  EXPECT_TRUE(config->registries.empty());
  EXPECT_EQ(config->logger.file, "");
  EXPECT_EQ(config->logger.level, "");
}

TEST(HostConfig, FullFileIsRead) {
  // Two of the three protocols are tri, and protocol-ids settles on chosen (port 20002) over plain
  // (port 20001). Without that choice two tri entries are refused, as a case in the next test
  // shows.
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
  // The port is quoted in the YAML and still comes out as a number.
  EXPECT_EQ(config->ExportProtocol().port, 20002);
  EXPECT_EQ(config->ExportProtocol().threads, 8u);
  // registry-ids is written as a single scalar and read as a list of one. protocol-ids takes both
  // forms too: a sequence in this file, a scalar in the unknown protocol id case below.
  EXPECT_THAT(config->provider_registry_ids, ElementsAre("zk"));
  ASSERT_TRUE(config->registries.contains("zk"));
  EXPECT_EQ(config->registries.at("zk").protocol, "zookeeper");
  EXPECT_EQ(config->registries.at("zk").address, "127.0.0.1:2181");
  EXPECT_EQ(config->registries.at("zk").timeout, "3s");
  // group is looked up in the values map under its YAML key, unlike the three settings above,
  // which have fields of their own.
  EXPECT_EQ(config->registries.at("zk").values.at("group"), "art");
  EXPECT_EQ(config->logger.level, "warn");
  EXPECT_EQ(config->logger.file, "logs/artshow.log");
}

TEST(HostConfig, InvalidFilesAreRefusedWithAReason) {
  struct Case {
    const char* label;
    std::string yaml;
    std::string reason;
  };
  // These fragments follow a "dubbo:" line: two leading spaces place them one level below it, and
  // the closing newline lets another fragment be appended.
  const std::string provider = "  provider:\n    services:\n      ArtShowProvider: {}\n";
  const std::string triple = "  protocols:\n    triple:\n      name: tri\n      port: 20000\n";
  // A reason need only be part of the message. For the port out of range, 70000 exceeds 65535 and
  // the message quotes the value as written in the file.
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
       "dubbo:\n  protocols:\n    a:\n      name: tri\n      port: 1\n    b:\n      name: tri\n      port: 2\n" + provider,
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
      {"unknown registry id", "dubbo:\n" + triple + "  provider:\n    registry-ids: zk\n    services:\n      ArtShowProvider: {}\n",
       "registry id \"zk\" is not under dubbo.registries"},
      {"bad logger level", "dubbo:\n" + triple + provider + "  logger:\n    level: loud\n",
       "dubbo.logger.level \"loud\""},
      {"section of wrong shape", "dubbo:\n  protocols: [tri]\n" + provider, "dubbo.protocols must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = host::ParseFrameworkConfig(c.yaml, "conf/dubbo.yaml");
    // ASSERT ends the whole test at the first case that parses, since there is then no error to
    // read. A wrong message fails only an EXPECT, so the remaining cases still run.
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message, HasSubstr("framework configuration conf/dubbo.yaml: "));
    EXPECT_THAT(config.error().message, HasSubstr(c.reason));
  }
}

TEST(HostConfig, LoadReadsTheFileOrSaysWhyNot) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("artshow-host-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "dubbo.yaml").string();
  {
    // The inner block destroys the stream, which flushes and closes the file before
    // LoadFrameworkConfig opens it.
    std::ofstream out(path);
    out << kMinimal;
  }
  auto loaded = host::LoadFrameworkConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->path, path);
  EXPECT_EQ(loaded->ExportProtocol().port, 20000);

  const std::string missing = (dir / "missing.yaml").string();
  auto absent = host::LoadFrameworkConfig(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "cannot read framework configuration " + missing + ": No such file or directory");

  // On Linux a directory can be opened for reading and fails only at the read, so this case is
  // checked apart from the missing file.
  auto directory = host::LoadFrameworkConfig(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().message, HasSubstr("it is a directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace artshow
