// The SDK's table from file extension (with its dot, lower case) to MIME
// type, and the default content type of an object key.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace cloudsdk::util {

struct MimeEntry {
  std::string_view extension;  // ".jpeg"
  std::string_view type;       // "image/jpeg"
};

// Every row, sorted by extension. The table is constant data: there is
// nothing to build before the first lookup.
std::span<const MimeEntry> DefaultMimeTable();

// The type of an extension written exactly as in the table (case counts).
std::optional<std::string_view> MimeTypeOf(std::string_view extension);

// The type for the text from the key's last "." to its end, looked up
// exactly; "application/octet-stream" without a dot or without a row.
std::string_view DefaultContentType(std::string_view object_key);

}  // namespace cloudsdk::util
