// RowIndex: the hash index of a term list, mapping a key to its row without holding a copy
// of the key. Slots hold (64-bit key hash, row + 1), 0 marking an empty slot; the table is
// a power of two of slots with linear probing, kept at most 3/4 full. Key equality is the
// caller's: lookups pass a predicate that compares a candidate row with the wanted key, and
// it is called only for rows whose stored hash equals the wanted hash. Nothing observable
// depends on slot order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quivex {

class RowIndex {
 public:
  RowIndex() = default;

  size_t size() const { return size_; }
  /// Room for n entries without growing.
  void reserve(size_t n) {
    if (n == 0 || slots_for(n) <= slots_.size()) return;
    rehash(slots_for(n));
  }

  /// The row whose key equals the wanted one, `same(row)` deciding equality.
  template <class Same>
  std::optional<uint64_t> find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return std::nullopt;
    for (size_t s = home(hash);; s = (s + 1) & mask()) {
      const Slot& slot = slots_[s];
      if (slot.row_plus_one == 0) return std::nullopt;
      if (slot.hash == hash && same(slot.row_plus_one - 1)) return slot.row_plus_one - 1;
    }
  }

  /// Enters a row whose key is not in the index yet.
  void insert_new(uint64_t hash, uint64_t row) {
    grow_for(size_ + 1);
    place(hash, row);
    ++size_;
  }

  /// Enters a row, replacing the entry of an equal key if there is one.
  template <class Same>
  void insert_or_assign(uint64_t hash, uint64_t row, Same&& same) {
    grow_for(size_ + 1);
    for (size_t s = home(hash);; s = (s + 1) & mask()) {
      Slot& slot = slots_[s];
      if (slot.row_plus_one == 0) {
        slot = Slot{hash, row + 1};
        ++size_;
        return;
      }
      if (slot.hash == hash && same(slot.row_plus_one - 1)) {
        slot.row_plus_one = row + 1;
        return;
      }
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t row_plus_one = 0;
  };

  static size_t slots_for(size_t n) { return std::bit_ceil(std::max<size_t>(16, n + n / 3 + 1)); }
  size_t mask() const { return slots_.size() - 1; }
  size_t home(uint64_t hash) const {
    // Fibonacci spreading: the high bits of the product pick the slot.
    const int shift = 64 - std::countr_zero(slots_.size());
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift) & mask();
  }
  void grow_for(size_t n) {
    if (4 * n > 3 * slots_.size()) rehash(slots_for(n) < 2 * slots_.size() ? 2 * slots_.size() : slots_for(n));
  }
  void place(uint64_t hash, uint64_t row) {
    size_t s = home(hash);
    while (slots_[s].row_plus_one != 0) s = (s + 1) & mask();
    slots_[s] = Slot{hash, row + 1};
  }
  void rehash(size_t n_slots) {
    std::vector<Slot> old(n_slots);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.row_plus_one != 0) place(slot.hash, slot.row_plus_one - 1);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace quivex
