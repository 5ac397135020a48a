#include "core/engine/run_entry.py.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tests/cpp/circuit_scope.py.h"
#include "tests/cpp/pools.h"

namespace quivex::bind {
namespace {

using testing_support::CircuitScope;
using testing_support::pool_of;

// The hand-off both roads use, for each way a job can end: what reaches the caller and what
// the bar saw. The job runs without the interpreter lock; the caller has it back in every case.
struct HandOff {
  const char* name;
  std::function<int()> job;
  const char* error;  // the exception's what(), or null for a result
  bool internal;
  const char* bar_calls;
};

void PrintTo(const HandOff& c, std::ostream* os) { *os << c.name; }

class RunReleased : public testing::TestWithParam<HandOff> {};

TEST_P(RunReleased, ClosesTheBarUnlessTheRunBrokeAnInvariant) {
  const HandOff& c = GetParam();
  CircuitScope s;
  for (ThreadPool* pool : {&pool_of(1), &pool_of(3)}) {
    s.exec("tqdm_calls.clear()\n");
    std::optional<Progress> bar = Progress::create(true, 5, 1);
    ASSERT_TRUE(bar);
    bool had_lock = true;
    std::optional<int> result;
    std::string error;
    bool internal = false;
    try {
      result = run_released(*pool, bar, [&] {
        had_lock = PyGILState_Check() != 0;
        return c.job();
      });
    } catch (const InternalFailure& e) {
      internal = true;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_TRUE(PyGILState_Check());
    EXPECT_FALSE(had_lock);
    if (c.error) {
      EXPECT_FALSE(result);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(internal, c.internal);
    } else {
      EXPECT_EQ(result, 7);
    }
    EXPECT_EQ(s.repr("[c[0] for c in tqdm_calls]"), c.bar_calls) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunReleased,
    testing::Values(HandOff{"result", [] { return 7; }, nullptr, false, "['init', 'close']"},
                    HandOff{"run error", []() -> int { throw Error(ErrorKind::Runtime, "ceiling"); }, "ceiling", false,
                            "['init', 'close']"},
                    HandOff{"internal failure", []() -> int { internal_failure("broken"); }, "broken", true,
                            "['init']"}),
    [](const testing::TestParamInfo<HandOff>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// Without a bar nothing is drawn and the outcome passes through as it is.
TEST(RunReleased, WithoutABarOnlyHandsTheJobOver) {
  CircuitScope s;
  std::optional<Progress> none;
  EXPECT_EQ(run_released(pool_of(2), none, [] { return std::string("done"); }), "done");
  EXPECT_THROW(run_released(pool_of(2), none, []() -> int { throw Error(ErrorKind::Runtime, "x"); }), Error);
  EXPECT_EQ(s.repr("tqdm_calls"), "[]");
}

}  // namespace
}  // namespace quivex::bind
