// Where one request body's bytes are kept as they arrive. In memory first:
// a small body on the heap, its capacity counted in the budget; a larger
// one in a mapping of its own that grows in place, so that it is never
// copied as it grows and takes only the pages its bytes fill, each counted
// in the budget as it is filled. Once the budget has no room for
// the next bytes, or the body is moved out (Spill: its client stalled),
// all of it goes on into an unlinked file in the spill folder, counted in
// the spill bounds (bytes and files), and its memory goes back. A spilled body
// is read back in parts, or whole into memory taken for it. No Asio or server
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "halvorn/apis/webservice/body_budget.h"

namespace halvorn::apis::webservice {

class BodyStore {
 public:
  BodyStore(BodyBudget& budget, const std::string& spill_dir)
      : budget_(budget), spill_dir_(spill_dir) {}
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Appends `bytes`: to memory while the budget has room, else to the file.
  // Fails, keeping nothing of them, when neither can take them
  // (std::errc::not_enough_memory) or the file cannot be written
  // (std::errc::io_error, logged).
  std::error_code Append(std::string_view bytes);

  // Moves the body's bytes out of memory into its file; false when no file
  // can take them (they stay in memory).
  bool Spill();
  bool spilled() const { return file_.valid(); }

  // Bytes stored since the start (or since Clear), in memory or the file.
  uint64_t size() const { return size_; }
  // Memory the body holds in the budget.
  uint64_t memory() const { return memory_; }

  // The memory reading a spilled body back whole takes; 0 when it is in
  // memory already.
  uint64_t MemoryForWhole() const;
  // `bytes` of memory taken in the budget for this body, so that a spilled
  // body is read back whole (Whole) without taking more then.
  void Adopt(uint64_t bytes) { memory_ += bytes; }
  // All of the body in memory, valid while the store lives; a spilled body
  // is read back from its file first, into memory adopted for it or taken
  // now. Fails when there is no room for it (std::errc::not_enough_memory).
  base::Result<std::string_view> Whole();

  // Up to `size` bytes from the body's byte `at`; 0 at its end.
  base::Result<size_t> ReadAt(char* out, size_t size, uint64_t at);
  // The bytes before `at` will not be read again: their memory goes back,
  // a megabyte or the rest of the body at a time.
  void Release(uint64_t at);
  // Forgets every byte stored: memory and file go back, and the body starts
  // again from nothing.
  void Clear();
  // Forgets every byte stored (a relay has handed them on) but keeps a heap
  // buffer, and the memory counted for it, for the next bytes: a relay's
  // body passes through one buffer, not a new one for each part.
  void Rewind();

 private:
  // Memory for the body up to byte `end`, taken in the budget: false when
  // it has no room, or the system has none.
  bool reserve(uint64_t end);
  // Memory for a body of `size` bytes read back whole.
  bool allocate(uint64_t size);
  // The spill file, with room for `bytes` more counted; false when neither.
  bool fileRoom(uint64_t bytes);
  // The spill file closes, and what was counted for it goes back.
  void dropFile();
  void freeMemory();
  void logOnce(std::string_view what, int err);

  BodyBudget& budget_;
  const std::string& spill_dir_;
  char* data_ = nullptr;  // the heap's, or a mapping's
  size_t capacity_ = 0;   // bytes at data_
  bool mapped_ = false;
  uint64_t size_ = 0;     // bytes stored
  uint64_t dropped_ = 0;  // bytes before this (a whole page) given back
  uint64_t memory_ = 0;   // counted in the budget
  base::Fd file_;
  uint64_t spilled_ = 0;  // room counted for the file
  bool logged_ = false;
};

}  // namespace halvorn::apis::webservice
