/*
 * Picks the IP text to announce by walking the interface list for IPv4 and then for IPv6 when the
 * configured value names no single address; finding nothing, or failing to get the list, falls
 * through to 127.0.0.1.
 */
#include "host/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <optional>

namespace artshow::host {
namespace {

std::optional<std::string> AddressText(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) return std::nullopt;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    // A link-local address is ambiguous without its interface scope, which this text does not
    // carry, so it is skipped and the search goes on.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return std::nullopt;
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) return std::nullopt;
  }
  return std::string(text.data());
}

std::optional<std::string> FirstHostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (int family : {AF_INET, AF_INET6}) {
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
      // An entry can come without an address. The family check also lets AddressText treat
      // whatever is not IPv4 as IPv6.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      found = AddressText(entry->ifa_addr);
    }
    if (found) break;
  }
  // The list can go now because `found` holds its own copy of the text.
  freeifaddrs(list);
  return found;
}

}  // namespace

AnnouncedHost HostToAnnounce(std::string_view configured_ip) {
  if (!configured_ip.empty() && configured_ip != "0.0.0.0" && configured_ip != "::" && configured_ip != "[::]") {
    return {std::string(configured_ip), false};
  }
  if (auto found = FirstHostAddress()) return {*found, true};
  return {"127.0.0.1", true};
}

}  // namespace artshow::host
