/*
 * Provides the Majorana entry point of a numeric run and the reader that turns a gate's Python
 * generator into a MajoranaMonomial. The reader pairs that conversion with highest_mode, which
 * reports the largest mode a generator uses, and names the unit "mode". run_majorana checks the
 * mode count and then passes everything to run_entry with n_modes / 2 units, so the run works per
 * site while the full mode count travels alongside. Only float and double are instantiated.
 */
#include "majorana/majorana_engine.py.h"

#include <bit>
#include <string>

#include "core/engine/run_entry.py.h"
#include "majorana/majorana_engine.h"
#include "majorana/majorana_monomial.py.h"

namespace quivex::bind {
namespace {

// The highest mode of the monomial (its mode set is trimmed, so the last word is nonzero).
std::optional<uint64_t> highest_mode(const MajoranaMonomial& m) {
  const auto words = m.modes.as_words();
  // A monomial with no modes has no highest mode.
  if (words.empty()) return std::nullopt;
  // Takes the last word's index times 64 plus the position of its top set bit; for words {0, 0x20}
  // this is 64 + 63 - 58 = 69.
  return 64 * static_cast<uint64_t>(words.size() - 1) + 63 - static_cast<uint64_t>(std::countl_zero(words.back()));
}

const GeneratorReader<MajoranaMonomial> kReader{&bind::majorana_monomial_from_python, &highest_mode, "mode"};

}  // namespace

const GeneratorReader<MajoranaMonomial>& majorana_generator_reader() { return kReader; }

template <class F>
std::optional<RunOutput<F, MajoranaMonomial>> run_majorana(
    std::span<const std::pair<MajoranaMonomial, double>> observable, PyObject* circuit,
    std::optional<std::span<const uint64_t>> fock, uint64_t n_modes, const ResolvedConfig& cfg,
    ThreadPool& pool, std::optional<uint64_t> n_threads, PyObject* noise, bool collect_counts,
    bool want_terms, bool log_gates, bool progress_bar, uint64_t progress_every) {
  // Parity is checked first, so an odd count above the limit still reports that it is odd.
  if (n_modes % 2 != 0) {
    py::raise(PyExc_ValueError, "quivex: " + std::to_string(n_modes) +
                                    " modes is odd; a Majorana observable needs an even mode count");
  }
  // Returns before anything is read and leaves the size-limit error to the caller.
  if (n_modes > kMaxDispatchModes) return std::nullopt;
  // n_modes / 2 is the run's unit count, and n_modes is passed as well so that the final terms
  // keep the full mode count.
  return run_entry<MajoranaAlgebra, F>(observable, circuit, fock, n_modes / 2, kReader, n_modes, cfg, pool,
                                       n_threads, noise, collect_counts, want_terms, log_gates, progress_bar,
                                       progress_every);
}

template std::optional<RunOutput<float, MajoranaMonomial>> run_majorana<float>(
    std::span<const std::pair<MajoranaMonomial, double>>, PyObject*, std::optional<std::span<const uint64_t>>,
    uint64_t, const ResolvedConfig&, ThreadPool&, std::optional<uint64_t>, PyObject*, bool, bool, bool, bool,
    uint64_t);
template std::optional<RunOutput<double, MajoranaMonomial>> run_majorana<double>(
    std::span<const std::pair<MajoranaMonomial, double>>, PyObject*, std::optional<std::span<const uint64_t>>,
    uint64_t, const ResolvedConfig&, ThreadPool&, std::optional<uint64_t>, PyObject*, bool, bool, bool, bool,
    uint64_t);

}  // namespace quivex::bind
