#include "core/interface/pyint.py.h"

#include <bit>
#include <vector>

namespace quivex::bind::py {

namespace {
// Reads the result of `to_bytes`: bytes and bytearray as they are, a str refused, any other
// sequence item by item as unsigned 8-bit integers.
std::vector<uint8_t> read_byte_sequence(PyObject* data) {
  if (PyBytes_Check(data)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    return std::vector<uint8_t>(p, p + PyBytes_GET_SIZE(data));
  }
  if (PyByteArray_Check(data)) {
    auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(data));
    return std::vector<uint8_t>(p, p + PyByteArray_GET_SIZE(data));
  }
  if (PyUnicode_Check(data)) raise_type_error("to_bytes() returned a str, expected bytes");
  Ref seq = Ref::steal(PySequence_Fast(data, "to_bytes() did not return a byte sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    Ref index = Ref::steal(PyNumber_Index(item));
    unsigned long v = PyLong_AsUnsignedLong(index.get());
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_pending();
    if (v > 0xFF) raise(PyExc_OverflowError, "byte value out of range for an unsigned 8-bit integer");
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return out;
}
}  // namespace

Bitset pyint_to_bitset(PyObject* obj) {
  static_assert(std::endian::native == std::endian::little, "words are read as little-endian bytes");
  if (PyLong_CheckExact(obj)) {
    // A plain int answers bit_length/to_bytes exactly like this, without the method calls;
    // its bytes go straight into the words (inline up to 256 bits).
    const unsigned long long small = PyLong_AsUnsignedLongLong(obj);
    if (small != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      return Bitset::from_words(SmallWords{small});
    }
    PyErr_Clear();  // negative or wider than a word: the byte path below tells which
    const size_t nbytes = long_unsigned_byte_count(obj);
    SmallWords words(nbytes / 8 + (nbytes % 8 != 0));
    if (words.size() > 0) {
      long_to_le_bytes(obj, reinterpret_cast<unsigned char*>(words.data()), 8 * words.size());
    }
    return Bitset::from_words(std::move(words));
  }
  Ref nbits_obj = call_method(obj, "bit_length");
  uint64_t n = PyLong_AsUnsignedLongLong(nbits_obj.get());
  if (n == static_cast<uint64_t>(-1) && PyErr_Occurred()) throw_pending();
  Ref data = call_method(obj, "to_bytes", unsigned_integer(n / 8 + (n % 8 != 0)), str("little"));
  std::vector<uint8_t> bytes = read_byte_sequence(data.get());
  return Bitset::from_le_bytes(bytes);
}

Ref bitset_to_pyint(const Bitset& bits) {
  std::span<const uint64_t> words = bits.as_words();
  if (words.empty()) return Ref::steal(PyLong_FromLong(0));
  return long_from_le_bytes(reinterpret_cast<const unsigned char*>(words.data()), 8 * words.size());
}

}  // namespace quivex::bind::py
