// fuzz-libs: pb_tmpl pb_tmpl_ref
// Any text as vote.html through both engines, the engine and the reference revision's
// (lib/tmpl/compare.h), over every data set: the output bytes and the error text must be the
// same. A difference aborts with both outcomes on stderr.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tmpl/compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tmpl_compare;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int which = 0; which < dataSets; ++which) {
    Outcome want = run<Ref>(text, which);
    Outcome got = run<Now>(text, which);
    if (got == want) continue;
    std::fprintf(stderr,
                 "data set %d\nreference: %s after %zu bytes\nnow:       %s after %zu bytes%s\n",
                 which, want.error.c_str(), want.out.size(), got.error.c_str(), got.out.size(),
                 got.out != want.out ? " (the bytes differ)" : "");
    std::abort();
  }
  return 0;
}
