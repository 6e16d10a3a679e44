/*
 * Stores counts in an insertion-ordered vector and finds keys through a separate hash index with
 * linear probing. add and reserve grow the index ahead of need, keeping at least half its slots
 * empty, and probe relies on this to end its search.
 */
#include "observable/counts.hpp"

#include <functional>

#include "support/fault.hpp"

namespace zelvara_observable {

namespace {
std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

CountsMap::CountsMap(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  for (const Entry& e : entries) add(e.key, e.count);
}

// Needs a non-empty index, so callers check or grow first. The mask replaces a modulo and is right
// only for power-of-two sizes.
std::size_t CountsMap::probe(std::string_view key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_key(key) & mask;
  while (slots_[slot] != 0 && entries_[slots_[slot] - 1].key != key) slot = (slot + 1) & mask;
  return slot;
}

void CountsMap::rebuild_index(std::size_t slot_count) {
  std::vector<std::size_t> slots(slot_count, 0);  // built aside: a failed allocation keeps the old index
  const std::size_t mask = slot_count - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = hash_key(entries_[i].key) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = i + 1;
  }
  slots_ = std::move(slots);
}

void CountsMap::reserve(std::size_t entries) {
  entries_.reserve(entries);
  std::size_t wanted = 8;
  while (wanted < 2 * entries) wanted *= 2;
  if (wanted > slots_.size()) rebuild_index(wanted);
}

void CountsMap::add(std::string_view key, std::uint64_t count) {
  // Growth comes before probe because a rebuild moves slots. With 8 slots, the fifth key gives 10
  // > 8 and doubles the index to 16.
  if (2 * (entries_.size() + 1) > slots_.size()) rebuild_index(slots_.empty() ? 8 : 2 * slots_.size());
  std::size_t slot = probe(key);
  if (slots_[slot] != 0) {
    Entry& e = entries_[slots_[slot] - 1];
    e.count = zelvara_support::checked_add(e.count, count, "measurement count");
    return;
  }
  entries_.push_back(Entry{std::string(key), count});
  // Written after push_back, so the new size is already index + 1.
  slots_[slot] = entries_.size();
}

std::optional<std::uint64_t> CountsMap::get(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  std::size_t slot = probe(key);
  if (slots_[slot] == 0) return std::nullopt;
  return entries_[slots_[slot] - 1].count;
}

bool operator==(const CountsMap& a, const CountsMap& b) {
  if (a.size() != b.size()) return false;
  for (const CountsMap::Entry& e : a) {
    // Keys are unique and sizes equal, so one direction suffices; a missing key gives nullopt,
    // which differs even from count 0.
    if (b.get(e.key) != e.count) return false;
  }
  return true;
}

}  // namespace zelvara_observable
