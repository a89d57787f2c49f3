// How the server reads a route's request body: a plain value, so that route
// tables can name it without the engine.
#pragma once

#include <cstdint>

namespace halvorn::apis::webservice {

struct BodyRead {
  // Bytes read on the event loop before the handler runs, where a client
  // trickling its body in holds no thread. What a handler wants beyond them
  // it reads on its own thread, and only while few handlers do so.
  uint64_t ahead = UINT64_MAX;
  // The handler takes the body in parts as they come (a relay that never
  // holds it whole): it starts once `ahead` bytes are in and may wait for
  // the rest on its thread; while too many handlers already do so, the loop
  // reads on until one is free or the body is in.
  bool streamed = false;
};

// All of the body, up to the server's limit (the default).
inline constexpr BodyRead kWholeBody{};
// A first part, then the rest in parts as the handler asks.
inline constexpr BodyRead kStreamedBody{64 * 1024, true};
// At most `n` bytes: a handler that refuses longer bodies reads no further.
constexpr BodyRead BodyUpTo(uint64_t n) { return {n, false}; }

}  // namespace halvorn::apis::webservice
