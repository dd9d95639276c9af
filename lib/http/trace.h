// Call-stack traces of the failure that ended a handler, taken where it was thrown.
#pragma once

#include <cstddef>
#include <string>

namespace http {

// Between arm and disarm, every C++ throw on this thread records its call stack.
void armThrowTrace();
void disarmThrowTrace();

// The stack of the last throw of `thrown` (the thrown object's address; nullptr takes the last
// throw of any object) on this thread, one frame per line, at most `limit` bytes. Falls back
// to the caller's own stack when no matching throw was recorded.
std::string throwTrace(const void* thrown, size_t limit);

}  // namespace http
