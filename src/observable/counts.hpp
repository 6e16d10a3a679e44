// The measurement counts of one circuit: a map from outcome key to count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvara_observable {

// Keys are bitstrings, most significant bit first, as the backends write them.
//
// Entries iterate in the order in which their keys were first added, never in hash
// order. An expectation value sums its terms in this order, and a training compares
// fitness values strictly: an order that changed between processes would change the
// last bits of a fitness and with them the path of a training.
class CountsMap {
 public:
  struct Entry {
    std::string key;
    std::uint64_t count;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  CountsMap() = default;
  // Adds each entry in turn, so a repeated key has its counts summed.
  CountsMap(std::initializer_list<Entry> entries);

  // Adds `count` to the key's count, appending a new key (also with count 0).
  // A count beyond 2^64 - 1 is an internal fault.
  void add(std::string_view key, std::uint64_t count);
  std::optional<std::uint64_t> get(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t entries);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::span<const Entry> entries() const { return entries_; }

  // The same keys with the same counts, whatever the order.
  friend bool operator==(const CountsMap& a, const CountsMap& b);

 private:
  // The slot holding `key`, or the empty slot where it belongs.
  std::size_t probe(std::string_view key) const;
  void rebuild_index(std::size_t slot_count);

  std::vector<Entry> entries_;
  // Open addressing over entry positions: entry index + 1, 0 for an empty slot.
  // Its size is 0 or a power of two at least twice the number of entries.
  std::vector<std::size_t> slots_;
};

}  // namespace zelvara_observable
