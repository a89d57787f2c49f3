// A URL taken apart by the transport's own parser, so what passes a check
// is what is sent.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace base::curl {

class ParsedURL {
 public:
  ParsedURL() : h_(curl_url()) {}
  ~ParsedURL() { curl_url_cleanup(h_); }
  ParsedURL(const ParsedURL&) = delete;
  ParsedURL& operator=(const ParsedURL&) = delete;

  // Any scheme is accepted here; callers check it. A text without a scheme
  // fails.
  Status Parse(const std::string& text);
  // The part as libcurl gives it ("" when absent); the path keeps its
  // escapes. `flags` are curl_url_get's (CURLU_DEFAULT_PORT...).
  std::string Get(CURLUPart part, unsigned int flags = 0) const;
  bool Set(CURLUPart part, const char* value);

 private:
  CURLU* h_;
};

}  // namespace base::curl
