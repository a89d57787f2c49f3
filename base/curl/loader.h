// libcurl is bound at run time, not when a program loads: its dependency
// chain (Kerberos, LDAP, GnuTLS, ssh2, IDN, ...) is some forty shared objects
// that every start would otherwise map and relocate, used or not. loader.cc
// defines the libcurl functions this code calls as trampolines that open
// "libcurl.so.4" on the first call and then go through its entry points.
// Call sites include <curl/curl.h> as usual; a libcurl function not listed in
// loader.cc fails to link, and is added there.
#pragma once

#include <string>
#include <thread>

namespace base::curl {

// The library the trampolines bind to.
inline constexpr char kLibcurlSoname[] = "libcurl.so.4";

// Opens `soname` and resolves every function the trampolines forward to,
// then closes it again. "" when all are there, else one line naming the
// library and what went wrong. The trampolines' own binding reports the same
// line on stderr, once, and their calls then fail with libcurl's error codes.
std::string ProbeLibcurl(const char* soname);

// Binding libcurl maps some forty shared objects, which slows whatever else
// the process does meanwhile. A program keeps that off its start with a
// hold: until it is released, a libcurl call that would bind it waits if it
// comes from another thread (at most 5 s: a holder waiting for that thread is
// slowed, never stuck); the holding thread's own calls go ahead. Released at
// the latest on destruction.
class BindingHold {
 public:
  BindingHold();
  ~BindingHold() { Release(); }
  BindingHold(const BindingHold&) = delete;
  BindingHold& operator=(const BindingHold&) = delete;
  void Release();

 private:
  std::thread::id holder_;
  bool held_ = true;
};

}  // namespace base::curl
