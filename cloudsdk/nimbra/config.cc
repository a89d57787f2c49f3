/*
 * Renders a client configuration as text and as the settings handed to the HTTP transport, and
 * supplies the default user agent. The text form sends the proxy URL through a redaction step
 * first and prints "<nil>" for missing credentials or retry policy. The preprocessor picks the
 * platform names that end up in the user agent. Both configuration methods are const and work from
 * the current field values.
 */
#include "cloudsdk/nimbra/config.h"

#include <curl/curl.h>

namespace cloudsdk::nimbra {
namespace {

constexpr const char* kOs =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

// A proxy URL with its password hidden.
std::string RedactProxy(const std::string& url) {
  if (url.empty()) return url;
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* password = nullptr;
    // Only the presence of a password matters, so curl's copy is freed unread. A URL without one
    // is returned exactly as given, because out still holds the input.
    if (curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK &&
        password) {
      curl_free(password);
      curl_url_set(u, CURLUPART_PASSWORD, "xxxxx", 0);
      char* text = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        out = text;
        curl_free(text);
      }
    }
  } else if (url.find('@') != std::string::npos) {
    // With no parse the password cannot be located, so a text that may contain user information is
    // replaced whole.
    out = "<unparsable proxy url>";
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

const std::string& DEFAULT_USER_AGENT() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string kUserAgent = fmt::format(
      "nimbra-sdk/{}/gcc{}/{}/{}", SDK_VERSION, __VERSION__, kOs, kArch);
  return kUserAgent;
}

std::string NimbraClientConfiguration::String() const {
  // Placeholders are filled by position, so a new label needs its argument at the same place in
  // the list.
  return fmt::format(
      "NimbraClientConfiguration [\n"
      "        Endpoint={};\n"
      "        ProxyUrl={};\n"
      "        Region={};\n"
      "        UserAgent={};\n"
      "        Credentials={};\n"
      "        SignOption={};\n"
      "        RetryPolicy={};\n"
      "        ConnectionTimeoutInMillis={};\n"
      "\t\tRedirectDisabled={}\n"
      "    ]",
      Endpoint, RedactProxy(ProxyUrl), Region, UserAgent,
      Credentials ? Credentials->String() : "<nil>", SignOption.String(),
      Retry ? Retry->TypeName() : "<nil>", ConnectionTimeoutInMillis,
      RedirectDisabled);
}

http::ClientConfig NimbraClientConfiguration::TransportConfig() const {
  http::ClientConfig c;
  c.RedirectDisabled = RedirectDisabled;
  c.DisableKeepAlives = DisableKeepAlives;
  c.NoVerifySSL = NoVerifySSL;
  c.DialTimeout = DialTimeout;
  c.KeepAlive = KeepAlive;
  c.ReadTimeout = ReadTimeout;
  c.WriteTimeout = WriteTimeOut;
  c.TLSHandshakeTimeout = TLSHandshakeTimeout;
  c.IdleConnectionTimeout = IdleConnectionTimeout;
  c.ResponseHeaderTimeout = ResponseHeaderTimeout;
  c.HTTPClientTimeout = HTTPClientTimeout;
  return c;
}

}  // namespace cloudsdk::nimbra
