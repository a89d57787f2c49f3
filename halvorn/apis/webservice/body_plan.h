// How a route takes its request body: a plain value, so that route tables
// can name it without the engine.
#pragma once

#include <cstdint>

namespace halvorn::apis::webservice {

class RequestContext;

struct BodyPlan {
  enum class Mode : uint8_t {
    // Read whole on the event loop before the handler starts, and handed to
    // it whole in memory: the memory for all of it is the server's to find
    // before the handler runs, so that no handler waits for it. A body over
    // `limit` is refused with 413 (by its declared length before any byte
    // is read).
    kWhole,
    // Read whole on the event loop before the handler starts, which reads it
    // in parts, from memory or from the file the body went to: it needs no
    // memory for all of it. Over `limit`, 413 as for kWhole.
    kParts,
    // The first `limit` bytes at most, read in parts: a longer body is not
    // read past them (one declared longer is not read at all) and its
    // handler refuses it. A limit of 0 reads nothing.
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
  // For kParts: whether the handler of this request holds memory in
  // proportion to the body while it reads it (a rewrite that parses a JSON
  // string value whole: three times the body at most). That memory is then
  // found in the budget before the handler starts, as for kWhole, and goes
  // back when the request ends.
  bool (*held_beside)(const RequestContext&) = nullptr;
};

// All of the body in memory, up to the server's cap.
inline constexpr BodyPlan kWholeBody{};
// All of the body in memory, refused with 413 past `n` bytes.
constexpr BodyPlan BodyLimit(uint64_t n) { return {n, BodyPlan::Mode::kWhole}; }
// All of the body before the handler, which reads it in parts; 413 past `n`.
constexpr BodyPlan BodyInParts(uint64_t n) {
  return {n, BodyPlan::Mode::kParts};
}
// As BodyInParts, for a handler that holds memory in proportion to the body
// beside it where `beside` says so.
constexpr BodyPlan BodyRewritten(uint64_t n,
                                 bool (*beside)(const RequestContext&)) {
  return {n, BodyPlan::Mode::kParts, nullptr, beside};
}
// At most `n` bytes: a handler that refuses longer bodies reads no further.
constexpr BodyPlan BodyUpTo(uint64_t n) { return {n, BodyPlan::Mode::kUpTo}; }
// No byte of the body: the answer needs none of it.
inline constexpr BodyPlan kNoBody = BodyUpTo(0);
// A relay's body, in parts as they come.
inline constexpr BodyPlan kStreamedBody{UINT64_MAX, BodyPlan::Mode::kStreamed};

}  // namespace halvorn::apis::webservice
