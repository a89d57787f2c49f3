/*
 * Builds and searches chains of errors, where each wrapper holds its cause through a shared
 * pointer to const, so copies can share one chain.
 */
#include "base/error.h"

namespace base {

Error Error::WithCause(Error cause) const {
  Error out = *this;
  // Replaces a cause the copy already had.
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  // `msg` already has its own copy of the cause's text, so moving the cause now is fine.
  return Error(std::move(msg)).WithCause(std::move(cause));
}

Error WrapAs(Error cause, std::string message) {
  return Error(std::move(message)).WithCause(std::move(cause));
}

Error WrapAs(Error cause, std::string message, const ErrorKind* kind) {
  return Error(std::move(message), kind).WithCause(std::move(cause));
}

}  // namespace base
