// One ZooKeeper registry in this process against the test ZooKeeper: how it
// connects, and what Register and Unregister leave in ZooKeeper, looked at
// through a session of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "host/registry.h"
#include "host/zookeeper.h"
#include "support/zookeeper.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

host::RegistryConfig ZkConfig(const std::string& address, std::chrono::milliseconds timeout = 5s) {
  // Both timeouts get the same value, so a short one makes a failing connect end quickly and a
  // long one leaves room for a slow server.
  host::RegistryConfig config;
  config.id = "zk";
  config.protocol = "zookeeper";
  config.address = address;
  config.connect_timeout = timeout;
  config.session_timeout = timeout;
  return config;
}

class RegistryZookeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = test::TestZooKeeper();
    zk_ = test::Inspect(address_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use zk_ without
    // checking it.
    ASSERT_NE(zk_, nullptr);
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for the tests within one process. Parents are persistent and outlive a test, so a
    // shared root would let one test see another's nodes.
    static std::atomic<int> counter{0};
    root_ = "/artshow-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = root_ + "/providers/tri%3A%2F%2F127.0.0.1%3A1%2FArtShow.ArtShow";
  }

  std::optional<host::zk::NodeStat> Stat(const std::string& path) {
    // The outer result says whether the query worked, the inner optional whether the node exists.
    // A failed query is recorded as a test failure, so that it does not pass for an absent node.
    auto stat = zk_->Exists(path);
    if (!stat) ADD_FAILURE() << stat.error().message;
    return stat ? *stat : std::nullopt;
  }

  std::string address_, root_, path_;
  // This session is separate from the registry's, so its id can be compared with the owner of a
  // node.
  std::unique_ptr<host::zk::Session> zk_;
};

TEST_F(RegistryZookeeper, ConnectFailsWithAReasonWithinTheTimeout) {
  // A port taken as free a moment ago, so that connecting to it finds no listener.
  const std::string closed = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  struct Case {
    const char* label;
    host::RegistryConfig config;
    std::string reason;
  };
  // The address is good in both of these configs, so the protocol is the one thing left to refuse.
  host::RegistryConfig nacos = ZkConfig(address_);
  nacos.protocol = "nacos";
  host::RegistryConfig no_protocol = ZkConfig(address_);
  no_protocol.protocol = "";
  const Case cases[] = {
      {"nobody listens", ZkConfig(closed, 400ms), "ZooKeeper " + closed + ": not reachable within 400ms"},
      {"no address", ZkConfig(""), "no address"},
      {"other registry kind", nacos, "protocol \"nacos\" is not supported, only \"zookeeper\""},
      {"no protocol", no_protocol, "protocol \"\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    auto registry = host::ZookeeperRegistry::Connect(c.config);
    const auto took = std::chrono::steady_clock::now() - start;
    // The test stops here if a connect succeeds, because there would be no error to read.
    ASSERT_FALSE(registry);
    EXPECT_THAT(registry.error().message, HasSubstr(c.reason));
    // The slack allows for a slow machine: with the 400ms timeout, the failure has to arrive
    // within 3.4 seconds.
    EXPECT_LT(took, c.config.connect_timeout + 3s);
  }
}

TEST_F(RegistryZookeeper, AddressMayCarryTheSchemeAndSeveralHosts) {
  // The list has a scheme on each host, a space after the comma and a slash at the end, all of
  // which must be stripped. With the protocol empty, the scheme is what tells the registry kind.
  // Both entries name the same server, so either may be picked.
  host::RegistryConfig config = ZkConfig("zookeeper://" + address_ + ", zookeeper://" + address_ + "/");
  config.protocol = "";
  auto registry = host::ZookeeperRegistry::Connect(config);
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_TRUE((*registry)->Register(path_));
  EXPECT_TRUE(Stat(path_));
}

TEST_F(RegistryZookeeper, RegisterCreatesAnEphemeralNodeUnderPersistentParents) {
  auto registry = host::ZookeeperRegistry::Connect(ZkConfig(address_));
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_TRUE((*registry)->Register(path_));

  auto node = Stat(path_);
  ASSERT_TRUE(node);
  // ZooKeeper gives the id of the owning session for an ephemeral node and 0 for a persistent one.
  EXPECT_NE(node->ephemeral_owner, 0);
  // The node must belong to the registry's session. Under any other it would not disappear
  // together with the provider.
  EXPECT_NE(node->ephemeral_owner, zk_->id());
  // An ephemeral node cannot have children in ZooKeeper, so the levels above the provider have to
  // be persistent.
  for (const std::string& parent : {root_, root_ + "/providers"}) {
    auto stat = Stat(parent);
    ASSERT_TRUE(stat) << parent;
    EXPECT_EQ(stat->ephemeral_owner, 0) << parent;
  }
  ASSERT_TRUE((*registry)->Register(path_)) << "registering again keeps the node";
  // An unchanged creation time shows that the second call left the node in place. Deleting and
  // creating it again would make consumers see the provider go away for a moment.
  EXPECT_EQ(Stat(path_)->created_ms, node->created_ms);
}

TEST_F(RegistryZookeeper, NodeLeftByAnotherSessionIsReplaced) {
  // ZooKeeper does not create missing parents by itself, so they come first.
  ASSERT_TRUE(zk_->CreatePersistentPath(root_ + "/providers"));
  // An error and a node that was not created both count as false here.
  ASSERT_TRUE(zk_->CreateEphemeral(path_).value_or(false));
  ASSERT_EQ(Stat(path_)->ephemeral_owner, zk_->id());

  auto registry = host::ZookeeperRegistry::Connect(ZkConfig(address_));
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_TRUE((*registry)->Register(path_));
  auto node = Stat(path_);
  ASSERT_TRUE(node);
  // Keeping the old node would look like success, but it would vanish when the other session ends,
  // with the new provider still running. Register therefore has to put its own node in place.
  EXPECT_NE(node->ephemeral_owner, zk_->id());
  EXPECT_NE(node->ephemeral_owner, 0);
}

TEST_F(RegistryZookeeper, UnregisterAndClosingRemoveTheNode) {
  {
    // The inner scope ends the registry's life before the last check, and with it its session.
    auto registry = host::ZookeeperRegistry::Connect(ZkConfig(address_));
    ASSERT_TRUE(registry) << registry.error().message;
    ASSERT_TRUE((*registry)->Register(path_));
    ASSERT_TRUE((*registry)->Unregister());
    // The session is still open at this point, so it is Unregister that removed the node.
    EXPECT_FALSE(Stat(path_));
    EXPECT_TRUE((*registry)->Unregister()) << "a second time is harmless";
    EXPECT_TRUE(Stat(root_ + "/providers")) << "the parents stay";

    // Registering must work again after an Unregister. This time the node is left for the closing
    // session to remove.
    ASSERT_TRUE((*registry)->Register(path_));
    ASSERT_TRUE(Stat(path_));
  }
  // The check does not wait, so a session merely left to expire after its 5s timeout would fail
  // it.
  EXPECT_FALSE(Stat(path_)) << "closing the session removes the node at once";
}

}  // namespace
}  // namespace artshow

namespace artshow {
namespace {

using namespace std::chrono_literals;

// With a username and password the registry's nodes, parents included, are
// for that identity alone; without them they stay open, as before.
TEST(RegistryAcl, NodesOfAnAuthenticatedRegistryAreItsIdentitysAlone) {
  const std::string address = test::TestZooKeeper();
  // These tests do not use the fixture, so the root is made unique by the process id here.
  const std::string root = "/artshow-acl-" + std::to_string(::getpid());
  const std::string node = root + "/providers/tri%3A%2F%2F127.0.0.1%3A1%2FArtShow.ArtShow";
  host::RegistryConfig config = ZkConfig(address);
  config.values["username"] = "artshow";
  config.values["password"] = "registry-secret";
  auto registry = host::ZookeeperRegistry::Connect(config);
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_TRUE((*registry)->Register(node));

  // A second session with the same credentials can read the ACLs, because access goes by identity
  // and not by the session that created the node.
  auto owner = host::zk::Session::Connect(address, 5s, 5s, {}, host::zk::Digest{"artshow", "registry-secret"});
  ASSERT_TRUE(owner) << owner.error().message;
  for (const std::string& path : {root, root + "/providers", node}) {
    auto acl = (*owner)->Acl(path);
    ASSERT_TRUE(acl) << acl.error().message;
    // A single entry means that no open entry stands next to the identity's own.
    ASSERT_EQ(acl->size(), 1U) << path;
    EXPECT_EQ(acl->front().scheme, "digest") << path;
    // What follows the colon is a hash of the name and password, so the test checks just the name.
    EXPECT_TRUE(acl->front().id.starts_with("artshow:")) << path;
    EXPECT_EQ(acl->front().perms, 0x1f) << path;  // read, write, create, delete, admin
  }

  // One outsider logs in as somebody else and the other does not log in at all; both must be
  // turned away.
  auto stranger = host::zk::Session::Connect(address, 5s, 5s, {}, host::zk::Digest{"someone", "else"});
  ASSERT_TRUE(stranger) << stranger.error().message;
  auto anonymous = test::Inspect(address);
  ASSERT_NE(anonymous, nullptr);
  // The pointers are borrowed; stranger and anonymous keep ownership of their sessions.
  for (host::zk::Session* other : {stranger->get(), anonymous.get()}) {
    EXPECT_FALSE(other->Children(root + "/providers").has_value()) << "another identity reads the providers";
    // ZooKeeper checks the delete permission on the parent, so this depends on the ACL of the
    // providers node and not on that of the node itself.
    EXPECT_FALSE(other->Delete(node).has_value()) << "another identity deletes the node";
  }
  // The first value is the outcome of the query, the second says that the node exists.
  ASSERT_TRUE((*owner)->Exists(node).value().has_value()) << "the node is still there";

  // Without credentials: open to all, as before.
  const std::string open_node = root + "-open/providers/tri%3A%2F%2F127.0.0.1%3A2%2FArtShow.ArtShow";
  // The path has a root of its own, because a registry without credentials could not create
  // anything below the protected one.
  auto open = host::ZookeeperRegistry::Connect(ZkConfig(address));
  ASSERT_TRUE(open) << open.error().message;
  ASSERT_TRUE((*open)->Register(open_node));
  auto acl = anonymous->Acl(open_node);
  ASSERT_TRUE(acl) << acl.error().message;
  ASSERT_EQ(acl->size(), 1U);
  // ZooKeeper's identity for everybody is "anyone" in the scheme "world".
  EXPECT_EQ(acl->front().scheme, "world");
  EXPECT_EQ(acl->front().id, "anyone");
}

TEST(RegistryAcl, AWrongOrHalfIdentityIsAStartFailure) {
  host::RegistryConfig config = ZkConfig(test::TestZooKeeper());
  config.values["username"] = "artshow";
  // The address is good, so the missing password alone makes this fail. The message names the
  // config key, which contains the registry's id.
  auto half = host::ZookeeperRegistry::Connect(config);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message, "dubbo.registries.zk has a username and no password");
}

}  // namespace
}  // namespace artshow
