#include "halvorn/apis/webservice/multipart.h"

#include <algorithm>

#include "base/strings.h"

namespace halvorn::apis::webservice {

namespace {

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

}  // namespace

base::Result<std::vector<FormPart>> ParseMultipart(
    std::string_view content_type, std::string_view body) {
  std::string_view type = base::TrimSpace(content_type);
  if (!base::EqualFold(type.substr(0, std::min<size_t>(type.size(), 19)),
                       "multipart/form-data")) {
    return base::Fail("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = paramValue(content_type, "boundary");
  if (boundary.empty()) return base::Fail("no multipart boundary param");
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos)
    return base::Fail("multipart: NextPart: EOF");
  pos += delim.size();
  while (true) {
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n")
      return base::Fail("multipart: bad delimiter");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      return base::Fail("multipart: truncated part header");
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos)
      return base::Fail("multipart: truncated part");
    FormPart part;
    part.data = body.substr(data_start, next - data_start);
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
    parts.push_back(part);
    pos = next + 2 + delim.size();
  }
  return parts;
}

}  // namespace halvorn::apis::webservice
