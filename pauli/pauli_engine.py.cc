/*
 * Binds the Pauli algebra to the Python run entry. A generator reader copies a Python PauliString
 * and reports the highest qubit it acts on. run_pauli refuses qubit counts above
 * kMaxDispatchQubits and otherwise hands everything, with that reader, to run_entry, instantiated
 * for float and double.
 */
#include "pauli/pauli_engine.py.h"

#include <bit>

#include "core/engine/run_entry.py.h"
#include "pauli/pauli_engine.h"
#include "pauli/pauli_string.py.h"

namespace quivex::bind {
namespace {

// The highest qubit below the string's own qubit count with an X or a Z: the key
// conversion ignores the bits at or above n_qubits.
std::optional<uint64_t> highest_qubit(const PauliString& s) {
  const auto xs = s.x.as_words();
  const auto zs = s.z.as_words();
  // Scans words from the top, so the first non-zero word holds the answer.
  for (size_t i = std::max(xs.size(), zs.size()); i-- > 0;) {
    const uint64_t base = 64 * static_cast<uint64_t>(i);
    // Skips words that lie wholly at or above n_qubits.
    if (base >= s.n_qubits) continue;
    uint64_t w = (i < xs.size() ? xs[i] : 0) | (i < zs.size() ? zs[i] : 0);
    // Keeps only qubits below n_qubits in the word that straddles it: n_qubits = 70 keeps bits
    // 0..5 of word 1.
    if (s.n_qubits - base < 64) w &= (uint64_t{1} << (s.n_qubits - base)) - 1;
    // 63 minus the leading zeros is the top set bit: w = 0b100 has 61 leading zeros, giving base +
    // 2.
    if (w != 0) return base + 63 - static_cast<uint64_t>(std::countl_zero(w));
  }
  // No X or Z below n_qubits, so the string acts on no qubit.
  return std::nullopt;
}

// "qubit" names the unit in messages such as "acts on qubit 5".
const GeneratorReader<PauliString> kReader{&bind::pauli_string_from_python, &highest_qubit, "qubit"};

}  // namespace

const GeneratorReader<PauliString>& pauli_generator_reader() { return kReader; }

template <class F>
std::optional<RunOutput<F, PauliString>> run_pauli(
    std::span<const std::pair<PauliString, double>> observable, PyObject* circuit,
    std::optional<std::span<const uint64_t>> fock, uint64_t n_units, const ResolvedConfig& cfg,
    ThreadPool& pool, std::optional<uint64_t> n_threads, PyObject* noise, bool collect_counts,
    bool want_terms, bool log_gates, bool progress_bar, uint64_t progress_every) {
  if (n_units > kMaxDispatchQubits) return std::nullopt;
  return run_entry<PauliAlgebra, F>(observable, circuit, fock, n_units, kReader, n_units, cfg, pool, n_threads,
                                    noise, collect_counts, want_terms, log_gates, progress_bar, progress_every);
}

template std::optional<RunOutput<float, PauliString>> run_pauli<float>(
    std::span<const std::pair<PauliString, double>>, PyObject*, std::optional<std::span<const uint64_t>>,
    uint64_t, const ResolvedConfig&, ThreadPool&, std::optional<uint64_t>, PyObject*, bool, bool, bool, bool,
    uint64_t);
template std::optional<RunOutput<double, PauliString>> run_pauli<double>(
    std::span<const std::pair<PauliString, double>>, PyObject*, std::optional<std::span<const uint64_t>>,
    uint64_t, const ResolvedConfig&, ThreadPool&, std::optional<uint64_t>, PyObject*, bool, bool, bool, bool,
    uint64_t);

}  // namespace quivex::bind
