// Reading multipart/form-data request bodies part by part as they are read,
// never whole: a file passes through a small buffer to wherever its handler
// puts it, and only the plain fields a handler asks for are kept.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorn::apis::webservice {

// One part's head.
struct FormPart {
  std::string name;
  std::string filename;  // base name as sent, "" for plain fields
  bool operator==(const FormPart&) const = default;
};

// A plain field's value is kept up to this size (FormReader::Text).
inline constexpr size_t kMaxFormField = 64 * 1024;

class FormReader {
 public:
  // The body's next bytes, at most `size`; 0 at its end
  // (RequestContext::ReadBodyPart).
  using Source = std::function<base::Result<size_t>(char* buf, size_t size)>;

  // Checks the Content-Type and takes its boundary; reads nothing yet.
  static base::Result<FormReader> Open(std::string_view content_type,
                                       Source source);

  // The next part's head, what is left of the part before skipped; nullopt
  // after the closing delimiter.
  base::Result<std::optional<FormPart>> Next();
  // The current part's next bytes, at most `size`; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t size);
  // The rest of the current part, refused when longer than `max` bytes.
  base::Result<std::string> Text(size_t max = kMaxFormField);

 private:
  enum class State { kPreamble, kDelimiter, kPart, kDone };

  FormReader(std::string boundary, Source source);
  // Reads more of the body behind what is unread: false at its end.
  base::Result<bool> fill();
  std::string_view unread() const {
    return std::string_view(buf_).substr(pos_);
  }
  // Reads or (with a null `out`) skips bytes of the current part.
  base::Result<size_t> take(char* out, size_t size);
  base::Status skipPreamble();
  base::Result<FormPart> readHead();

  Source source_;
  std::string delim_;  // "\r\n--" and the boundary: a part's end
  std::string buf_;    // of the body; unread from pos_
  size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::kPreamble;
  FormPart part_;      // the current part's head
  size_t ready_ = 0;   // bytes of the current part at pos_, known to be data
  bool ends_ = false;  // the delimiter follows those bytes
};

}  // namespace halvorn::apis::webservice
