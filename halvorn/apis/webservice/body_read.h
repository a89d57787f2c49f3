// How the server reads a route's request body: a plain value, so that route
// tables can name it without the engine.
#pragma once

#include <cstdint>

namespace halvorn::apis::webservice {

class RequestContext;

struct BodyRead {
  enum class Mode : uint8_t {
    // Read whole on the event loop before the handler starts, so that no
    // handler thread waits for body bytes; a body over `limit` is refused
    // with 413 (by its declared length before any byte is read).
    kWhole,
    // The first `limit` bytes at most: a longer body is not read past them
    // (one declared longer is not read at all) and its handler refuses it.
    kUpTo,
    // Passed on as it comes (a relay): the handler starts once a first part
    // is in and takes the rest in parts, never the whole body at once.
    kStreamed,
  };
  // Body bytes the route takes; the server's own cap applies as well.
  uint64_t limit = UINT64_MAX;
  Mode mode = Mode::kWhole;
  // A check of the routed request that needs none of its body (the path's
  // workspace, say), run before a byte of it is read: false when it has
  // answered the request itself, which then reads no body.
  bool (*admit)(RequestContext&) = nullptr;
};

// All of the body, up to the server's cap.
inline constexpr BodyRead kWholeBody{};
// All of the body, refused with 413 past `n` bytes.
constexpr BodyRead BodyLimit(uint64_t n) { return {n, BodyRead::Mode::kWhole}; }
// At most `n` bytes: a handler that refuses longer bodies reads no further.
constexpr BodyRead BodyUpTo(uint64_t n) { return {n, BodyRead::Mode::kUpTo}; }
// A relay's body, in parts as they come.
inline constexpr BodyRead kStreamedBody{UINT64_MAX, BodyRead::Mode::kStreamed};

}  // namespace halvorn::apis::webservice
