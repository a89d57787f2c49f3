// An upload's Content-Type and body both come from the caller. Input: the
// Content-Type, a line feed, then the body. The form is read twice, in one
// read and a byte at a time: both must give the same parts or the same
// error, wherever the reads split a delimiter or a head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "halvorn/apis/webservice/multipart.h"

namespace {

namespace ws = halvorn::apis::webservice;

// Every part's name, file name and data, or the error, as one text.
std::string Parts(std::string_view type, std::string_view body, size_t piece) {
  size_t at = 0;
  auto form = ws::FormReader::Open(
      type, [&](char* buf, size_t size) -> base::Result<size_t> {
        const size_t n = std::min({size, piece, body.size() - at});
        if (n > 0) std::memcpy(buf, body.data() + at, n);
        at += n;
        return n;
      });
  if (!form) return "error: " + form.error().message();
  std::string out;
  for (int i = 0;; ++i) {
    auto part = form->Next();
    if (!part) return out + "error: " + part.error().message();
    if (!*part) return out;
    if ((*part)->filename.find_first_of("/\\") != std::string::npos)
      std::abort();
    out += (*part)->name + "|" + (*part)->filename + "|";
    // Every other part is left for Next to skip.
    if (i % 2 == 1) continue;
    auto text = form->Text(body.size());
    if (!text) return out + "error: " + text.error().message();
    out += *text + "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = in.substr(0, nl);
  std::string_view body =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (Parts(type, body, body.size() + 1) != Parts(type, body, 1)) std::abort();
  return 0;
}
