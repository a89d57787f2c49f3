#include "tallix/pkg/h/h.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace tallix::pkg::h {
namespace {

// Byte-oriented matching: the inputs may hold any bytes, and every pattern
// here is ASCII.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& Base64Re() {
  static const RE2 re("^[A-Za-z0-9+/]+=*$", ByteOptions());
  return re;
}
const RE2& DataUrlRe() {
  static const RE2 re("^data:([^;,]+)?(;base64)?,(.+)$", ByteOptions());
  return re;
}
const RE2& EscapeRe() {
  static const RE2 re(R"(\\u([0-9a-fA-F]{4})|\\U([0-9a-fA-F]{8}))",
                      ByteOptions());
  return re;
}
const RE2& ControlRe() {
  static const RE2 re(R"([\x00-\x08\x0A-\x1F\x7F])", ByteOptions());
  return re;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kBase64MinLen = 100;
constexpr size_t kDataUrlMinData = 50;
constexpr size_t kKeep = 20;

struct DataUrl {
  std::string_view media_type, marker, data;
};

std::string_view View(const re2::StringPiece& p) {
  return std::string_view(p.data(), p.size());
}
re2::StringPiece Piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}

std::optional<DataUrl> MatchDataUrl(std::string_view s) {
  re2::StringPiece media_type, marker, data;
  if (!RE2::PartialMatch(Piece(s), DataUrlRe(), &media_type, &marker, &data)) {
    return std::nullopt;
  }
  return DataUrl{View(media_type), View(marker), View(data)};
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its width,
// or -1 and width 1 for an invalid byte (overlong forms, surrogates and
// code points above U+10FFFF included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t cp;
  if (c0 < 0xC2) {
    return {-1, 1};
  } else if (c0 < 0xE0) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  if (i + need >= s.size()) return {-1, 1};  // truncated sequence
  for (size_t k = 1; k <= need; ++k) {
    unsigned char c = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, u = k == 1 ? hi : 0xBF;
    if (c < l || c > u) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1};
}

bool IsControl(uint32_t cp) { return (cp < 0x20 && cp != '\t') || cp == 0x7F; }

// With `keep_controls`, escapes that stand for a control character stay as
// written, so decoding can never put a line break back into a log line.
std::string DecodeUnicodeImpl(std::string_view s, bool keep_controls) {
  const RE2& re = EscapeRe();
  std::string out;
  out.reserve(s.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos < s.size() &&
         re.Match(Piece(s), pos, s.size(), RE2::UNANCHORED, groups, 3)) {
    std::string_view whole = View(groups[0]);
    size_t start = static_cast<size_t>(whole.data() - s.data());
    out.append(s.substr(pos, start - pos));
    std::string_view hex =
        groups[1].empty() ? View(groups[2]) : View(groups[1]);
    // Eight digits from 80000000 up do not make a signed 32-bit number.
    uint32_t cp = static_cast<uint32_t>(
        std::strtoul(std::string(hex).c_str(), nullptr, 16));
    if (cp > 0x7FFFFFFFu || (keep_controls && IsControl(cp))) {
      out.append(whole);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out.append(kReplacement);
    } else {
      base::AppendUtf8(out, cp);
    }
    pos = start + whole.size();
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

// The valid UTF-8 form of a text given in pieces (each run of invalid bytes
// becomes one U+FFFD),
// cut after `max_len` runes when it has more, without building what lies
// past the cut: log lines show the start of bodies of any size. A piece
// never ends inside a valid sequence.
class RuneCut {
 public:
  explicit RuneCut(int max_len)
      : keep_(max_len > 0 ? static_cast<size_t>(max_len) : SIZE_MAX) {}

  void Add(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80 && runes_ >= keep_) {
        ++runes_;
        ++i;
        in_invalid_ = false;
        continue;
      }
      auto [cp, w] = DecodeRune(s, i);
      if (cp < 0) {
        if (!in_invalid_) keep(kReplacement);
        in_invalid_ = true;
      } else {
        keep(s.substr(i, w));
        in_invalid_ = false;
      }
      i += w;
    }
  }

  // The kept runes, and "... (N left)" when some were cut.
  std::string Take() {
    if (runes_ > keep_) head_ += fmt::format("... ({} left)", runes_ - keep_);
    return std::move(head_);
  }

 private:
  void keep(std::string_view rune) {
    if (runes_ < keep_) head_.append(rune);
    ++runes_;
  }

  size_t keep_;
  size_t runes_ = 0;
  bool in_invalid_ = false;
  std::string head_;
};

std::string FriendlyFinish(std::string text) {
  std::string trimmed(base::TrimUnicodeSpace(text));
  RE2::GlobalReplace(&trimmed, ControlRe(), "");
  return DecodeUnicodeImpl(trimmed, /*keep_controls=*/true);
}

std::string Friendly(std::string text, int max_len) {
  RuneCut cut(max_len);
  cut.Add(text);
  return FriendlyFinish(cut.Take());
}

// Calls `piece` with AbbreviateBase64InBytes(data) in order, piece by piece;
// pieces end only before or after a double quote or inside ASCII text.
template <typename F>
void forEachAbbreviatedPiece(std::string_view data, F&& piece) {
  size_t i = 0;
  while (i < data.size()) {
    size_t open = data.find('"', i);
    if (open == std::string_view::npos) {
      piece(data.substr(i));
      break;
    }
    piece(data.substr(i, open - i));
    size_t j = open + 1;
    while (j < data.size() && data[j] != '"') {
      j += data[j] == '\\' ? 2 : 1;
    }
    if (j >= data.size()) {  // unterminated: the rest as it is
      piece(data.substr(open));
      break;
    }
    std::string_view inner = data.substr(open + 1, j - open - 1);
    if (IsBase64String(inner)) {
      piece("\"");
      piece(AbbreviateBase64(inner));
      piece("\"");
    } else {
      piece(data.substr(open, j - open + 1));
    }
    i = j + 1;
  }
}

}  // namespace

std::string LogTextFriendly2(std::string_view text, int max_len) {
  RuneCut cut(max_len);
  forEachAbbreviatedPiece(text, [&](std::string_view p) { cut.Add(p); });
  return FriendlyFinish(cut.Take());
}

std::string LogTextFriendly2(std::span<const uint8_t> bytes, int max_len) {
  return LogTextFriendly2(
      std::string_view(reinterpret_cast<const char*>(bytes.data()),
                       bytes.size()),
      max_len);
}

namespace internal {
namespace {
template <typename Json>
std::string FriendlyJsonImpl(const Json& value, int max_len) {
  std::string text;
  try {
    text = AbbreviateBase64InBytes(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
  }
  return Friendly(std::move(text), max_len);
}
}  // namespace

std::string FriendlyJson(const nlohmann::json& value, int max_len) {
  return FriendlyJsonImpl(value, max_len);
}
std::string FriendlyJson(const nlohmann::ordered_json& value, int max_len) {
  return FriendlyJsonImpl(value, max_len);
}
}  // namespace internal

std::string AbbreviateBase64InBytes(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  forEachAbbreviatedPiece(data, [&](std::string_view p) { out.append(p); });
  return out;
}

bool IsBase64String(std::string_view s) {
  if (s.size() < kBase64MinLen) return false;
  if (s.starts_with("data:")) {
    if (auto m = MatchDataUrl(s)) {
      return m->marker == ";base64" && m->data.size() >= kDataUrlMinData;
    }
  }
  if (!RE2::FullMatch(Piece(s), Base64Re())) return false;
  // The standard alphabet, padded or not.
  size_t body = s.find('=');
  if (body == std::string_view::npos) return s.size() % 4 != 1;
  size_t pad = s.size() - body;
  return (body % 4 == 2 && pad == 2) || (body % 4 == 3 && pad == 1);
}

std::string AbbreviateBase64(std::string_view s) {
  if (s.size() <= kBase64MinLen) return std::string(s);
  if (auto m = MatchDataUrl(s); m && m->marker == ";base64") {
    if (m->data.size() <= kBase64MinLen) return std::string(s);
    return fmt::format("data:{};base64,{}...<base64:{} bytes>...{}",
                       m->media_type, m->data.substr(0, kKeep),
                       m->data.size() - 2 * kKeep,
                       m->data.substr(m->data.size() - kKeep));
  }
  return fmt::format("{}...<base64:{} bytes>...{}", s.substr(0, kKeep),
                     s.size() - 2 * kKeep, s.substr(s.size() - kKeep));
}

std::string DecodeUnicode(std::string_view s) {
  return DecodeUnicodeImpl(s, /*keep_controls=*/false);
}

}  // namespace tallix::pkg::h
