// The provider URL and its node, read back the way Dubbo consumers read them:
// the node name unescaped, then the URL split into address, path and
// parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/dispatch.h"
#include "host/registry.h"
#include "support/zookeeper.h"

namespace artshow {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

host::ProviderUrl Sample() {
  // The space and the ampersand in the application name would break the query string if they were
  // not escaped. Group, version and token are left for the tests to set.
  host::ProviderUrl url;
  url.ip = "10.1.2.3";
  url.port = 20000;
  url.anyhost = true;
  url.application = "art show&co";
  url.pid = 4321;
  url.timestamp_ms = 1'700'000'000'123;
  return url;
}

TEST(RegistryUrl, NodeReadsBackAsTheProviderUrl) {
  struct Case {
    const char* label;
    std::string group, version, token;
    std::vector<std::string> keys;
  };
  // These ten parameters are present in each case, listed in the name order the URL must have.
  const std::vector<std::string> base = {"anyhost", "application", "dynamic",       "interface", "methods",
                                         "pid",     "release",     "serialization", "side",      "timestamp"};
  std::vector<std::string> with_both = base;
  // Index 3 lies between "dynamic" and "interface", which is where "group" sorts. "version" and
  // "token" both sort after "timestamp", so they go at the end.
  with_both.insert(with_both.begin() + 3, "group");
  with_both.push_back("version");
  std::vector<std::string> with_token = base;
  with_token.push_back("token");
  // An empty group, version or token must leave its parameter out of the URL altogether, not write
  // it with an empty value.
  const Case cases[] = {
      {"no group or version", "", "", "", base},
      {"group and version", "art", "1.0.0", "", with_both},
      {"a provider token", "", "", "0f1e2d3c", with_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host::ProviderUrl url = Sample();
    url.group = c.group;
    url.version = c.version;
    url.token = c.token;
    const std::string text = host::FormatProviderUrl(url);
    const std::string path = host::ProviderNodePath(text);
    ASSERT_THAT(path, StartsWith("/dubbo/ArtShow.ArtShow/providers/"));
    const std::string node = path.substr(std::string("/dubbo/ArtShow.ArtShow/providers/").size());
    // The whole URL has to become a single node name. A slash left unescaped would make ZooKeeper
    // see further path levels.
    EXPECT_EQ(node.find_first_of("/:?&=,"), std::string::npos) << "one path component: " << node;

    const test::ProviderEntry entry = test::ParseProviderNode(node);
    // Unescaping the node name gives back the exact URL text, so nothing is lost on the way into
    // ZooKeeper.
    EXPECT_EQ(entry.url, text);
    EXPECT_EQ(entry.scheme, "tri");
    EXPECT_EQ(entry.address(), "10.1.2.3:20000");
    EXPECT_EQ(entry.path, "/ArtShow.ArtShow");
    EXPECT_EQ(entry.param_order, c.keys) << "every parameter, sorted by name";
    EXPECT_EQ(entry.params.at("anyhost"), "true");
    // The name is escaped twice, once as a parameter and once with the whole URL: & becomes %26
    // and then %2526. The & survives the split into parameters because the first unescaping leaves
    // it as %26.
    EXPECT_EQ(entry.params.at("application"), "art show&co");
    EXPECT_EQ(entry.params.at("dynamic"), "true");
    EXPECT_EQ(entry.params.at("interface"), "ArtShow.ArtShow");
    EXPECT_EQ(entry.params.at("pid"), "4321");
    EXPECT_EQ(entry.params.at("release"), host::kRelease);
    EXPECT_EQ(entry.params.at("serialization"), "protobuf");
    EXPECT_EQ(entry.params.at("side"), "provider");
    EXPECT_EQ(entry.params.at("timestamp"), "1700000000123");
    // A missing parameter and an empty one look alike here; the check of the key order above tells
    // them apart.
    EXPECT_EQ(entry.params.count("group") ? entry.params.at("group") : "", c.group);
    EXPECT_EQ(entry.params.count("version") ? entry.params.at("version") : "", c.version);
    EXPECT_EQ(entry.params.count("token") ? entry.params.at("token") : "", c.token);
  }
}

TEST(RegistryUrl, MethodsAreTheServiceMethodsSortedAndCommaJoined) {
  // The expected names come from the dispatch table, so a method added there must also show up in
  // the URL.
  std::vector<std::string> want;
  for (const auto& method : host::Methods()) want.emplace_back(method.name);
  std::ranges::sort(want);
  // The fixed count catches a table that lost or gained methods, which the comparison below would
  // accept as long as both sides changed together.
  ASSERT_EQ(want.size(), 23u);

  // The extra character skipped is the slash between the providers path and the node name.
  const auto entry = test::ParseProviderNode(
      host::ProviderNodePath(host::FormatProviderUrl(Sample())).substr(host::kProvidersPath.size() + 1));
  std::vector<std::string> got;
  // The view points into entry, which therefore has to stay alive while the list is being split.
  std::string_view list = entry.params.at("methods");
  // A round takes the text before the comma and then drops it together with the comma. For "A,B"
  // the loop yields A and stops with B left over, which is added after it.
  for (std::size_t comma; (comma = list.find(',')) != std::string_view::npos; list.remove_prefix(comma + 1)) {
    got.emplace_back(list.substr(0, comma));
  }
  got.emplace_back(list);
  EXPECT_THAT(got, ElementsAreArray(want));
  // Commas are kept in the URL itself, though the node name made from it has them as %2C.
  EXPECT_NE(entry.url.find("methods=ApplyDetail,ApplyList,ArtworkPrice,"), std::string::npos)
      << "commas stay readable in the URL: " << entry.url;
}

TEST(RegistryUrl, IPv6AddressesAreBracketed) {
  host::ProviderUrl url = Sample();
  // The address has colons of its own, so without brackets the port could not be told from its
  // last group.
  url.ip = "fd00::5";
  EXPECT_THAT(host::FormatProviderUrl(url), StartsWith("tri://[fd00::5]:20000/ArtShow.ArtShow?"));
}

TEST(RegistryUrl, QueryEscapeMatchesGo) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A space becomes a plus, so a real plus has to become %2B or the two could not be told apart on
  // the way back. Text outside ASCII is escaped byte by byte: one character of three UTF-8 bytes
  // gives three escapes.
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"tri://1.2.3.4:5/x?a=1&b=2,3", "tri%3A%2F%2F1.2.3.4%3A5%2Fx%3Fa%3D1%26b%3D2%2C3"},
      {"%+*", "%25%2B%2A"},
      {"\xe7\x94\xbb", "%E7%94%BB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::QueryEscape(c.in), c.out) << c.in;
    EXPECT_EQ(test::QueryUnescape(c.out), c.in) << c.out;
  }
}

TEST(RegistryUrl, AnnouncedHostIsTheConfiguredOneOrFoundOnTheHost) {
  // An address from the documentation range comes back unchanged, so a configured host is not
  // compared with the machine's own addresses.
  EXPECT_EQ(host::HostToAnnounce("192.0.2.7").ip, "192.0.2.7");
  EXPECT_FALSE(host::HostToAnnounce("192.0.2.7").anyhost);
  EXPECT_EQ(host::HostToAnnounce("127.0.0.1").ip, "127.0.0.1") << "a configured loopback is taken as it is";
  // A server can listen on a wildcard but a consumer cannot connect to one, so a real address has
  // to be found. Which one depends on the machine, hence the checks on what it must not be.
  for (const char* wildcard : {"", "0.0.0.0", "::"}) {
    const auto found = host::HostToAnnounce(wildcard);
    EXPECT_TRUE(found.anyhost) << wildcard;
    EXPECT_FALSE(found.ip.empty()) << wildcard;
    EXPECT_NE(found.ip, "0.0.0.0") << wildcard;
    EXPECT_NE(found.ip, "::") << wildcard;
  }
}

TEST(RegistryUrl, ServiceRegistriesComeFromTheServiceThenTheProviderThenAll) {
  host::FrameworkConfig config;
  // The config is built up in steps, and each list set below takes precedence over what was used
  // before it.
  for (const char* id : {"a", "b", "c"}) config.registries[id].id = id;
  EXPECT_THAT(host::ServiceRegistryIds(config), ElementsAre("a", "b", "c"));
  config.provider_registry_ids = {"b"};
  EXPECT_THAT(host::ServiceRegistryIds(config), ElementsAre("b"));
  // The service's list wins over the provider's "b", and its order is kept, not sorted.
  config.service.registry_ids = {"c", "a"};
  EXPECT_THAT(host::ServiceRegistryIds(config), ElementsAre("c", "a"));
}

}  // namespace
}  // namespace artshow
