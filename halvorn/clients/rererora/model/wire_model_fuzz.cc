// Replies and stream events of the agent are read into the wire model's
// records. Any text must decode or fail with an error, and what decodes must
// encode to a text that reads back to the same encoding. Input: one byte that
// picks the record, then the JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvorn/clients/rererora/model/model.h"

namespace {

namespace model = halvorn::clients::rererora::model;

template <typename T>
void roundTrip(std::string_view text) {
  auto first = model::Decode<T>(text);
  if (!first) return;
  auto encoded = model::Encode(*first);
  if (!encoded) return;
  auto second = model::Decode<T>(*encoded);
  if (!second) std::abort();
  auto again = model::Encode(*second);
  if (!again || *again != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      return roundTrip<model::GlobalEvent>(text), 0;
    case 1:
      return roundTrip<model::Event>(text), 0;
    case 2:
      return roundTrip<model::List<model::Session>>(text), 0;
    case 3:
      return roundTrip<model::List<model::MessageWithParts>>(text), 0;
    case 4:
      return roundTrip<model::Config>(text), 0;
    case 5:
      return roundTrip<model::ProviderListResponse>(text), 0;
    case 6:
      return roundTrip<model::List<model::Agent>>(text), 0;
    case 7:
      return roundTrip<model::SessionPromptResponse>(text), 0;
    case 8:
      return roundTrip<model::Map<model::List<model::ProviderAuthMethod>>>(
                 text),
             0;
    case 9:
      return roundTrip<model::List<model::Part>>(text), 0;
    case 10:
      return roundTrip<model::Map<model::Any>>(text), 0;
    default:
      return roundTrip<model::List<model::Project>>(text), 0;
  }
}
