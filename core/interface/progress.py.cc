/*
 * Drives a tqdm bar from worker threads. Each tick adds its gates to an atomic pending count, and
 * take_for_draw decides under a 100 ms limit whether this tick draws and takes the whole count.
 * Only then is the interpreter lock taken to set the postfix and advance the bar. close shows
 * whatever is left and closes the bar, and the destructor drops the Python references.
 */
#include "core/interface/progress.py.h"

#include <string>

#include "core/interface/number_format.h"

namespace quivex::bind {

std::optional<Progress> Progress::create(bool enabled, uint64_t total, uint64_t every) {
  if (!enabled) return std::nullopt;
  py::Ref kwargs = py::Ref::steal(PyDict_New());
  py::check(PyDict_SetItemString(kwargs.get(), "total", py::unsigned_integer(total).get()));
  py::check(PyDict_SetItemString(kwargs.get(), "desc", py::str("Propagating").get()));
  py::check(PyDict_SetItemString(kwargs.get(), "unit", py::str("gate").get()));
  py::Ref module = py::Ref::steal(PyImport_ImportModule("tqdm.auto"));
  py::Ref cls = py::getattr(module.get(), "tqdm");
  py::Ref empty = py::tuple();
  py::Ref bar = py::Ref::steal(PyObject_Call(cls.get(), empty.get(), kwargs.get()));
  py::Ref postfix = py::Ref::steal(PyDict_New());
  // The postfix dict is kept and refilled on every draw.
  return Progress(std::move(bar), std::move(postfix), every);
}

Progress::Progress(py::Ref bar, py::Ref postfix, uint64_t every)
    : bar_(std::move(bar)),
      postfix_(std::move(postfix)),
      every_(every == 0 ? 1 : every) {}

// Atomics cannot be moved, so their current values are copied; the moved-from object keeps null
// references, which its destructor skips.
Progress::Progress(Progress&& o) noexcept
    : bar_(std::move(o.bar_)),
      postfix_(std::move(o.postfix_)),
      every_(o.every_),
      since_created_(o.since_created_),
      last_draw_ms_(o.last_draw_ms_.load()),
      pending_(o.pending_.load()),
      first_(o.first_.load()) {}

Progress::~Progress() {
  if (!bar_ && !postfix_) return;
  // During interpreter shutdown the references are given up without being dropped.
  if (!Py_IsInitialized() || py::is_finalizing()) {
    // The interpreter is going away: leave the objects to it.
    bar_.release();
    postfix_.release();
    return;
  }
  // The destructor can run on a thread that does not hold the lock, so it takes the lock before
  // dropping the references.
  py::Gil gil;
  bar_ = py::Ref();
  postfix_ = py::Ref();
}

uint64_t Progress::now_ms() const { return since_created_.whole_millis(); }

uint64_t Progress::take_for_draw(uint64_t advance) {
  pending_.fetch_add(advance, std::memory_order_relaxed);
  const uint64_t now = now_ms();
  // The exchange lets only one thread see first_ as true, so only one tick skips the time check.
  const bool was_first = first_.exchange(false);
  if (!was_first) {
    const uint64_t last = last_draw_ms_.load(std::memory_order_relaxed);
    const uint64_t since = now > last ? now - last : 0;
    // A tick 30 ms after the last draw returns 0 here, and its gates stay in pending_ for a later
    // draw or for close.
    if (since < 100) return 0;
  }
  last_draw_ms_.store(now, std::memory_order_relaxed);
  // The exchange takes every gate added so far, including those other threads added since this
  // tick's fetch_add.
  return pending_.exchange(0);
}

void Progress::draw(uint64_t n, uint64_t n_terms, const u128* monomials) {
  py::Gil gil;
  py::IgnoreErrors ignored;
  try {
    py::check(PyDict_SetItemString(postfix_.get(), "terms", py::unsigned_integer(n_terms).get()));
    if (monomials) {
      py::check(PyDict_SetItemString(postfix_.get(), "mono~",
                                     py::str(monomial_short_form(*monomials)).get()));
    }
    py::Ref set_postfix = py::getattr(bar_.get(), "set_postfix");
    py::Ref args = py::tuple(py::Ref::borrow(postfix_.get()));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    // With refresh=False, set_postfix does not redraw; the update that follows redraws once.
    py::check(PyDict_SetItemString(kwargs.get(), "refresh", Py_False));
    py::Ref::steal(PyObject_Call(set_postfix.get(), args.get(), kwargs.get()));
    py::call_method(bar_.get(), "update", py::unsigned_integer(n));
  } catch (...) {
    // A failed draw is dropped, and with it the gates it would have shown.
  }
}

void Progress::tick(uint64_t advance, uint64_t n_terms) {
  if (const uint64_t n = take_for_draw(advance)) draw(n, n_terms, nullptr);
}

void Progress::tick_surrogate(uint64_t advance, uint64_t n_terms, u128 monomials) {
  if (const uint64_t n = take_for_draw(advance)) draw(n, n_terms, &monomials);
}

void Progress::close() {
  py::Gil gil;
  py::IgnoreErrors ignored;
  try {
    // Pending gates are shown before closing, in a separate try so that a failed update still lets
    // close run.
    if (const uint64_t n = pending_.exchange(0)) {
      py::call_method(bar_.get(), "update", py::unsigned_integer(n));
    }
  } catch (...) {
    // A failing update does not keep the bar open.
  }
  try {
    py::call_method(bar_.get(), "close");
  } catch (...) {
  }
}

}  // namespace quivex::bind
