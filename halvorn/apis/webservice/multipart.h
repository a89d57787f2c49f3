// Reading multipart/form-data request bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorn::apis::webservice {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;  // base name as sent, "" for plain fields
  std::string_view data;
};

// Parses `body` by the boundary of `content_type`; views point into `body`.
base::Result<std::vector<FormPart>> ParseMultipart(
    std::string_view content_type, std::string_view body);

}  // namespace halvorn::apis::webservice
