/*
 * Checks RunConfig::create against a live interpreter: defaults for absent or None arguments, the
 * kept noise reference and logger settings, the garbage-collector hooks, a file-system-encoded log
 * name and the TypeError for an object that is not a Logger.
 */
#include <gtest/gtest.h>

#include "core/engine/cpu_affinity.h"
#include "core/engine/run_config.py.h"
#include "core/interface/logger.py.h"

namespace quivex::bind {
namespace {

// Builds a real Logger by calling its Python type with (filename, every); the new reference the
// call returns is stolen.
py::Ref make_logger(const char* filename, unsigned long long every) {
  py::Ref args = py::tuple(py::str(filename), py::unsigned_integer(every));
  return py::Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(bind::logger_type()), args.get(), nullptr));
}

TEST(RunConfig, DefaultsWithoutLoggerOrNoise) {
  RunConfig cfg = RunConfig::create(Py_None, {}, std::nullopt, Py_None, true, false, 0);
  EXPECT_EQ(cfg.pool->num_threads(), available_cpus());
  EXPECT_FALSE(cfg.noise);
  EXPECT_FALSE(cfg.log_filename.has_value());
  EXPECT_EQ(cfg.log_every, 1u);
  EXPECT_FALSE(cfg.progress_bar);
  EXPECT_EQ(cfg.progress_every, 1u);  // 0 is stored as 1

  // Null pointers act like None, and an explicit thread count of 0 still sizes the pool by
  // available_cpus().
  RunConfig zero = RunConfig::create(nullptr, {}, 0, nullptr, false, true, 7);
  EXPECT_EQ(zero.pool->num_threads(), available_cpus());
  EXPECT_TRUE(zero.progress_bar);
  EXPECT_EQ(zero.progress_every, 7u);
}

TEST(RunConfig, KeepsTheNoiseObjectTruncatorsAndLoggerSettings) {
  py::Ref noise = py::Ref::steal(PyList_New(0));  // any object will do
  // A Logger built with an interval of 0 yields log_every 1, as checked below.
  py::Ref logger = make_logger("run.jsonl", 0);
  std::vector<Truncator> truncators = {WeightTruncator{3}, Simplify{false}};
  const Py_ssize_t before = Py_REFCNT(noise.get());
  {
    RunConfig cfg = RunConfig::create(noise.get(), std::move(truncators), 3, logger.get(), false,
                                      false, 2);
    EXPECT_EQ(cfg.pool->num_threads(), 3u);
    EXPECT_EQ(cfg.noise.get(), noise.get());
    // create holds exactly one extra reference to the noise object, and clear() gives it back.
    EXPECT_EQ(Py_REFCNT(noise.get()), before + 1);
    ASSERT_EQ(cfg.truncators.size(), 2u);
    EXPECT_EQ(std::get<WeightTruncator>(cfg.truncators[0]).weight, std::optional<uint32_t>(3));
    EXPECT_EQ(cfg.log_filename, std::optional<std::string>("run.jsonl"));
    EXPECT_EQ(cfg.log_every, 1u);

    // What the owner's garbage-collector hooks see and drop.
    int visited = 0;
    // The visitor counts each object it is shown; the noise object is the record's only Python
    // reference, so one visit is expected.
    cfg.traverse(
        [](PyObject* o, void* arg) {
          EXPECT_NE(o, nullptr);
          ++*static_cast<int*>(arg);
          return 0;
        },
        &visited);
    EXPECT_EQ(visited, 1);
    cfg.clear();
    EXPECT_FALSE(cfg.noise);
    EXPECT_EQ(Py_REFCNT(noise.get()), before);
  }
  // A nonzero Logger interval is copied unchanged.
  RunConfig every = RunConfig::create(nullptr, {}, 1, make_logger("x", 25).get(), false, false, 1);
  EXPECT_EQ(every.log_every, 25u);
}

TEST(RunConfig, LogFileNameIsTheFileSystemBytesOfTheName) {
  // A name as os.listdir returns it for the byte 0xFF: a lone surrogate escape.
  py::Ref name = py::Ref::steal(PyUnicode_DecodeFSDefault("log\xff.jsonl"));
  py::Ref args = py::tuple(std::move(name));
  py::Ref logger = py::Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(bind::logger_type()), args.get(), nullptr));
  RunConfig cfg = RunConfig::create(nullptr, {}, 1, logger.get(), false, false, 1);
  EXPECT_EQ(cfg.log_filename, std::optional<std::string>("log\xff.jsonl"));
}

TEST(RunConfig, LoggerOfAnotherClassIsATypeError) {
  py::Ref not_a_logger = py::integer(42);
  try {
    RunConfig::create(nullptr, {}, 2, not_a_logger.get(), false, false, 1);
    ADD_FAILURE() << "accepted 42 as a logger";
  } catch (const py::ErrorAlreadySet& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
    py::Ref text = py::Ref::steal(PyObject_Str(e.value()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "'int' object cannot be cast as 'Logger'");
  }
  // Catching the error must leave no pending Python exception behind.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace quivex::bind
