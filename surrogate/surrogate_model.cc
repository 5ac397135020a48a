#include "surrogate/surrogate_model.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"

namespace quivex {

namespace {

// Each thread's values list for evaluation: kept (and only grown) from one set to the
// next, released when its thread ends.
thread_local std::vector<double> eval_scratch;

// Lends the calling thread's scratch list for one evaluation; handed back even when the
// evaluation stops.
struct ScratchBorrow {
  std::vector<double> v = std::exchange(eval_scratch, {});
  ~ScratchBorrow() { eval_scratch = std::move(v); }
};

double contribution(const SurrogateTerm& t, const std::vector<double>& values) {
  if (t.root == kZeroRoot) return 0.0;
  QUIVEX_ENSURE(t.root < values.size(), "surrogate model: term root " + std::to_string(t.root) +
                                            " beyond the tape of " + std::to_string(values.size()) + " instructions");
  return t.overlap * values[t.root];
}

}  // namespace

std::vector<double> SurrogateModel::make_lut(const std::vector<double>& params) {
  std::vector<double> lut(2 * params.size());
  for (size_t p = 0; p < params.size(); ++p) ::sincos(params[p], &lut[2 * p + 1], &lut[2 * p]);
  return lut;
}

double SurrogateModel::evaluate(const std::vector<double>& params) const {
  // The values list is the calling thread's scratch, so repeated calls reuse its pages.
  ScratchBorrow values;
  tape.evaluate_into(make_lut(params), values.v);
  return current_pool().parallel_reduce(
      terms.size(), -0.0, [&](size_t i) { return contribution(terms[i], values.v); },
      [](double a, double b) { return a + b; });
}

std::vector<double> SurrogateModel::evaluate_batch(const std::vector<std::vector<double>>& param_sets) const {
  std::vector<double> out(param_sets.size());
  current_pool().parallel_for(param_sets.size(), [&](size_t i) {
    ScratchBorrow scratch;
    tape.evaluate_into(make_lut(param_sets[i]), scratch.v);
    double sum = -0.0;
    for (const SurrogateTerm& t : terms) sum = sum + contribution(t, scratch.v);
    out[i] = sum;
  });
  return out;
}

u128 SurrogateModel::n_monomials() const {
  const std::vector<u128> counts = tape.monomial_counts();
  u128 total = 0;
  for (const SurrogateTerm& t : terms) {
    if (t.root == kZeroRoot) continue;
    QUIVEX_ENSURE(t.root < counts.size(), "surrogate model: term root " + std::to_string(t.root) +
                                              " beyond the tape of " + std::to_string(counts.size()) + " instructions");
    total = saturating_add(total, counts[t.root]);
  }
  return total;
}

}  // namespace quivex
