// A connection's received bytes (conn.h): a block and where they stand in it. Private to
// lib/http.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace http {

constexpr size_t readChunk = 64 << 10;  // bytes asked of the socket at a time

// Bytes received and not yet consumed: the block they are in, and where they stand in it. Raw
// storage: growing it must not zero-fill. The block is the connection's own, or a loop's read
// block that the loop lends it while it reads the connection (borrow), so that a connection
// whose requests are all served holds no block between its events. A borrowed block is never
// freed here; before the loop reads another connection the bytes keep a block of their own
// (keepOwn), or the block becomes theirs (adopt, once the loop has another).
struct Bytes {
  char* data = nullptr;
  uint32_t size = 0, cap = 0, pos = 0;

  std::string_view unread() const { return {data + pos, size - pos}; }
  void consume(size_t n) {
    pos += static_cast<uint32_t>(n);
    if (pos == size) pos = size = 0;
  }
  // Whether it has a block (its own or a borrowed one).
  bool holdsBlock() const { return cap != 0; }
  bool borrowed() const { return lent; }
  // Reads go into `block` (of `bytes` bytes), which stays its lender's. Only while it holds no
  // block.
  void borrow(char* block, size_t bytes) {
    data = block;
    cap = static_cast<uint32_t>(bytes);
    size = pos = 0;
    lent = true;
  }
  // Room for at least `n` more bytes at the end; grows into a block of its own. Throws
  // std::bad_alloc.
  void reserveTail(size_t n) {
    if (cap - size >= n) return;
    if (pos) {
      memmove(data, data + pos, size - pos);
      size -= pos;
      pos = 0;
      if (cap - size >= n) return;
    }
    moveTo(std::max<size_t>(size + n, cap * 2));
  }
  // Appends `n` bytes from `from`, growing as needed. Throws std::bad_alloc.
  void append(const char* from, size_t n) {
    reserveTail(n);
    memcpy(data + size, from, n);
    size += static_cast<uint32_t>(n);
  }
  // The unread bytes in a block of their own of at least `least` bytes; a borrowed block goes
  // back to its lender. With nothing unread and `least` 0 no block is kept at all. Throws
  // std::bad_alloc (the bytes then stay where they are).
  void keepOwn(size_t least = 0) {
    if (!lent) {
      if (least == 0 && pos == size) release();
      return;
    }
    if (least == 0 && pos == size) {
      *this = Bytes{};
      return;
    }
    moveTo(std::max<size_t>(size - pos, least));
  }
  // The borrowed block becomes its own: its lender has another and no longer frees it.
  void adopt() { lent = false; }
  void release() {
    if (!lent) free(data);
    *this = Bytes{};
  }

 private:
  // Moves the unread bytes to the start of a new block of `want` bytes, its own.
  void moveTo(size_t want) {
    char* grown = static_cast<char*>(malloc(want));
    if (!grown) throw std::bad_alloc();
    size_t n = size - pos;
    if (n) memcpy(grown, data + pos, n);
    if (!lent) free(data);
    lent = false;
    data = grown;
    cap = static_cast<uint32_t>(want);
    size = static_cast<uint32_t>(n);
    pos = 0;
  }
  bool lent = false;
};

}  // namespace http
