#include "http/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Threads below the loops that all want to run at once: no more than the slots run together,
// and every one gets its turn.
TEST(Gate, ConcurrentThreadsStayWithinTheSlots) {
  http::Gate gate;
  http::setGateSlots(gate, 2);
  std::atomic<int> running{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      http::gateBelow(gate);
      http::gateTurn();
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      http::gateEnd();
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

// A thread that blocks gives its slot back, so that the next in line runs meanwhile, and takes
// one again after.
TEST(Gate, ConcurrentThreadThatBlocksLetsTheNextRun) {
  http::Gate gate;
  http::setGateSlots(gate, 1);
  std::atomic<bool> holding{false}, nextRan{false};
  bool sawNext = false;
  std::thread first([&] {
    http::gateBelow(gate);
    http::gateTurn();
    holding = true;
    http::gateBlock();
    // Bounds a hang only: the next thread runs as soon as the slot is free.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!nextRan && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    sawNext = nextRan;
    http::gateTurn();
    http::gateEnd();
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  std::thread next([&] {
    http::gateBelow(gate);
    http::gateTurn();
    nextRan = true;
    http::gateEnd();
  });
  next.join();
  first.join();
  EXPECT_TRUE(sawNext);
}

}  // namespace
