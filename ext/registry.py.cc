/*
 * Names the 26 classes of the extension module, each paired with the function that creates its
 * type object, and picks hybrid_expectation as the function added after them. The module entry
 * calls both functions from populate. It adds native_available first, then these classes in the
 * listed order, then the last function, so this order is also the order of __all__. No type object
 * is created here: only the factory pointers are stored, and add_class calls each one.
 */
#include "ext/registry.py.h"

#include "core/interface/logger.py.h"
#include "core/interface/propagation_result.py.h"
#include "core/policy/native_noise.py.h"
#include "core/policy/native_truncator.py.h"
#include "core/policy/noise_models.py.h"
#include "core/policy/truncators.py.h"
#include "hybrid/hybrid_expectation.py.h"
#include "majorana/majorana_monomial.py.h"
#include "majorana/majorana_propagator.py.h"
#include "majorana/majorana_term_sum.py.h"
#include "pauli/pauli_propagator.py.h"
#include "pauli/pauli_string.py.h"
#include "pauli/pauli_term_sum.py.h"
#include "surrogate/frequency_truncation_policy.py.h"
#include "surrogate/surrogate_model.py.h"
#include "surrogate/surrogate_propagator.py.h"

namespace quivex::bind {

const std::vector<RegistryEntry>& registry_classes() {
  // A function-local static, built once on the first call with thread-safe initialisation, so
  // every caller gets the same vector.
  static const std::vector<RegistryEntry> entries = {
      {"MajoranaMonomial", &bind::majorana_monomial_type},
      {"PauliString", &bind::pauli_string_type},
      {"MajoranaTermSum", &bind::majorana_term_sum_type},
      {"MajoranaTermStreamer", &bind::majorana_term_streamer_type},
      {"PauliTermSum", &bind::pauli_term_sum_type},
      {"PauliTermStreamer", &bind::pauli_term_streamer_type},
      {"TruncationPolicy", &bind::truncation_policy_type},
      {"UniformNoiseModel", &bind::uniform_noise_model_type},
      {"GateNoiseModel", &bind::gate_noise_model_type},
      {"NativeNoiseModel", &bind::native_noise_model_type},
      {"MajoranaPropagator", &bind::majorana_propagator_type},
      {"PauliPropagator", &bind::pauli_propagator_type},
      {"PropagationResult", &bind::propagation_result_type},
      {"Logger", &bind::logger_type},
      {"FrequencyTruncationPolicy", &bind::frequency_truncation_policy_type},
      {"FrequencyTruncator", &bind::frequency_truncator_type},
      {"CoefficientTruncator", &bind::coefficient_truncator_type},
      {"WeightTruncator", &bind::weight_truncator_type},
      {"TermBudget", &bind::term_budget_type},
      {"MonomialBudget", &bind::monomial_budget_type},
      {"NativeTruncator", &bind::native_truncator_type},
      {"Simplify", &bind::simplify_type},
      {"PauliSurrogateModel", &bind::pauli_surrogate_model_type},
      {"MajoranaSurrogateModel", &bind::majorana_surrogate_model_type},
      {"PauliSurrogatePropagator", &bind::pauli_surrogate_propagator_type},
      {"MajoranaSurrogatePropagator", &bind::majorana_surrogate_propagator_type},
  };
  return entries;
}

// Hands out the definition kept in hybrid_expectation.py.cc, so hybrid_expectation becomes a
// module function rather than a class.
PyMethodDef* registry_last_function() { return bind::hybrid_expectation_def(); }

}  // namespace quivex::bind
