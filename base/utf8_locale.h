// Archive entry names as UTF-8, whatever the process's locale.
#pragma once

#include <locale.h>

namespace base {

// libarchive converts names through the thread's locale. In the "C" locale a
// zip name flagged as UTF-8 (or a pax name, always UTF-8) that is not ASCII
// cannot be converted and is read as no name at all, and a name written to a
// zip or a pax header is not stored as UTF-8, so that other readers take it
// for another code page. While this lives the thread's locale is UTF-8:
// names are read as their UTF-8 bytes, composed (NFC) where the archive says
// the name is UTF-8 (names without that flag arrive as stored), and written
// as UTF-8. Every reader and writer of archives holds one from its first use
// to its last.
class Utf8ArchiveNames {
 public:
  Utf8ArchiveNames();
  ~Utf8ArchiveNames();
  Utf8ArchiveNames(const Utf8ArchiveNames&) = delete;
  Utf8ArchiveNames& operator=(const Utf8ArchiveNames&) = delete;

 private:
  locale_t previous_{};
};

}  // namespace base
