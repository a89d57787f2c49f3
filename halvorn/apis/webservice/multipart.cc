#include "halvorn/apis/webservice/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace halvorn::apis::webservice {

namespace {

// The body is read this much at a time.
constexpr size_t kReadSize = 64 * 1024;
// A part's head (its header lines) may take this much.
constexpr size_t kMaxPartHead = 16 * 1024;

std::string paramValue(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header value.
  size_t pos = 0;
  while ((pos = header.find(key, pos)) != std::string_view::npos) {
    bool starts = pos == 0 || header[pos - 1] == ';' || header[pos - 1] == ' ';
    size_t eq = pos + key.size();
    if (!starts || eq >= header.size() || header[eq] != '=') {
      pos = eq;
      continue;
    }
    std::string_view rest = header.substr(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      auto close = rest.find('"', 1);
      return std::string(rest.substr(1, close == std::string_view::npos
                                            ? std::string_view::npos
                                            : close - 1));
    }
    return std::string(base::TrimSpace(rest.substr(0, rest.find(';'))));
  }
  return "";
}

// The name and file name a part's header lines give it.
FormPart parseHead(std::string_view head) {
  FormPart part;
  while (!head.empty()) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    head.remove_prefix(std::min(head.size(), line.size() + 2));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualFold(base::TrimSpace(line.substr(0, colon)),
                         "Content-Disposition")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    part.name = paramValue(value, "name");
    std::string filename = paramValue(value, "filename");
    auto cut = filename.find_last_of("/\\");
    part.filename =
        cut == std::string::npos ? filename : filename.substr(cut + 1);
  }
  return part;
}

}  // namespace

base::Result<FormReader> FormReader::Open(std::string_view content_type,
                                          Source source) {
  std::string_view type = base::TrimSpace(content_type);
  if (!base::EqualFold(type.substr(0, std::min<size_t>(type.size(), 19)),
                       "multipart/form-data")) {
    return base::Fail("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = paramValue(content_type, "boundary");
  if (boundary.empty()) return base::Fail("no multipart boundary param");
  return FormReader(std::move(boundary), std::move(source));
}

FormReader::FormReader(std::string boundary, Source source)
    : source_(std::move(source)), delim_("\r\n--" + boundary) {}

base::Result<bool> FormReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {  // only what is unread is kept, at the front
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t at = buf_.size();
  base::Result<size_t> got = size_t{0};
  buf_.resize_and_overwrite(at + kReadSize, [&](char* p, size_t) {
    got = source_(p + at, kReadSize);
    return at + (got ? std::min(*got, kReadSize) : 0);
  });
  if (!got) return std::unexpected(std::move(got).error());
  eof_ = *got == 0;
  return !eof_;
}

base::Status FormReader::skipPreamble() {
  // The first delimiter opens the body or a line of it: a search that
  // starts at each "\r" stays linear however the boundary repeats itself.
  const std::string_view first = std::string_view(delim_).substr(2);
  while (unread().size() < first.size()) {
    TRY(bool more, fill());
    if (!more) break;
  }
  if (unread().starts_with(first)) {
    pos_ += first.size();
    state_ = State::kDelimiter;
    return base::Ok();
  }
  for (;;) {
    const size_t at = unread().find(delim_);
    if (at != std::string_view::npos) {
      pos_ += at + delim_.size();
      state_ = State::kDelimiter;
      return base::Ok();
    }
    // Only what could begin the delimiter is kept.
    pos_ += unread().size() - std::min(unread().size(), delim_.size() - 1);
    TRY(bool more, fill());
    if (!more) return base::Fail("multipart: NextPart: EOF");
  }
}

base::Result<FormPart> FormReader::readHead() {
  for (;;) {
    // No header lines at all: the blank line comes at once.
    if (unread().starts_with("\r\n")) {
      pos_ += 2;
      return FormPart{};
    }
    // The blank line must come within the bound, however the body's reads
    // fall.
    const std::string_view window = unread().substr(0, kMaxPartHead + 4);
    const size_t end = window.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      FormPart part = parseHead(window.substr(0, end));
      pos_ += end + 4;
      return part;
    }
    if (window.size() == kMaxPartHead + 4) {
      return base::Fail("multipart: part header too large");
    }
    TRY(bool more, fill());
    if (!more) return base::Fail("multipart: truncated part header");
  }
}

base::Result<std::optional<FormPart>> FormReader::Next() {
  while (state_ == State::kPart) {
    TRY(size_t n, take(nullptr, SIZE_MAX));
    if (n == 0) break;
  }
  if (state_ == State::kPreamble) TRY_STATUS(skipPreamble());
  if (state_ == State::kDone) return std::nullopt;
  // After a delimiter: "--" closes the form, a line end opens a part.
  while (unread().size() < 2) {
    TRY(bool more, fill());
    if (!more) break;
  }
  if (unread().starts_with("--")) {
    state_ = State::kDone;
    return std::nullopt;
  }
  if (!unread().starts_with("\r\n")) {
    return base::Fail("multipart: bad delimiter");
  }
  pos_ += 2;
  TRY(part_, readHead());
  state_ = State::kPart;
  ready_ = 0;
  ends_ = false;
  return part_;
}

base::Result<size_t> FormReader::take(char* out, size_t size) {
  if (state_ != State::kPart) return size_t{0};
  while (ready_ == 0) {
    if (ends_) {
      pos_ += delim_.size();
      state_ = State::kDelimiter;
      return size_t{0};
    }
    // What is buffered is data up to the delimiter, or all of it but what
    // could begin one.
    const size_t at = unread().find(delim_);
    if (at != std::string_view::npos) {
      ready_ = at;
      ends_ = true;
    } else if (unread().size() >= delim_.size()) {
      ready_ = unread().size() - (delim_.size() - 1);
    } else {
      TRY(bool more, fill());
      if (!more) return base::Fail("multipart: truncated part");
    }
  }
  const size_t n = std::min(size, ready_);
  if (out != nullptr) std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  ready_ -= n;
  return n;
}

base::Result<size_t> FormReader::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  return take(buf, size);
}

base::Result<std::string> FormReader::Text(size_t max) {
  std::string out;
  for (;;) {
    const size_t at = out.size();
    const size_t room = std::min<size_t>(max + 1 - at, 4096);
    base::Result<size_t> n = size_t{0};
    out.resize_and_overwrite(at + room, [&](char* p, size_t) {
      n = take(p + at, room);
      return at + (n ? *n : 0);
    });
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return out;
    if (out.size() > max) {
      return base::Failf("multipart: field {} is longer than {} bytes",
                         base::QuoteText(part_.name), max);
    }
  }
}

}  // namespace halvorn::apis::webservice
