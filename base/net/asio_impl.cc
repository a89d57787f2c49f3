// The one translation unit that holds Asio's and Beast's compiled parts, and
// the one reach into Asio's reactor that own_socket.h needs.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

#include "base/net/own_socket.h"

namespace base::net::internal {
namespace {

using Reactor = boost::asio::detail::epoll_reactor;
using TrySpeculative = bool (Reactor::descriptor_state::*)[Reactor::max_ops];

// An explicit instantiation may name a private member; the friend function
// hands its pointer out.
TrySpeculative TrySpeculativeMember();
template <TrySpeculative M>
struct ExposeTrySpeculative {
  friend TrySpeculative TrySpeculativeMember() { return M; }
};
template struct ExposeTrySpeculative<
    &Reactor::descriptor_state::try_speculative_>;

}  // namespace

void WaitBeforeFirstRead(Reactor::per_descriptor_data d) {
  if (d != nullptr) (d->*TrySpeculativeMember())[Reactor::read_op] = false;
}

bool ReadTriesFirst(Reactor::per_descriptor_data d) {
  return d != nullptr && (d->*TrySpeculativeMember())[Reactor::read_op];
}

}  // namespace base::net::internal
