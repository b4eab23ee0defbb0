#pragma once
// Limits that several layers share and must agree on.
#include <cstddef>

namespace artshow {

// The largest message a call takes or answers with unless configured
// otherwise (dubbo.protocols.<id>.max-*-msg-size): gRPC's own default. The
// database reads and the HTTP/1.1 access hold to the same bound.
inline constexpr std::size_t kDefaultMaxMessageBytes = 4 * 1024 * 1024;

}  // namespace artshow
