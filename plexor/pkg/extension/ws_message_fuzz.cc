// WebSocket text frames from automation clients and from the extension are
// decoded by the wire's readers; what decodes is sent on, and what is sent
// must read back the same. Input: one byte that picks the
// client or the extension side, then the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "plexor/pkg/extension/cdp_message.h"

namespace {

using namespace plexor::extension;

void check(bool ok) {
  if (!ok) std::abort();
}

void client(std::string_view text) {
  std::string frame(text);
  auto cmd = DecodeCDPCommand(frame);
  if (!cmd) {
    (void)base::JsonTooDeep(text);  // the relay's choice of close code
    return;
  }
  std::string out = EncodeCDPResponse(cmd->id, cmd->session_id, cmd->method,
                                      cmd->params, {}, nullptr);
  auto back = DecodeCDPCommand(out);
  check(back.has_value());
  check(back->id.value_or(0) == cmd->id.value_or(0));
  check(back->session_id == cmd->session_id && back->method == cmd->method);
  check(back->params == cmd->params);
}

void extension(std::string_view text) {
  auto r = DecodeExtensionResponse(text);
  if (!r) {
    (void)base::JsonTooDeep(text);
    return;
  }
  // A reply is answered to the client with its result or error, an event
  // with its params: what goes out must read back the same.
  std::string out =
      EncodeCDPResponse(r->id, "", r->method, r->params.Span(), r->result,
                        r->error.empty() ? nullptr : &r->error);
  auto back = JsonObjectView::Parse(out);
  check(back.has_value());
  check(back->Raw("params") == r->params.Span() &&
        back->Raw("result") == r->result);
  // The members the relay reads from events and attach replies; a nested
  // object reads the same whether its members were kept or read afresh.
  auto members = [](const JsonObjectView& v) {
    (void)v.Text("connId");
    (void)v.Number("tabId");
    (void)v.WholeNumber("chromeTabId");
    for (const char* key : {"targetInfo", "params"}) {
      if (auto sub = v.Object(key)) {
        check(sub->Span() == v.Raw(key));
        (void)sub->Text("title");
      }
    }
  };
  members(r->params);
  if (auto result = JsonObjectView::Parse(r->result)) members(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    extension(text);
  } else {
    client(text);
  }
  return 0;
}
