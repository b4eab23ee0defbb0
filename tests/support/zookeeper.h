#pragma once
// ZooKeeper for the registry tests: the address of the server that
// scripts/test starts (ARTSHOW_TEST_ZK), private servers for tests that stop
// and restart one, and readers of the provider nodes the way a consumer reads
// them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/registry.h"
#include "host/zookeeper.h"
#include "process.h"

namespace artshow::test {

// True when something accepts TCP connections on 127.0.0.1:`port`.
inline bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls `done` every 20ms until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A standalone ZooKeeper server on 127.0.0.1, run in the foreground by
// scripts/lib/zookeeper.sh as a child of the test process; it is killed if
// the test process dies.
class ZooKeeperServer {
 public:
  explicit ZooKeeperServer(std::filesystem::path dir, int port = FreeLoopbackPort())
      : dir_(std::move(dir)), port_(port) {}
  ~ZooKeeperServer() { Stop(); }
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Starts it and waits until it answers; false if it does not within 60s.
  bool Start() {
    std::filesystem::create_directories(dir_);
    const std::string script = std::string(ARTSHOW_SOURCE_DIR) + "/scripts/lib/zookeeper.sh";
    std::vector<std::string> args = {"bash", "-c",          ". \"$0\" && zookeeper_exec \"$1\" \"$2\"",
                                     script, dir_.string(), std::to_string(port_)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / "zookeeper.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return WaitUntil([this] { return Answers() || !Running(); }, std::chrono::seconds(60)) && Running();
  }

  // Stops it (SIGTERM, then SIGKILL after 10s) and waits for the exit.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitUntil([this] { return !Running(); }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Forgets every session and node: the next Start begins empty.
  void Wipe() { std::filesystem::remove_all(dir_ / "data"); }

  // True when the server answers the "srvr" command as a standalone server.
  bool Answers() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::write(fd, "srvr", 4) == 4) {
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[512];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.find("Mode: standalone") != std::string::npos;
  }

 private:
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// The ZooKeeper the tests share: ARTSHOW_TEST_ZK (scripts/test starts it),
// else one started here once for the whole test run.
inline std::string TestZooKeeper() {
  if (const char* address = std::getenv("ARTSHOW_TEST_ZK"); address != nullptr && *address != '\0') return address;
  static ZooKeeperServer* own = [] {
    auto* server = new ZooKeeperServer(TempDir("zookeeper"));
    if (!server->Start()) ADD_FAILURE() << "could not start a ZooKeeper server for the tests";
    std::atexit([] { delete own; });
    return server;
  }();
  return own->address();
}

// A session for looking at what the server under test wrote.
inline std::unique_ptr<host::zk::Session> Inspect(const std::string& address) {
  auto session = host::zk::Session::Connect(address, std::chrono::seconds(10), std::chrono::seconds(20));
  if (!session) {
    ADD_FAILURE() << session.error().message;
    return nullptr;
  }
  return std::move(*session);
}

// Reverses an escaped query component; a malformed "%" stays as it is.
inline std::string QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One provider node read back as a consumer reads it.
struct ProviderEntry {
  std::string node;  // the child name under /dubbo/ArtShow.ArtShow/providers
  std::string url;   // decoded
  std::string scheme, host, path;
  int port = 0;
  std::map<std::string, std::string> params;  // decoded values
  std::vector<std::string> param_order;       // keys as they appear

  std::string address() const { return host + ":" + std::to_string(port); }
};

inline ProviderEntry ParseProviderNode(const std::string& node) {
  ProviderEntry entry;
  entry.node = node;
  entry.url = QueryUnescape(node);
  std::string_view rest = entry.url;
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return entry;
  entry.scheme = rest.substr(0, scheme_end);
  rest.remove_prefix(scheme_end + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  entry.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) entry.port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto question = rest.find('?');
  entry.path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string key = QueryUnescape(pair.substr(0, eq));
    entry.params[key] = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    entry.param_order.push_back(key);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return entry;
}

// The provider nodes of ArtShow.ArtShow, empty when there are none.
inline std::vector<ProviderEntry> Providers(host::zk::Session& session) {
  std::vector<ProviderEntry> entries;
  auto children = session.Children(std::string(host::kProvidersPath));
  if (!children) {
    ADD_FAILURE() << children.error().message;
    return entries;
  }
  for (const auto& child : *children) entries.push_back(ParseProviderNode(child));
  return entries;
}

// The provider entries whose pid parameter is `pid`.
inline std::vector<ProviderEntry> ProvidersOf(host::zk::Session& session, pid_t pid) {
  std::vector<ProviderEntry> found;
  for (auto& entry : Providers(session)) {
    if (entry.params["pid"] == std::to_string(pid)) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace artshow::test
