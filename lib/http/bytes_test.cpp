// A connection's received bytes in a block borrowed from its loop: the bytes survive the block's
// return, and the block is freed by its lender alone (under the address sanitizer a wrong free
// or a leak fails the test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/bytes.h"

namespace http {
namespace {

void put(Bytes& b, std::string_view text) {
  memcpy(b.data + b.size, text.data(), text.size());
  b.size += static_cast<uint32_t>(text.size());
}

TEST(Bytes, ABorrowedBlockStaysItsLendersAndTheBytesKeepABlockOfTheirOwn) {
  constexpr size_t blockBytes = 64;
  char* block = static_cast<char*>(malloc(blockBytes));

  // A partial request keeps its unread bytes, exactly, in a block of its own.
  Bytes partial;
  partial.borrow(block, blockBytes);
  EXPECT_TRUE(partial.borrowed());
  put(partial, "GET /health HT");
  partial.consume(4);
  partial.keepOwn();
  EXPECT_FALSE(partial.borrowed());
  EXPECT_NE(partial.data, block);
  EXPECT_EQ(partial.cap, 10u);
  memset(block, 'x', blockBytes);  // the loop reads the next connection into it
  EXPECT_EQ(partial.unread(), "/health HT");

  // Nothing unread: no block at all, so an idle connection holds no memory.
  Bytes served;
  served.borrow(block, blockBytes);
  put(served, "GET / HTTP/1.1\r\n\r\n");
  served.consume(18);
  served.keepOwn();
  EXPECT_FALSE(served.holdsBlock());

  // For a worker: room to grow beyond the bytes.
  Bytes toWorker;
  toWorker.borrow(block, blockBytes);
  put(toWorker, "POST");
  toWorker.keepOwn(1000);
  EXPECT_GE(toWorker.cap, 1000u);
  EXPECT_EQ(toWorker.unread(), "POST");

  // Growing past a borrowed block moves the bytes out and leaves the block.
  Bytes grown;
  grown.borrow(block, blockBytes);
  std::string first(40, 'a'), more(50, 'b');
  put(grown, first);
  grown.append(more.data(), more.size());
  EXPECT_FALSE(grown.borrowed());
  EXPECT_NE(grown.data, block);
  EXPECT_EQ(grown.unread(), first + more);

  // An own block with nothing unread is freed; releasing a borrowed one leaves it.
  partial.consume(partial.unread().size());
  partial.keepOwn();
  EXPECT_FALSE(partial.holdsBlock());
  Bytes returned;
  returned.borrow(block, blockBytes);
  returned.release();
  EXPECT_FALSE(returned.holdsBlock());

  // Adopted, the block is the bytes' to free, and no longer its lender's.
  char* other = static_cast<char*>(malloc(blockBytes));
  Bytes adopted;
  adopted.borrow(other, blockBytes);
  put(adopted, "GET");
  adopted.adopt();
  EXPECT_FALSE(adopted.borrowed());
  adopted.release();

  toWorker.release();
  grown.release();
  free(block);
}

}  // namespace
}  // namespace http
