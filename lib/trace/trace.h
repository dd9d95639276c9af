// Call-stack traces of a failure, taken where it was thrown rather than where it was caught.
//
// Linking this layer replaces the C++ runtime's throw entry for the whole process: every throw
// passes through it, and on a thread that has armed the capture it also records its call stack
// (one record per thread, kept until the next throw or arm). Function names come from the
// dynamic symbol table and, for functions that one leaves out (static ones, those of unnamed
// namespaces), from each module's full symbol table, read once per module on first use and kept
// for the life of the process. The names are global, as the logger's are: this is process-wide
// machinery, not a library of values.
#pragma once

#include <cstddef>
#include <string>

// Between arm and disarm, every C++ throw on the calling thread records its call stack; arming
// forgets the record of an earlier throw. Cheap; the calling thread only.
void armThrowTrace();
void disarmThrowTrace();

// The recorded stack of the last throw of `thrown` (the thrown object's address; nullptr takes
// the last throw of any object) on the calling thread, one frame per two lines ("#N name+0xOFF",
// then a tab and "module+0xOFF"), whole frames only, at most `limit` bytes. Falls back to the
// caller's own stack when no matching throw was recorded. The calling thread only.
std::string throwTrace(const void* thrown, size_t limit);
