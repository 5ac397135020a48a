/*
 * Tests the Python side of truncation. `resolve_truncation` must turn None, policies, sequences
 * and single truncator objects into a Truncator list, and `resolve_config` folds such lists.
 * `to_object` and NativeTruncator entries must round-trip back to Python. Each test builds a Scope
 * that binds the truncator classes as Python globals, evaluates source in it and passes the
 * resulting object to the C++ converters. Refusals are checked as py::ErrorAlreadySet carrying one
 * fixed TypeError text, and plug-in lifetime is checked by counting destroy calls.
 */
#include <gtest/gtest.h>

#include "tests/cpp/python_scope.py.h"

#include <string>
#include <vector>

#include "core/policy/native_truncator.py.h"
#include "core/policy/truncators.py.h"

namespace quivex::bind {
namespace {

// Python source run against the truncator classes, which are created directly.
class Scope : public testing_support::PythonScope {
 public:
  // Binds each class under its Python name, so evaluated source can build instances without an
  // import; NativeTruncator is not bound here and is handed in with `set` where needed.
  Scope() {
    set("TruncationPolicy", bind::truncation_policy_type());
    set("FrequencyTruncator", bind::frequency_truncator_type());
    set("CoefficientTruncator", bind::coefficient_truncator_type());
    set("WeightTruncator", bind::weight_truncator_type());
    set("TermBudget", bind::term_budget_type());
    set("MonomialBudget", bind::monomial_budget_type());
    set("Simplify", bind::simplify_type());
  }
};

// The Scope and `obj` die when this returns, but the returned list is still usable because
// resolve_truncation copies the payloads of these plain truncators.
std::vector<Truncator> resolve(const char* expr) {
  Scope s;
  py::Ref obj = s.eval(expr);
  return bind::resolve_truncation(obj.get());
}

// The exact text raised for every refused argument; tests compare the whole string, so any change
// to the wording must be made here too.
const char* const kTruncationMessage =
    "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/"
    "TermBudget/MonomialBudget/Simplify/NativeTruncator), a list of truncators, a "
    "TruncationPolicy, or None";

// str() of the pending exception's value, which for a TypeError built from one message is that
// message alone.
std::string message_of(const py::ErrorAlreadySet& e) {
  py::Ref s = py::Ref::steal(PyObject_Str(e.value()));
  return PyUnicode_AsUTF8(s.get());
}

TEST(ResolveTruncation, NoneAndEmptySequencesGiveNoTruncators) {
  // A null pointer is accepted and treated like None.
  EXPECT_TRUE(bind::resolve_truncation(nullptr).empty());
  for (const char* expr : {"None", "[]", "()"}) EXPECT_TRUE(resolve(expr).empty()) << expr;
}

TEST(ResolveTruncation, PolicyIsSplitIntoTheTruncatorsThatApply) {
  {
    // A default policy yields one TermBudget with only max_terms 10000000: its default weight,
    // coefficient and min_terms settings add no entries.
    auto list = resolve("TruncationPolicy()");
    ASSERT_EQ(list.size(), 1u);
    const auto& b = std::get<TermBudget>(list[0]);
    EXPECT_FALSE(b.min_terms.has_value());
    EXPECT_EQ(b.max_terms, std::optional<uint64_t>(10000000));
  }
  {
    // Clearing truncation_range with (None, None) drops the TermBudget, leaving the weight entry
    // before the coefficient entry.
    auto list = resolve(
        "TruncationPolicy(weight_cutoff=4, coeff_cutoff=1e-3, truncation_range=(None, None))");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<WeightTruncator>(list[0]).weight, std::optional<uint32_t>(4));
    EXPECT_EQ(std::get<CoefficientTruncator>(list[1]).coefficient, std::optional<double>(0.001));
  }
  // A negative or NaN coeff_cutoff produces no CoefficientTruncator, so with the range cleared
  // nothing is left.
  EXPECT_TRUE(resolve("TruncationPolicy(coeff_cutoff=-1.0, truncation_range=(None, None))").empty());
  EXPECT_TRUE(resolve("TruncationPolicy(coeff_cutoff=float('nan'), truncation_range=(None, None))")
                  .empty());
  // A policy inside a list is not a truncator.
  EXPECT_THROW(resolve("[TruncationPolicy()]"), py::ErrorAlreadySet);
}

TEST(ResolveTruncation, SingleObjectsAndSequencesKeepTheirOrder) {
  auto single = resolve("WeightTruncator(3)");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(std::get<WeightTruncator>(single[0]).weight, std::optional<uint32_t>(3));

  // A tuple is taken like a list, one entry per item in item order.
  auto pair = resolve("(WeightTruncator(3), CoefficientTruncator(0.1))");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WeightTruncator>(pair[0]));
  EXPECT_TRUE(std::holds_alternative<CoefficientTruncator>(pair[1]));

  // 2**127 checks that a count above 64 bits survives conversion; CoefficientTruncator() leaves
  // the coefficient empty, and WeightTruncator(0) keeps a zero weight rather than dropping it.
  auto all = resolve(
      "[Simplify(False), MonomialBudget(max_monomials=2**127), TermBudget(min_terms=1), "
      "FrequencyTruncator(5), CoefficientTruncator(), WeightTruncator(0)]");
  ASSERT_EQ(all.size(), 6u);
  EXPECT_FALSE(std::get<Simplify>(all[0]).enabled);
  EXPECT_TRUE(std::get<MonomialBudget>(all[1]).max_monomials == u128(1) << 127);
  EXPECT_EQ(std::get<TermBudget>(all[2]).min_terms, std::optional<uint64_t>(1));
  EXPECT_EQ(std::get<FrequencyTruncator>(all[3]).frequency, std::optional<uint64_t>(5));
  EXPECT_FALSE(std::get<CoefficientTruncator>(all[4]).coefficient.has_value());
  EXPECT_EQ(std::get<WeightTruncator>(all[5]).weight, std::optional<uint32_t>(0));
}

TEST(ResolveTruncation, AnythingElseRaisesTheOneTypeError) {
  // Each case must fail with the same TypeError and text: a str, a plain int, a set, a generator,
  // a dict, a bare iterator, and a list with one non-truncator item.
  for (const char* expr :
       {"'abc'", "42", "{WeightTruncator(3)}", "(w for w in [WeightTruncator(3)])",
        "[WeightTruncator(3), 'x']", "{'w': WeightTruncator(3)}", "iter([WeightTruncator(3)])"}) {
    try {
      resolve(expr);
      ADD_FAILURE() << expr << " resolved";
    } catch (const py::ErrorAlreadySet& e) {
      EXPECT_TRUE(e.matches(PyExc_TypeError)) << expr;
      EXPECT_EQ(message_of(e), kTruncationMessage) << expr;
    }
  }
  // Catching the thrown errors must leave no Python error pending behind them.
  EXPECT_FALSE(PyErr_Occurred());
}

// Errors met while trying the sequence are dropped: a failing length only loses the room
// reserved, a failing iteration refuses the sequence.
TEST(ResolveTruncation, SequenceErrorsAreSwallowed) {
  Scope s;
  // NoLen's __len__ raises but its items end with IndexError after two, so resolution must still
  // collect both. Broken reports a length of 1, but its first item raises.
  s.exec(
      "import collections.abc\n"
      "class NoLen(collections.abc.Sequence):\n"
      "    def __len__(self): raise RuntimeError('len')\n"
      "    def __getitem__(self, i):\n"
      "        if i < 2: return WeightTruncator(i)\n"
      "        raise IndexError(i)\n"
      "class Broken(collections.abc.Sequence):\n"
      "    def __len__(self): return 1\n"
      "    def __getitem__(self, i): raise RuntimeError('item')\n");
  py::Ref no_len = s.eval("NoLen()");
  auto list = bind::resolve_truncation(no_len.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<WeightTruncator>(list[1]).weight, std::optional<uint32_t>(1));

  // A length is only a hint: a huge one reserves nothing unreasonable.
  s.exec(
      "class Liar(collections.abc.Sequence):\n"
      "    def __len__(self): return 2**62\n"
      "    def __getitem__(self, i):\n"
      "        if i < 1: return WeightTruncator(7)\n"
      "        raise IndexError(i)\n");
  py::Ref liar = s.eval("Liar()");
  // Liar claims 2**62 items but yields one before IndexError, and only that one entry is returned.
  ASSERT_EQ(bind::resolve_truncation(liar.get()).size(), 1u);

  py::Ref broken = s.eval("Broken()");
  // An item error makes the whole sequence refused, reported with the common message instead of
  // the RuntimeError.
  try {
    bind::resolve_truncation(broken.get());
    ADD_FAILURE() << "a failing sequence resolved";
  } catch (const py::ErrorAlreadySet& e) {
    EXPECT_EQ(message_of(e), kTruncationMessage);
  }
}

TEST(ResolveTruncation, PayloadsAreCopiedAndSubclassesAccepted) {
  Scope s;
  s.exec(
      "class MyWeight(WeightTruncator):\n"
      "    pass\n"
      "w = MyWeight(3)\n"
      "b = TermBudget(max_terms=9)\n");
  py::Ref items = s.eval("[w, b]");
  auto list = bind::resolve_truncation(items.get());
  // The objects are changed after resolution, yet the list keeps weight 3 and max_terms 9;
  // MyWeight also shows a subclass instance resolves as its base kind.
  s.exec("w.weight = 8\nb.max_terms = None\n");
  EXPECT_EQ(std::get<WeightTruncator>(list[0]).weight, std::optional<uint32_t>(3));
  EXPECT_EQ(std::get<TermBudget>(list[1]).max_terms, std::optional<uint64_t>(9));
}

// The examples of folding, from Python objects to the resolved record.
TEST(ResolveConfigFromPython, LaterEntriesOfAKindWin) {
  {
    // WeightTruncator(None) after WeightTruncator(3) empties weight: a later entry of a kind
    // replaces the earlier one wholesale, None included.
    ResolvedConfig c = resolve_config(resolve("[WeightTruncator(3), WeightTruncator(None)]"));
    EXPECT_FALSE(c.weight.has_value());
  }
  {
    // The second TermBudget replaces both bounds, so the min_terms of 5 is lost.
    ResolvedConfig c = resolve_config(resolve("[TermBudget(min_terms=5), TermBudget(max_terms=9)]"));
    EXPECT_FALSE(c.min_terms.has_value());
    EXPECT_EQ(c.max_terms, std::optional<uint64_t>(9));
  }
  EXPECT_FALSE(resolve_config(resolve("[Simplify(True), Simplify(False)]")).simplify);
  EXPECT_TRUE(resolve_config(resolve("Simplify()")).simplify);
  // Simplify stays off unless a Simplify entry is present, and Simplify() with no argument turns
  // it on.
  EXPECT_FALSE(resolve_config(resolve("[]")).simplify);
  {
    // An entry of another kind between two of the same kind does not stop the later one from
    // winning.
    ResolvedConfig c = resolve_config(
        resolve("[WeightTruncator(3), CoefficientTruncator(0.1), WeightTruncator(7)]"));
    EXPECT_EQ(c.weight, std::optional<uint32_t>(7));
    EXPECT_EQ(c.coefficient, std::optional<double>(0.1));
  }
  {
    // With truncation_range left at its default, the policy's TermBudget also reaches the config,
    // giving max_terms 10000000.
    ResolvedConfig c = resolve_config(resolve("TruncationPolicy(weight_cutoff=2, coeff_cutoff=0.5)"));
    EXPECT_EQ(c.weight, std::optional<uint32_t>(2));
    EXPECT_EQ(c.coefficient, std::optional<double>(0.5));
    EXPECT_EQ(c.max_terms, std::optional<uint64_t>(10000000));
  }
}

TEST(ToObject, MakesNewObjectsOfTheBaseClassWithTheSameSettings) {
  Scope s;
  s.exec("class MyBudget(MonomialBudget):\n    pass\n");
  // The subclass instance must come back as plain MonomialBudget, and 2**128 - 1 checks that the
  // full 128-bit value prints exactly.
  py::Ref items = s.eval(
      "[MyBudget(min_monomials=2**128 - 1), WeightTruncator(5), CoefficientTruncator(1e-10), "
      "TermBudget(max_terms=5), FrequencyTruncator(2), Simplify(False)]");
  auto list = bind::resolve_truncation(items.get());
  // The repr names every field by keyword, shows None for empty fields and lowercase false for
  // Simplify, and writes 1e-10 in fixed notation.
  const char* expected[] = {
      "MonomialBudget(min_monomials=340282366920938463463374607431768211455, max_monomials=None)",
      "WeightTruncator(weight=5)",
      "CoefficientTruncator(coefficient=0.0000000001)",
      "TermBudget(min_terms=None, max_terms=5)",
      "FrequencyTruncator(frequency=2)",
      "Simplify(enabled=false)"};
  for (size_t i = 0; i < list.size(); ++i) {
    py::Ref obj = bind::to_object(list[i]);
    py::Ref original = py::Ref::steal(PySequence_GetItem(items.get(), static_cast<Py_ssize_t>(i)));
    // Each call allocates a fresh object and never returns the object that was resolved.
    EXPECT_NE(obj.get(), original.get());
    py::Ref r = py::Ref::steal(PyObject_Repr(obj.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), expected[i]);
  }
  py::Ref first = bind::to_object(list[0]);
  EXPECT_EQ(Py_TYPE(first.get()), bind::monomial_budget_type());
  // Changing the new object leaves the stored entry alone.
  py::check(PyObject_SetAttrString(first.get(), "min_monomials", Py_None));
  // Setting the new object's min_monomials to None leaves the stored entry set, so to_object
  // copied the payload.
  EXPECT_TRUE(std::get<MonomialBudget>(list[0]).min_monomials.has_value());
}

// A NativeTruncator object over in-process entry points.
int32_t keep_all(void*, uint32_t, const uint64_t*, size_t, uint32_t, uint32_t, double, uint32_t,
                 uint32_t) {
  // Returns 1 for any input; the test only stores this function's address and never calls it.
  return 1;
}
// Counts destroy calls, so the test can see when the last owner of the plug-in lets go.
int destroyed = 0;
void count_destroy(void*) { ++destroyed; }

TEST(NativeEntries, ShareOnePluginThroughListsConfigsAndNewObjects) {
  // Reset because it is a global that an earlier run of this test would have left at 1.
  destroyed = 0;
  {
    // The plug-in is filled in by hand: depends bits 3, the per-term function as an untyped
    // pointer, and the counting destroy.
    LoadedPlugin p;
    p.depends = *Depends::from_bits(3);
    p.per_term = reinterpret_cast<void*>(&keep_all);
    p.destroy = &count_destroy;
    NativeTruncator handle(std::make_shared<NativeTruncatorInner>(std::move(p)));
    // A weak pointer watches the shared inner without owning it, so use_count reports only the
    // real owners.
    std::weak_ptr<NativeTruncatorInner> watch = handle.inner();
    py::Ref obj = py::alloc_instance<NativeTruncator>(bind::native_truncator_type(), std::move(handle));

    Scope s;
    s.set("nt", obj.get());
    py::Ref items = s.eval("[WeightTruncator(2), nt]");
    std::vector<Truncator> list = bind::resolve_truncation(items.get());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<NativeTruncator>(list[1]).inner(), watch.lock());
    EXPECT_EQ(watch.use_count(), 2);  // the object and the list entry

    // The folded config takes its own reference to the same inner, raising the count to three.
    ResolvedConfig cfg = resolve_config(list);
    ASSERT_TRUE(cfg.native.has_value());
    EXPECT_EQ(cfg.native->depends().bits(), 3u);
    EXPECT_EQ(watch.use_count(), 3);

    // to_object wraps the same inner in a new Python object rather than reusing `nt`.
    py::Ref again = bind::to_object(list[1]);
    EXPECT_NE(again.get(), obj.get());
    EXPECT_EQ(bind::native_truncator_of(again.get())->inner(), watch.lock());
    py::Ref r = py::Ref::steal(PyObject_Repr(again.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), "NativeTruncator(<native plugin, depends=3>)");

    // Every holder except `cfg` is released here; destroy must wait until `cfg` leaves scope at
    // the block's end.
    obj = py::Ref();
    items = py::Ref();
    list.clear();
    again = py::Ref();
    EXPECT_EQ(destroyed, 0);  // `cfg` still holds it
  }
  // Leaving the block drops `cfg`, the last owner, so destroy runs exactly once.
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace quivex::bind
