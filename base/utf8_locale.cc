#include "base/utf8_locale.h"

#include <initializer_list>

namespace base {

namespace {

// A UTF-8 LC_CTYPE, made once; none when the system has none.
locale_t utf8Locale() {
  static const locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return l;
    }
    return locale_t{};
  }();
  return utf8;
}

}  // namespace

Utf8ArchiveNames::Utf8ArchiveNames() {
  if (locale_t utf8 = utf8Locale()) previous_ = ::uselocale(utf8);
}

Utf8ArchiveNames::~Utf8ArchiveNames() {
  if (previous_ != locale_t{}) ::uselocale(previous_);
}

}  // namespace base
