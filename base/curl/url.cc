/*
 * Fills one libcurl handle from text, then reads or changes it part by part, reporting failures as
 * a Status, an empty string or false.
 */
#include "base/curl/url.h"

namespace base::curl {

Status ParsedURL::Parse(const std::string& text) {
  if (!h_) return Fail("out of memory");
  CURLUcode rc =
      curl_url_set(h_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return {};
}

std::string ParsedURL::Get(CURLUPart part, unsigned int flags) const {
  char* out = nullptr;
  if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  // libcurl allocated the string, so its own free releases it.
  curl_free(out);
  return s;
}

bool ParsedURL::Set(CURLUPart part, const char* value) {
  return curl_url_set(h_, part, value, 0) == CURLUE_OK;
}

}  // namespace base::curl
