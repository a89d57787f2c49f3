// CRC-64 with the ECMA-182 polynomial in its reflected CRC-64/XZ form
// (initial value and final exclusive-or all ones), as the object storage
// reports it in "x-nimbra-content-crc64ecma". Table-driven, sixteen bytes a
// step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloudsdk/util/io.h"

namespace cloudsdk::util {

// Continues `crc` (a finished value; 0 to start) over `data`.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t len);
inline uint64_t Crc64(std::string_view data) {
  return Crc64Update(0, data.data(), data.size());
}

// A running CRC-64 that bodies can feed; resettable for replays.
class Crc64Writer : public Writer, public Resetter {
 public:
  base::Result<size_t> Write(const char* buf, size_t len) override {
    crc_ = Crc64Update(crc_, buf, len);
    return len;
  }
  void Reset() override { crc_ = 0; }
  uint64_t Sum64() const { return crc_; }

 private:
  uint64_t crc_ = 0;
};

}  // namespace cloudsdk::util
