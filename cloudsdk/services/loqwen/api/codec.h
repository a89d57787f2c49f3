// The log-service records use the SDK's field-list codec with exact keys.
#pragma once

#include "cloudsdk/util/field_codec.h"

namespace cloudsdk::services::loqwen::api {

using util::Decode;
using util::Empty;
using util::Encode;
using util::FieldReader;
using util::FieldWriter;
using util::ReadRecord;

}  // namespace cloudsdk::services::loqwen::api
