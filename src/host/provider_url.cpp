#include "host/provider_url.h"

#include <algorithm>
#include <map>
#include <vector>

#include "host/service_base.h"

namespace artshow::host {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void Escape(std::string& out, std::string_view text, std::string_view keep = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Read as unsigned so that the high half of a byte from 0x80 up indexes kHex at 8 to 15, not
  // below zero: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  Escape(out, text);
  return out;
}

std::string MethodList() {
  std::vector<std::string_view> names;
#define ARTSHOW_METHOD_NAME(Method, Req, Res) names.push_back(#Method);
  ARTSHOW_METHODS(ARTSHOW_METHOD_NAME)
#undef ARTSHOW_METHOD_NAME
  std::ranges::sort(names);
  std::string joined;
  for (std::string_view name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

std::string FormatProviderUrl(const ProviderUrl& url) {
  // The map orders by key, so the optional parameters added below still land in their sorted
  // place.
  std::map<std::string, std::string> params = {
      {"anyhost", url.anyhost ? "true" : "false"},
      {"application", url.application},
      {"dynamic", "true"},
      {"interface", std::string(kInterfaceName)},
      {"methods", MethodList()},
      {"pid", std::to_string(url.pid)},
      {"release", std::string(kRelease)},
      {"serialization", "protobuf"},
      {"side", "provider"},
      {"timestamp", std::to_string(url.timestamp_ms)},
  };
  if (!url.group.empty()) params["group"] = url.group;
  if (!url.version.empty()) params["version"] = url.version;
  if (!url.token.empty()) params["token"] = url.token;

  std::string text = "tri://";
  text += url.ip.find(':') != std::string::npos ? "[" + url.ip + "]" : url.ip;
  text += ":" + std::to_string(url.port) + "/" + std::string(kInterfaceName) + "?";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) text += '&';
    first = false;
    Escape(text, key);
    text += '=';
    Escape(text, value, ",");
  }
  return text;
}

std::string ShownProviderUrl(ProviderUrl url) {
  if (!url.token.empty()) url.token = kMaskedToken;
  return FormatProviderUrl(url);
}

// Escaping the whole URL turns its slashes into %2F, so it stays one node name. Escapes are
// escaped again: a blank in a value is "+" in the URL and "%2B" here.
std::string ProviderNodePath(std::string_view url) { return std::string(kProvidersPath) + "/" + QueryEscape(url); }

}  // namespace artshow::host
