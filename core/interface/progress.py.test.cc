/*
 * Tests Progress against a fake tqdm.auto module placed in sys.modules, which records each
 * constructor, set_postfix, update and close call and can be made to raise in any of them. The
 * tests cover creation and its errors, the first-tick draw and the 100 ms limit, flushing on
 * close, swallowed bar errors, concurrent ticks, and releasing a bar off the lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/engine/thread_pool.h"
#include "core/interface/progress.py.h"

namespace quivex::bind {
namespace {

// Installs a fake `tqdm.auto` whose bar records every call in `tqdm.auto.calls`.
class FakeTqdm : public testing::Test {
 protected:
  // The previous sys.modules entries are saved so that TearDown can put them back and later tests
  // see the real package.
  void SetUp() override {
    globals_ = py::Ref::steal(PyDict_New());
    py::check(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()));
    exec(
        "import sys, types\n"
        "calls = []\n"
        "fail = set()\n"
        "class tqdm:\n"
        "    def __init__(self, *args, **kwargs):\n"
        "        if 'init' in fail: raise RuntimeError('init')\n"
        "        calls.append(('init', args, list(kwargs.items())))\n"
        "    def set_postfix(self, postfix, **kwargs):\n"
        "        if 'set_postfix' in fail: raise RuntimeError('set_postfix')\n"
        "        calls.append(('set_postfix', dict(postfix), kwargs))\n"
        "    def update(self, n):\n"
        "        if 'update' in fail: raise RuntimeError('update')\n"
        "        calls.append(('update', n))\n"
        "    def close(self):\n"
        "        if 'close' in fail: raise RuntimeError('close')\n"
        "        calls.append(('close',))\n"
        "auto = types.ModuleType('tqdm.auto')\n"
        "auto.tqdm, auto.calls, auto.fail = tqdm, calls, fail\n"
        "package = types.ModuleType('tqdm')\n"
        "package.auto = auto\n"
        "saved = {k: sys.modules.get(k) for k in ('tqdm', 'tqdm.auto')}\n"
        "sys.modules['tqdm'], sys.modules['tqdm.auto'] = package, auto\n");
  }
  void TearDown() override {
    exec(
        "for k, v in saved.items():\n"
        "    if v is None: sys.modules.pop(k, None)\n"
        "    else: sys.modules[k] = v\n");
    EXPECT_FALSE(PyErr_Occurred());
  }
  // The result is dropped here; TearDown's PyErr_Occurred check is what would notice an error left
  // behind by the code.
  void exec(const char* code) {
    py::Ref r = py::Ref::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
  }
  // repr of the calls recorded since the last look.
  std::string take_calls() {
    py::Ref r = py::Ref::steal(PyRun_String("repr(calls)", Py_eval_input, globals_.get(), globals_.get()));
    exec("calls.clear()");
    return PyUnicode_AsUTF8(r.get());
  }

  py::Ref globals_;
};

TEST_F(FakeTqdm, DisabledReporterImportsNothing) {
  // With sys.modules['tqdm'] set to None, any import of tqdm.auto would raise, so a disabled
  // create that returns without error has imported nothing.
  exec("del sys.modules['tqdm.auto']\nsys.modules['tqdm'] = None\n");
  EXPECT_FALSE(Progress::create(false, 10, 1).has_value());
  exec("assert 'tqdm.auto' not in sys.modules\n");
}

TEST_F(FakeTqdm, MissingPackageOrFailingConstructorIsRaised) {
  // A None entry in sys.modules makes the import raise ImportError.
  exec("sys.modules['tqdm.auto'] = None\n");
  try {
    Progress::create(true, 10, 1);
    ADD_FAILURE() << "created a bar without tqdm";
  } catch (const py::ErrorAlreadySet& e) {
    EXPECT_TRUE(e.matches(PyExc_ImportError));
  }
  exec("sys.modules['tqdm.auto'] = auto\nfail.add('init')\n");
  EXPECT_THROW(Progress::create(true, 10, 1), py::ErrorAlreadySet);
  exec("fail.clear()\n");
}

TEST_F(FakeTqdm, BarIsCreatedWithTotalDescAndUnit) {
  // An every of 0 is stored as 1, and the recorded kwargs show the bar's construction arguments in
  // order.
  std::optional<Progress> p = Progress::create(true, 12, 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->every(), 1u);
  EXPECT_EQ(take_calls(), "[('init', (), [('total', 12), ('desc', 'Propagating'), ('unit', 'gate')])]");
  EXPECT_EQ(Progress::create(true, 1, 5)->every(), 5u);
}

// Trace: tick(3) draws 3 at once; tick(2) falls within 100 ms and stays pending; after 120 ms,
// tick(1) draws 2 + 1 = 3; tick(4) is again within the limit, so close updates by 4 before
// closing.
TEST_F(FakeTqdm, FirstTickDrawsThenDrawsAreRateLimitedAndCloseFlushes) {
  std::optional<Progress> p = Progress::create(true, 10, 1);
  take_calls();
  {
    py::Unlocked unlocked;
    p->tick(3, 7);
    p->tick(2, 9);  // within 100 ms of the first draw
  }
  EXPECT_EQ(take_calls(),
            "[('set_postfix', {'terms': 7}, {'refresh': False}), ('update', 3)]");
  {
    py::Unlocked unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    p->tick(1, 11);
  }
  EXPECT_EQ(take_calls(), "[('set_postfix', {'terms': 11}, {'refresh': False}), ('update', 3)]");
  {
    py::Unlocked unlocked;
    p->tick(4, 12);
    p->close();
  }
  EXPECT_EQ(take_calls(), "[('update', 4), ('close',)]");
}

TEST_F(FakeTqdm, FirstTickWithNothingPendingDrawsNothingAndStillStartsTheLimit) {
  std::optional<Progress> p = Progress::create(true, 10, 1);
  take_calls();
  {
    py::Unlocked unlocked;
    // The first tick takes 0 gates and draws nothing, yet it clears first_ and records the time,
    // so the next tick is rate-limited and its 2 gates wait for close.
    p->tick(0, 5);
    p->tick(2, 5);
    p->close();
  }
  EXPECT_EQ(take_calls(), "[('update', 2), ('close',)]");
}

TEST_F(FakeTqdm, CloseAfterEverythingWasShownOnlyCloses) {
  std::optional<Progress> p = Progress::create(true, 4, 1);
  {
    py::Unlocked unlocked;
    // This first tick draws all 4 gates, leaving nothing pending for close.
    p->tick(4, 1);
  }
  take_calls();
  {
    py::Unlocked unlocked;
    p->close();
  }
  EXPECT_EQ(take_calls(), "[('close',)]");
}

TEST_F(FakeTqdm, SurrogateTicksShowTheMonomialShortForm) {
  std::optional<Progress> p = Progress::create(true, 10, 1);
  take_calls();
  {
    py::Unlocked unlocked;
    // 1234567 / 1000 is 1234.567 under K, which is divided again to 1.234567 under M and printed
    // by "%.2f" as "1.23M".
    p->tick_surrogate(2, 30, 1234567);
  }
  EXPECT_EQ(take_calls(),
            "[('set_postfix', {'terms': 30, 'mono~': '1.23M'}, {'refresh': False}), ('update', 2)]");
}

TEST_F(FakeTqdm, BarErrorsAreSwallowed) {
  std::optional<Progress> p = Progress::create(true, 10, 1);
  take_calls();
  exec("fail.add('set_postfix')\n");
  {
    py::Unlocked unlocked;
    p->tick(3, 1);  // the draw fails: its 3 gates are not shown
  }
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(take_calls(), "[]");
  exec("fail.clear()\nfail.add('update')\n");
  {
    py::Unlocked unlocked;
    // The failed draw above still recorded its time, so this tick falls within 100 ms and its gate
    // waits for close.
    p->tick(1, 1);  // rate-limited, so pending
    p->close();     // the failing update does not prevent close
  }
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(take_calls(), "[('close',)]");
  exec("fail.clear()\nfail.add('close')\n");
  {
    py::Unlocked unlocked;
    // A second close whose close method raises must also leave no Python error set.
    p->close();
  }
  EXPECT_FALSE(PyErr_Occurred());
  exec("fail.clear()\n");
}

TEST_F(FakeTqdm, AnErrorPendingBeforeCloseIsLeftInPlace) {
  std::optional<Progress> p = Progress::create(true, 1, 1);
  PyErr_SetString(PyExc_KeyError, "caller's");
  // close is called here with the lock held and a KeyError already set, and that error must still
  // be set afterwards.
  p->close();
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
}

// Gates ticked from many workers at once are neither lost nor counted twice.
TEST_F(FakeTqdm, ConcurrentTicksAddUpToTheTotal) {
  constexpr size_t kGates = 20000;
  std::optional<Progress> p = Progress::create(true, kGates, 1);
  take_calls();
  {
    py::Unlocked unlocked;
    ThreadPool pool(4);
    // Every index ticks one gate from the pool's workers; the update amounts must sum to kGates,
    // and close must come last, exactly once.
    pool.parallel_for(kGates, [&](size_t i) { p->tick(1, i); });
    p->close();
  }
  exec(
      "shown = sum(c[1] for c in calls if c[0] == 'update')\n"
      "closes = sum(1 for c in calls if c[0] == 'close')\n"
      "assert calls[-1] == ('close',)\n");
  py::Ref shown = py::Ref::steal(PyRun_String("shown", Py_eval_input, globals_.get(), globals_.get()));
  py::Ref closes = py::Ref::steal(PyRun_String("closes", Py_eval_input, globals_.get(), globals_.get()));
  EXPECT_EQ(PyLong_AsLongLong(shown.get()), static_cast<long long>(kGates));
  EXPECT_EQ(PyLong_AsLongLong(closes.get()), 1);
}

TEST_F(FakeTqdm, DroppingTheReporterOffTheLockReleasesTheBar) {
  std::optional<Progress> p = Progress::create(true, 1, 1);
  exec("import gc\nbars = [o for o in gc.get_objects() if type(o) is tqdm]\nbars = len(bars)\n");
  {
    py::Unlocked unlocked;
    // The bar is moved into another thread and destroyed there while the lock is released, so the
    // destructor must take the lock itself; the later reset destroys the moved-from object, which
    // does nothing.
    std::thread([q = std::move(*p)]() mutable { Progress gone = std::move(q); }).join();
  }
  p.reset();
  exec("assert len([o for o in gc.get_objects() if type(o) is tqdm]) == bars - 1\n");
}

}  // namespace
}  // namespace quivex::bind
