/*
 * Checks write_gate_log byte for byte: the order and spelling of every field, which gates the
 * index step selects, the null and zero values of an empty run, the rounding of both number forms,
 * the truncating rewrite, the errors of file creation, and a long log. Each test writes into its
 * own temporary directory, made before it and removed after it, and reads the file back through
 * `read` and `lines`.
 */
#include "core/interface/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/base/error.h"

namespace quivex {
namespace {

namespace fs = std::filesystem;

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // the string's own data serves, and then holds the name of the created directory.
    std::string tmpl = (fs::temp_directory_path() / "quivex-run-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each '\n' and yields no empty element after the final newline, so a log of k
    // lines gives k elements without line ends.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
};

// Derives the counters from idx so each record differs: for idx 1 the log shows terms_before 11,
// terms_after and map_terms 21, and terms_discarded 3 (the declined count); ms becomes both
// avg_ms_per_gate and elapsed_ms.
GateRecord gate(uint64_t idx, uint64_t layer, std::optional<uint64_t> qiskit, double ms) {
  GateRecord g{};
  g.gate_idx = idx;
  g.layer_idx = layer;
  g.qiskit_gate_idx = qiskit;
  g.terms_before = 10 + idx;
  g.terms_after = 20 + idx;
  g.declined = 3 * idx;
  g.elapsed_ms = ms;
  return g;
}

// The zero statistics of a run that never started (no partitions).
const std::string kZeroPhases =
    "{\"event\":\"engine_phases\",\"partitions\":0,\"scan_s\":0.000000e0,\"absorb_s\":0.000000e0,"
    "\"claims_s\":0.000000e0,\"scan_occupancy\":0.0000,\"absorb_occupancy\":0.0000,\"terms\":0,"
    "\"inline_positions\":0,\"overflow_rows\":0,\"overflow_share\":0.0000,\"visited\":0,"
    "\"emitted\":0,\"declined\":0,\"emitted_share\":0.0000,\"declined_share\":0.0000,"
    "\"exchange_hits\":0,\"exchange_hit_share\":0.0000}\n";

// overflow_share is 1 overflow row over 81 terms, 0.012345..., written as 0.0123; the emitted and
// declined shares are 4 and 1 over 8 visited, 0.5000 and 0.1250.
TEST_F(RunLog, WritesEveryFieldInOrder) {
  ResolvedConfig cfg;
  cfg.weight = 4;
  cfg.coefficient = 1e-6;
  // The second gate has no qiskit index and must show null where the first shows 7; its 300.0 ms
  // gives the positive exponent form 3.000e2.
  const std::vector<GateRecord> gates = {gate(0, 0, 7, 0.125), gate(1, 1, std::nullopt, 300.0)};
  PhaseStats ph{};
  ph.partitions = 2;
  ph.scan_seconds = 0.5;
  ph.absorb_seconds = 0.25;
  ph.claims_seconds = 2.75e-3;
  ph.scan_busy_seconds = 0.5;   // 0.5 / (0.5 * 2)
  ph.absorb_busy_seconds = 0.3;  // 0.3 / (0.25 * 2)
  ph.terms = 81;
  ph.inline_positions = 6;
  ph.overflow_rows = 1;
  ph.visited = 8;
  ph.emitted = 4;
  ph.declined = 1;
  ph.exchange_hits = 3;
  const std::string p = path("run.jsonl");
  write_gate_log(p, 1, cfg, gates, ph);
  EXPECT_EQ(read(p),
            "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":7,"
            "\"map_terms\":20,\"outbox_terms\":0,\"avg_ms_per_gate\":1.250e-1}\n"
            "{\"event\":\"truncation\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":7,"
            "\"trigger\":\"emit\",\"truncation_model\":\"emit_gate\",\"terms_before\":10,"
            "\"terms_after\":20,\"terms_discarded\":0,\"discarded_coeff_l1\":0.0e0,"
            "\"discarded_coeff_max\":0.0e0,\"weight_cutoff\":4,\"coeff_cutoff\":1.000000e-6,"
            "\"elapsed_ms\":1.250e-1}\n"
            "{\"event\":\"gate\",\"gate_idx\":1,\"layer_idx\":1,\"qiskit_gate_idx\":null,"
            "\"map_terms\":21,\"outbox_terms\":0,\"avg_ms_per_gate\":3.000e2}\n"
            "{\"event\":\"truncation\",\"gate_idx\":1,\"layer_idx\":1,\"qiskit_gate_idx\":null,"
            "\"trigger\":\"emit\",\"truncation_model\":\"emit_gate\",\"terms_before\":11,"
            "\"terms_after\":21,\"terms_discarded\":3,\"discarded_coeff_l1\":0.0e0,"
            "\"discarded_coeff_max\":0.0e0,\"weight_cutoff\":4,\"coeff_cutoff\":1.000000e-6,"
            "\"elapsed_ms\":3.000e2}\n"
            "{\"event\":\"engine_phases\",\"partitions\":2,\"scan_s\":5.000000e-1,"
            "\"absorb_s\":2.500000e-1,\"claims_s\":2.750000e-3,\"scan_occupancy\":0.5000,"
            "\"absorb_occupancy\":0.6000,\"terms\":81,\"inline_positions\":6,\"overflow_rows\":1,"
            "\"overflow_share\":0.0123,\"visited\":8,\"emitted\":4,\"declined\":1,"
            "\"emitted_share\":0.5000,\"declined_share\":0.1250,\"exchange_hits\":3,"
            "\"exchange_hit_share\":0.7500}\n");
}

TEST_F(RunLog, SelectsGatesByIndexStep) {
  std::vector<GateRecord> gates;
  // Seven gates, indices 0 to 6: step 0 acts as step 1, step 3 picks 0, 3 and 6, and step 7 leaves
  // only gate 0.
  for (uint64_t i = 0; i < 7; ++i) gates.push_back(gate(i, i / 3, i, 1.0));
  const struct {
    uint64_t log_every;
    std::vector<uint64_t> logged;
  } cases[] = {{0, {0, 1, 2, 3, 4, 5, 6}}, {1, {0, 1, 2, 3, 4, 5, 6}}, {3, {0, 3, 6}}, {7, {0}}};
  for (const auto& c : cases) {
    const std::string p = path("step.jsonl");
    write_gate_log(p, c.log_every, ResolvedConfig{}, gates, PhaseStats{});
    const auto ls = lines(read(p));
    // Each selected gate gives a gate line and a truncation line, then the engine_phases line
    // closes the log: step 3 gives 2 * 3 + 1 = 7 lines.
    ASSERT_EQ(ls.size(), 2 * c.logged.size() + 1) << c.log_every;
    for (size_t k = 0; k < c.logged.size(); ++k) {
      const std::string idx = "\"gate_idx\":" + std::to_string(c.logged[k]) + ",";
      // rfind from position 0 matches only at the start, so this is a prefix test; the comma after
      // the index stops it matching a longer index.
      EXPECT_EQ(ls[2 * k].rfind("{\"event\":\"gate\"," + idx, 0), 0u) << ls[2 * k];
      EXPECT_EQ(ls[2 * k + 1].rfind("{\"event\":\"truncation\"," + idx, 0), 0u) << ls[2 * k + 1];
    }
    EXPECT_EQ(ls.back().rfind("{\"event\":\"engine_phases\"", 0), 0u);
  }
}

// A default ResolvedConfig has no weight cutoff, written as null, and a zero coefficient cutoff;
// the 0.0 ms gate shows that zero still takes the scientific form 0.000e0.
TEST_F(RunLog, NoCutoffsAndNoRunGiveNullZeroAndZeroShares) {
  const std::string p = path("empty.jsonl");
  write_gate_log(p, 1, ResolvedConfig{}, std::vector<GateRecord>{gate(0, 0, 1, 0.0)},
                 PhaseStats{});
  const auto ls = lines(read(p));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_NE(ls[0].find("\"avg_ms_per_gate\":0.000e0}"), std::string::npos);
  EXPECT_NE(ls[1].find("\"weight_cutoff\":null,\"coeff_cutoff\":0.000000e0,"), std::string::npos);
  // No partitions: the occupancies divide 0 by 0 and are written as 0.
  EXPECT_EQ(ls[2] + "\n", kZeroPhases);

  write_gate_log(p, 1, ResolvedConfig{}, {}, PhaseStats{});
  EXPECT_EQ(read(p), kZeroPhases);
}

// Three-digit scientific values round half to even on the exact binary value: 1.0625 is exact and
// becomes 1.062, while 9.9996 rounds to 10.00 and so moves to 1.000e1. Exponents carry no plus
// sign or padding, and infinities and NaN are written as null.
TEST_F(RunLog, NumberFormsRoundToNearestTiesToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double ms;
    const char* e3;
  } cases[] = {{1.0625, "1.062e0"},   {1.0637, "1.064e0"},   {-2.5e-7, "-2.500e-7"},
               {1e-300, "1.000e-300"}, {9.9996, "1.000e1"},   {1e22, "1.000e22"},
               {inf, "null"},          {-inf, "null"},        {std::nan(""), "null"}};
  for (const auto& c : cases) {
    const std::string p = path("forms.jsonl");
    write_gate_log(p, 1, ResolvedConfig{}, std::vector<GateRecord>{gate(0, 0, 0, c.ms)},
                   PhaseStats{});
    EXPECT_NE(read(p).find(std::string("\"avg_ms_per_gate\":") + c.e3 + "}"), std::string::npos)
        << c.e3;
  }
  // Four-decimal shares: 1/32 = 0.03125 and 3/32 = 0.09375 are exact ties and round to even as
  // 0.0312 and 0.0938; with zero terms the share is the overflow count itself, 3.0000; and
  // 123457/10000 shows that the integer part is not capped.
  const struct {
    uint64_t overflow, terms;
    const char* f4;
  } shares[] = {{1, 32, "0.0312"}, {3, 32, "0.0938"}, {3, 0, "3.0000"}, {123457, 10000, "12.3457"}};
  for (const auto& s : shares) {
    PhaseStats ph{};
    ph.partitions = 1;
    ph.overflow_rows = s.overflow;
    ph.terms = s.terms;
    const std::string p = path("shares.jsonl");
    write_gate_log(p, 1, ResolvedConfig{}, {}, ph);
    EXPECT_NE(read(p).find(std::string("\"overflow_share\":") + s.f4 + ","), std::string::npos)
        << s.f4;
  }
}

TEST_F(RunLog, RewritesTheFileAndReportsCreationErrors) {
  const std::string p = path("again.jsonl");
  {
    // The temporary stream writes 20000 bytes and closes at the end of the statement, leaving a
    // file far longer than the log that replaces it.
    std::ofstream(p) << std::string(20000, 'x');
  }
  write_gate_log(p, 1, ResolvedConfig{}, {}, PhaseStats{});
  EXPECT_EQ(read(p), kZeroPhases);

  try {
    // The parent directory does not exist, so opening fails with ENOENT, whose text is the
    // system's description followed by " (os error 2)".
    write_gate_log(path("missing/run.jsonl"), 1, ResolvedConfig{}, {}, PhaseStats{});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OS);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A name with an embedded NUL byte is refused as a whole rather than cut at the NUL, which would
  // have created a file named a in the working directory.
  EXPECT_THROW(write_gate_log(std::string("a\0b", 3), 1, ResolvedConfig{}, {}, PhaseStats{}),
               Error);
  EXPECT_FALSE(fs::exists("a"));

  // Absent file name: nothing is touched.
  write_gate_log(std::nullopt, 1, ResolvedConfig{}, {}, PhaseStats{});
}

// Five hundred gates give 1001 lines; comparing each gate line in full shows that no bytes are
// lost, doubled or reordered on their way through the writer's buffer.
TEST_F(RunLog, LongLogsPassThroughTheBufferIntact) {
  std::vector<GateRecord> gates;
  for (uint64_t i = 0; i < 500; ++i) gates.push_back(gate(i, i, i, 0.5));
  const std::string p = path("long.jsonl");
  write_gate_log(p, 1, ResolvedConfig{}, gates, PhaseStats{});
  const auto ls = lines(read(p));
  ASSERT_EQ(ls.size(), 1001u);
  for (uint64_t i = 0; i < 500; ++i) {
    EXPECT_EQ(ls[2 * i],
              "{\"event\":\"gate\",\"gate_idx\":" + std::to_string(i) + ",\"layer_idx\":" +
                  std::to_string(i) + ",\"qiskit_gate_idx\":" + std::to_string(i) +
                  ",\"map_terms\":" + std::to_string(20 + i) +
                  ",\"outbox_terms\":0,\"avg_ms_per_gate\":5.000e-1}");
  }
}

}  // namespace
}  // namespace quivex
