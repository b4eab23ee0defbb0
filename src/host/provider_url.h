#pragma once
// The provider URL by which Dubbo consumers find this process in the
// registry, and the registry node that holds it.
#include <cstdint>
#include <string>
#include <string_view>

namespace artshow::host {

inline constexpr std::string_view kProvidersPath = "/dubbo/ArtShow.ArtShow/providers";
// The `release` parameter: which implementation announces the service.
inline constexpr std::string_view kRelease = "artshow-cpp-1.0.0";

// What the provider URL says about this process.
struct ProviderUrl {
  std::string ip;
  int port = 0;
  bool anyhost = false;  // the ip was found on the host, not configured
  std::string application;
  std::string group;    // left out when empty
  std::string version;  // left out when empty
  std::string token;    // the provider token; left out when empty
  long pid = 0;
  std::int64_t timestamp_ms = 0;
};

// "tri://<ip>:<port>/ArtShow.ArtShow?" and the parameters sorted by name:
// anyhost, application, dynamic, group, interface, methods, pid, release,
// serialization, side, timestamp, token, version. Values are query-escaped, commas
// kept, so that both Java and Go consumers read them back.
std::string FormatProviderUrl(const ProviderUrl& url);

// What logs and errors show in place of the provider token's value: anyone
// who holds the token can call every method.
inline constexpr std::string_view kMaskedToken = "MASKED";

// The URL as logs and errors may show it: FormatProviderUrl with the token's
// value replaced by kMaskedToken.
std::string ShownProviderUrl(ProviderUrl url);

// The node of `url` under kProvidersPath.
std::string ProviderNodePath(std::string_view url);

// One query component escaped as Go's url.QueryEscape does: letters, digits
// and "-_.~" stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// The 23 method names, sorted, comma-joined.
std::string MethodList();

}  // namespace artshow::host
