// An upload's Content-Type and body both come from the caller. Input: the
// Content-Type, a line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvorn/apis/webservice/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = in.substr(0, nl);
  std::string_view body =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto parts = halvorn::apis::webservice::ParseMultipart(type, body);
  if (!parts) return 0;
  for (const auto& p : *parts) {
    // Every part's data is a view into the body.
    if (p.data.data() < body.data() ||
        p.data.data() + p.data.size() > body.data() + body.size()) {
      std::abort();
    }
    if (p.filename.find_first_of("/\\") != std::string_view::npos) std::abort();
  }
  return 0;
}
