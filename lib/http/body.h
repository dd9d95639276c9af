// How much of a request body has arrived: a pure look at the bytes after the head, so that an
// event loop can gather a body before its request runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// The size in a chunk's size line (its line end removed): hex digits, then blanks and an
// extension after ";" that are ignored. False when the line holds no such size. Pure.
bool chunkSize(std::string_view line, uint64_t& size);

enum class BodyScan { complete, needMore, malformed };

// Looks for the end of a chunked body (its last chunk, trailer fields and the empty line) at
// the start of `bytes`, by the rules the body reader applies. Pure; any thread.
BodyScan scanChunkedBody(std::string_view bytes);

}  // namespace http
