/*
 * These tests check the borrow rule through BorrowCell. Shared borrows stack, and an exclusive
 * borrow shuts out both kinds. A refused request throws Error of kind Runtime with a fixed text
 * and leaves the state word unchanged. A moved guard releases its borrow only once. Under four
 * racing threads, no shared or exclusive borrow overlaps an exclusive one.
 */
#include "core/interface/borrow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quivex {
namespace {

// The test fails if f returns normally. Any exception other than Error escapes and fails the test
// as well.
void expect_runtime_error(const auto& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Runtime);
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(Borrow, SharedBorrowsStackAndRefuseExclusive) {
  BorrowCell<int> cell(7);
  {
    auto a = cell.borrow();
    auto b = cell.borrow();
    EXPECT_EQ(*a + *b, 14);
    EXPECT_EQ(cell.flag().state(), 2);
    expect_runtime_error([&] { (void)cell.borrow_mut(); }, "Already borrowed");
    EXPECT_EQ(cell.flag().state(), 2);  // a refused request leaves the state alone
  }
  EXPECT_EQ(cell.flag().state(), 0);
  *cell.borrow_mut() = 8;
  EXPECT_EQ(*cell.borrow(), 8);
}

TEST(Borrow, ExclusiveRefusesEverything) {
  BorrowCell<int> cell(1);
  auto w = cell.borrow_mut();
  expect_runtime_error([&] { (void)cell.borrow(); }, "Already mutably borrowed");
  expect_runtime_error([&] { (void)cell.borrow_mut(); }, "Already borrowed");
  w.reset();
  EXPECT_EQ(cell.flag().state(), 0);
  (void)cell.borrow_mut();
}

// A moved-from guard holds a null flag, so its destructor releases nothing. The state stays at 1
// or -1 until the last owner goes out of scope.
TEST(Borrow, MovedGuardsReleaseOnce) {
  BorrowCell<int> cell(1);
  {
    auto a = cell.borrow();
    auto b = std::move(a);
    Shared<int> c = std::move(b);
    EXPECT_EQ(cell.flag().state(), 1);
  }
  EXPECT_EQ(cell.flag().state(), 0);
  {
    auto w = cell.borrow_mut();
    Exclusive<int> v = std::move(w);
    EXPECT_EQ(cell.flag().state(), -1);
    // Assigning into the moved-from w first resets w, which holds no flag, so the single exclusive
    // borrow is neither released nor taken twice.
    w = std::move(v);
    EXPECT_EQ(cell.flag().state(), -1);
  }
  EXPECT_EQ(cell.flag().state(), 0);
}

TEST(Borrow, ExclusiveHolderExcludesOtherThreads) {
  // Threads race for the exclusive borrow; each winner checks nobody else is inside.
  BorrowCell<int> cell(0);
  std::atomic<int> inside{0};
  std::atomic<int> wins{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        try {
          // Roughly a third of the iterations, offset by t, ask for the exclusive borrow. A
          // refused request throws Error, which the empty catch drops.
          if ((i + t) % 3 == 0) {
            auto w = cell.borrow_mut();
            // fetch_add returns the previous count, so a nonzero value means another exclusive
            // holder is inside at the same time.
            if (inside.fetch_add(1) != 0) overlap = true;
            ++*w;
            inside.fetch_sub(1);
            wins.fetch_add(1);
          } else {
            auto r = cell.borrow();
            // A reader inside its shared borrow must never see an exclusive holder counted in
            // inside.
            if (inside.load() != 0) overlap = true;
          }
        } catch (const Error&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  // Each won exclusive borrow adds one to the cell, so the final value must equal wins.
  EXPECT_EQ(*cell.borrow(), wins.load());
  EXPECT_EQ(cell.flag().state(), 0);
}

}  // namespace
}  // namespace quivex
