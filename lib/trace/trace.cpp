/*
 * Records the call stack where a C++ exception is thrown and turns stacks into text. Once
 * armThrowTrace() has set the calling thread's flag, the interposed __cxa_throw stores the thrown
 * object's address and a backtrace before it passes control to the real entry. throwTrace()
 * formats that stack, or the current one if nothing recorded matches. Because the record is per
 * thread, arming, throwing and reading must happen on the same thread. Frames are named through
 * dladdr, and through the module's symbol table on disk when dladdr finds no name.
 */
#include "trace/trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace {

constexpr int maxFrames = 128;

struct ThrowRecord {
  bool armed = false;
  const void* object = nullptr;
  int frames = 0;
  void* stack[maxFrames];
};

// Each throw while armed overwrites the last, so the newest one is kept. A plain rethrow does not
// go through __cxa_throw and leaves the record as it was.
thread_local ThrowRecord record;

// Function symbols of a module's full symbol table, which also names the functions that the
// dynamic table leaves out (those of unnamed namespaces, static ones). Read once per module.
struct Symbols {
  struct Entry {
    uintptr_t start, size;
    std::string name;
  };
  std::vector<Entry> entries;  // by start
};

// On failure the list stays empty, and the caller caches that too, so a module that cannot be read
// is not tried again.
Symbols loadSymbols(const char* path) {
  Symbols out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return out;
  const char* base = static_cast<const char*>(map);
  size_t size = static_cast<size_t>(st.st_size);
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  bool ok = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
            eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= size;
  if (ok) {
    auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sh = sections[i];
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strings = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
      auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
      size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; ++k) {
        const Elf64_Sym& sym = syms[k];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || !sym.st_value ||
            sym.st_name >= strings.sh_size)
          continue;
        // The name is copied out of the mapping, which is unmapped before the entries are used.
        out.entries.push_back({sym.st_value, sym.st_size, base + strings.sh_offset + sym.st_name});
      }
    }
  }
  munmap(map, size);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

// The name and offset of the function at `offset` within a module, from its symbol table.
bool lookupSymbol(const char* module, uintptr_t offset, std::string& name, size_t& within) {
  static std::mutex lock;
  static std::map<std::string, Symbols>* cache = new std::map<std::string, Symbols>;
  std::lock_guard guard(lock);
  auto it = cache->find(module);
  if (it == cache->end()) it = cache->emplace(module, loadSymbols(module)).first;
  auto& entries = it->second.entries;
  // upper_bound finds the first function starting after the offset, so the one before it is the
  // candidate. With starts 0x100 and 0x200, offset 0x180 picks 0x100 and gives 0x80 within, if
  // that function is longer than 0x80 bytes. It needs the sort by start in loadSymbols.
  auto after = std::upper_bound(entries.begin(), entries.end(), offset,
                                [](uintptr_t o, const auto& e) { return o < e.start; });
  if (after == entries.begin()) return false;
  const auto& e = *(after - 1);
  if (offset >= e.start + std::max<uintptr_t>(e.size, 1)) return false;
  name = e.name;
  within = offset - e.start;
  return true;
}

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
      // __cxa_demangle allocates with malloc, and free accepts the null it returns on failure.
      free(demangled);
      offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    } else if (info.dli_fname && lookupSymbol(info.dli_fname, moduleOffset, name, offset)) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) name = demangled;
      free(demangled);
    }
  }
  if (name.empty()) name = "??";
  snprintf(line, sizeof line, "#%d %s+0x%zx\n\t%s+0x%zx\n", index, name.c_str(), offset, module,
           static_cast<size_t>(moduleOffset));
  return line;
}

std::string format(void* const* stack, int frames, size_t limit) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    std::string line = frameLine(i, stack[i]);
    // Stops before the first line that would pass the limit, so no line is cut.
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

// Leaves the recorded stack in place, so throwTrace() can still be called afterwards.
void disarmThrowTrace() {
  record.armed = false;
}

// A null thrown accepts whatever was recorded; otherwise the address must match, which keeps the
// stack of another exception from being shown.
std::string throwTrace(const void* thrown, size_t limit) {
  // The first frame is the throw entry itself.
  if (record.frames > 1 && (!thrown || thrown == record.object))
    return format(record.stack + 1, record.frames - 1, limit);
  void* stack[maxFrames];
  int frames = backtrace(stack, maxFrames);
  return format(stack, frames, limit);
}

// The C++ runtime's throw entry, interposed so that a handler's failure is traced where it was
// raised rather than where the server caught it. The real entry is found on first use.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  ThrowRecord& r = record;
  if (r.armed) {
    // Recorded first, because the real entry does not return.
    r.object = object;
    r.frames = backtrace(r.stack, maxFrames);
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
