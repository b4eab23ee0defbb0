/*
 * Relays TCP connections to a target through one worker thread that accepts, connects and copies
 * bytes in both directions. The control methods run on the caller's thread: they change the state
 * under mu_, raise generation_ and write a byte to a pipe, which wakes the worker from its poll.
 * The worker gives up the lock only while it polls, and drops the results of a poll during which
 * the state changed.
 */
#pragma once
// A TCP proxy in front of the test database, to play what a network or a
// database server can do to the service without touching the shared server:
// stop answering while links stay open (Hang), go away with every link
// closed and new ones refused (Down), and come back (Resume, Up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace artshow::test {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port) : host_(std::move(target_host)), target_port_(target_port) {
    Listen();
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Ends a poll in progress so that join need not wait out its timeout. Links and listener are
    // closed after the join, when the worker no longer uses them.
    Wake();
    thread_.join();
    CloseLinks();
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // Takes the links out of the poll set but leaves the listener in it: new clients are still
  // accepted and connected, and their bytes wait in the sockets until Resume.
  void Hang() { Set([this] { hanging_ = true; }); }
  void Resume() { Set([this] { hanging_ = false; }); }
  void Down() {
    // The worker may be polling these very descriptors; the raised generation makes it ignore what
    // that poll reports.
    Set([this] {
      CloseLinks();
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
    });
  }
  void Up() { Set([this] { Listen(); }); }

 private:
  struct Link {
    int client;
    int server;
  };

  template <class Change>
  void Set(Change change) {
    {
      std::lock_guard lock(mu_);
      change();
      ++generation_;
    }
    Wake();
  }
  void Wake() {
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }

  // Binds 127.0.0.1 on the port of the first bind (a free one at first).
  void Listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets Up bind the same port again while connections closed by Down still linger in the
    // kernel.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The first bind asks for port 0, so the kernel's choice is read back here and reused by later
    // binds.
    port_ = ntohs(addr.sin_port);
  }

  int ConnectTarget() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void CloseLinks() {
    for (Link& l : links_) {
      ::close(l.client);
      ::close(l.server);
    }
    links_.clear();
  }

  // Copies what is ready from `from` to `to`; false when either end is done.
  static bool Forward(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    // A write may take fewer bytes than offered, so the rest is sent in further rounds.
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      // Slot 0 is the pipe and slot 1 the listener, if there is one; each link then takes two
      // slots. With a listener first_link is 2, and link 1 has slots 4 and 5.
      const std::size_t first_link = fds.size();
      if (!hanging_) {
        for (const Link& l : links_) {
          fds.push_back({l.client, POLLIN, 0});
          fds.push_back({l.server, POLLIN, 0});
        }
      }
      const std::uint64_t polled = generation_;
      lock.unlock();
      ::poll(fds.data(), fds.size(), 1000);
      lock.lock();
      if (fds[0].revents != 0) {
        char drain[64];
        (void)!::read(wake_[0], drain, sizeof drain);
      }
      if (generation_ != polled || fds[0].revents != 0) continue;  // the descriptors polled may be stale
      if (listener_ >= 0 && fds.size() > 1 && fds[1].fd == listener_ && (fds[1].revents & POLLIN)) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client >= 0) {
          const int server = ConnectTarget();
          if (server < 0) {
            ::close(client);
          } else {
            links_.push_back({client, server});
          }
        }
      }
      std::vector<std::size_t> finished;
      // A link accepted just above sits at the end of links_ and has no slot yet, so the indexes
      // of the polled links still hold.
      for (std::size_t i = first_link; i + 1 < fds.size(); i += 2) {
        const std::size_t link = (i - first_link) / 2;
        bool open = true;
        if (fds[i].revents != 0) open = Forward(fds[i].fd, fds[i + 1].fd);
        if (open && fds[i + 1].revents != 0) open = Forward(fds[i + 1].fd, fds[i].fd);
        if (!open) finished.push_back(link);
      }
      // Erasing from the back keeps the smaller indexes valid: of 0 and 2, link 2 goes first.
      for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        ::close(links_[*it].client);
        ::close(links_[*it].server);
        links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }

  const std::string host_;
  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool stopping_ = false;
  bool hanging_ = false;
  std::uint64_t generation_ = 0;  // counts the changes of state
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace artshow::test
