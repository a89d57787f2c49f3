// The Host rule of servers that listen on loopback: which Host header values
// they accept. A page under a name of its own whose DNS answer changes to
// 127.0.0.1 (DNS rebinding) still sends its own name, and is refused.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The host of a Host header value or URL authority ("name", "name:port",
// "[v6]", "[v6]:port"), lower-cased, without brackets and port; "" when the
// value has no such form (a bare IPv6 address, a port that is not a number).
std::string HostName(std::string_view authority);

// "localhost" (in any letter case), an IPv4 address in 127.0.0.0/8 (also
// IPv4-mapped), or ::1 in any spelling; without brackets or port, as
// HostName gives it.
bool IsLoopbackHost(std::string_view host);

// A loopback name, or the address the server listens on.
bool LoopbackHostAllowed(std::string_view host_header,
                         std::string_view listen_host);

}  // namespace base
