// Quivel: the guest's transparent TCP proxy. Each connection that the
// guest's packet filter sends here (REDIRECT to port 9999, or TPROXY onto the
// transparent listener) is carried to the host relay over one vsock stream
// that starts with a 6-byte header naming the destination the client meant.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"

namespace quivel {

// A destination: an IPv4 address in network order and a port.
struct Destination {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string address() const;  // dotted text
};

// Bytes 0-3: the address a, b, c, d; bytes 4-5: the port, big-endian.
std::array<uint8_t, 6> relayHeader(const Destination& d);

// A listening IPv4 TCP socket at "host:port" with IP_TRANSPARENT,
// IP_FREEBIND and SO_REUSEADDR set before it is bound.
base::Result<base::Fd> listenTProxy(std::string_view address);

// The destination that a REDIRECTed connection was meant for.
base::Result<Destination> getOriginalDst(int fd);

struct Upstream {
  base::net::VsockMap map;
  uint32_t cid = 2;
  uint32_t port = 1025;
};

// The program: flags, listen, accept forever. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace quivel
