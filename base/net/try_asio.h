// Making an Asio event loop's objects as a fallible step. The first socket,
// acceptor or timer of an io_context makes its reactor, which takes three
// descriptors (epoll, an eventfd, a timerfd), and a socket adopting a
// descriptor registers it with epoll; Asio reports a failure of either by
// throwing. A service's start makes them inside TryAsio, so that a shortage
// comes back as an error its caller can wait out, never as an exception.
// For event-loop code only (include from .cc files).
#pragma once

#include <boost/system/system_error.hpp>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/error.h"
#include "base/net/socket.h"

namespace base::net {

namespace internal {
inline std::unexpected<Error> AsioFail(std::string_view what,
                                       const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return SysFail(what, ec.value());
  return Fail(fmt::format("{}: {}", what, ec.message()));
}
inline std::unexpected<Error> AsioFail(std::string_view what,
                                       const std::error_code& ec) {
  if (ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return SysFail(what, ec.value());
  return Fail(fmt::format("{}: {}", what, ec.message()));
}
}  // namespace internal

// What `make()` returns, or "<what>: <reason>" for the exception it threw:
// of kind kResourceShortage when descriptors or memory ran short (EMFILE,
// ENFILE, ENOBUFS, ENOMEM, std::bad_alloc).
template <typename F>
Result<std::invoke_result_t<F>> TryAsio(std::string_view what, F&& make) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      make();
      return {};
    } else {
      return make();
    }
  } catch (const boost::system::system_error& e) {
    return internal::AsioFail(what, e.code());
  } catch (const std::system_error& e) {
    return internal::AsioFail(what, e.code());
  } catch (const std::bad_alloc&) {
    return SysFail(what, ENOMEM);
  }
}

}  // namespace base::net
