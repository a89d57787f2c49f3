// Edge coverage for afl-fuzz from GCC's own instrumentation: built with
// -fsanitize-coverage=trace-pc, GCC calls this at the start of every basic
// block. The block is known by its return address, and each pair (previous
// block, this block) counts in AFL++'s shared map as AFL's instrumentation
// counts it. AFL++'s runtime (afl-compiler-rt.o) provides the map, the fork
// server and the persistent loop.
#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;

__attribute__((no_sanitize_coverage, no_sanitize_address)) void
__sanitizer_cov_trace_pc() {
  static thread_local uintptr_t prev = 0;
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) & 0xffff;  // AFL++'s default map size
  __afl_area_ptr[cur ^ prev]++;
  prev = cur >> 1;
}

}  // extern "C"
