#pragma once
// Which address of this host the registry announces.
#include <string>
#include <string_view>

namespace artshow::host {

// The address consumers should call: `configured_ip` unless it is empty or a
// wildcard, else the first non-loopback address of the host (IPv4 first),
// else 127.0.0.1. anyhost tells which.
struct AnnouncedHost {
  std::string ip;
  bool anyhost = false;
};
AnnouncedHost HostToAnnounce(std::string_view configured_ip);

}  // namespace artshow::host
