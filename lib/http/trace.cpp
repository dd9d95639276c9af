/*
 * Records the call stack of a C++ throw on an armed thread and turns stacks into text. The
 * interposed __cxa_throw fills a thread-local record, and throwTrace prints it when the object
 * matches, else the caller's own stack. Arming clears the record while disarming leaves it, so a
 * trace has to be read before the thread is armed again.
 */
#include "http/trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace http {

namespace {

constexpr int maxFrames = 128;

struct ThrowRecord {
  bool armed = false;
  const void* object = nullptr;
  int frames = 0;
  void* stack[maxFrames];
};

thread_local ThrowRecord record;

std::string frameLine(int index, void* address) {
  char line[512];
  Dl_info info{};
  std::string name;
  size_t offset = 0;
  const char* module = "?";
  uintptr_t moduleOffset = reinterpret_cast<uintptr_t>(address);
  if (dladdr(address, &info)) {
    if (info.dli_fname) module = info.dli_fname;
    moduleOffset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      name = status == 0 && demangled ? demangled : info.dli_sname;
      free(demangled);
      offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
  }
  if (name.empty()) name = "??";
  snprintf(line, sizeof line, "#%d %s+0x%zx\n\t%s+0x%zx\n", index, name.c_str(), offset, module,
           static_cast<size_t>(moduleOffset));
  return line;
}

// Stops at the first entry that would pass the limit, so no entry is cut by it.
std::string format(void* const* stack, int frames, size_t limit) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    std::string line = frameLine(i, stack[i]);
    if (out.size() + line.size() > limit) break;
    out += line;
  }
  return out;
}

}  // namespace

void armThrowTrace() {
  record.armed = true;
  record.object = nullptr;
  record.frames = 0;
}

void disarmThrowTrace() {
  record.armed = false;
}

std::string throwTrace(const void* thrown, size_t limit) {
  // The first frame is the throw entry itself.
  if (record.frames > 1 && (!thrown || thrown == record.object))
    return format(record.stack + 1, record.frames - 1, limit);
  void* stack[maxFrames];
  int frames = backtrace(stack, maxFrames);
  return format(stack, frames, limit);
}

}  // namespace http

// The C++ runtime's throw entry, interposed so that a handler's failure is traced where it was
// raised rather than where the server caught it. The real entry is found on first use.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  // RTLD_NEXT searches past this module; an ordinary lookup could find this function again and
  // recurse.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  http::ThrowRecord& r = http::record;
  if (r.armed) {
    // Recorded first, since the real entry does not return.
    r.object = object;
    r.frames = backtrace(r.stack, http::maxFrames);
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
