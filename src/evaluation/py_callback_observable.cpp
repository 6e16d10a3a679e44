#include "evaluation/py_callback_observable.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "evaluation/py_external_error.hpp"
#include "py/gil.hpp"
#include "support/entropy.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"

namespace zelvara_evaluation {

using zelvara_observable::CountsMap;
using zelvara_observable::ObservableError;
using zelvara_py::Ref;

namespace {

std::uint64_t process_hash_key() {
  static const std::uint64_t key = zelvara_support::entropy_u64();
  return key;
}

// The finaliser of MurmurHash3: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t PyCallbackObservable::KeyHash::operator()(std::string_view key) const {
  std::uint64_t h = process_hash_key() ^ (key.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = mix(h ^ word);
  }
  if (i < key.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, key.size() - i);
    h = mix(h ^ word);
  }
  return static_cast<std::size_t>(mix(h));
}

PyCallbackObservable::PyCallbackObservable(zelvara_infrastructure::PyObjectRef callback, bool cached)
    : callback_(std::move(callback)) {
  if (cached) cache_.emplace();
}

std::shared_ptr<const PyCallbackObservable> PyCallbackObservable::create(
    zelvara_infrastructure::PyObjectRef callback, bool cached) {
  return std::shared_ptr<const PyCallbackObservable>(new PyCallbackObservable(std::move(callback), cached));
}

std::expected<std::vector<double>, ObservableError> PyCallbackObservable::expectation_batch(
    std::span<const CountsMap> maps) const {
  // The batch's lookup table; its keys point into the maps. Each entry keeps a
  // pointer to its key's value (nodes never move), so that the means, which
  // touch every entry, hash nothing.
  std::unordered_map<std::string_view, double, KeyHash, std::equal_to<>> values;
  std::vector<const double*> entry_values;
  std::vector<std::size_t> first_entry;
  std::size_t entries = 0;
  for (const auto& map : maps) entries += map.size();
  values.reserve(entries);
  entry_values.reserve(entries);
  first_entry.reserve(maps.size());
  for (const auto& map : maps) {
    first_entry.push_back(entry_values.size());
    for (const auto& entry : map) entry_values.push_back(&values.try_emplace(entry.key, 0.0).first->second);
  }

  // Bitstrings to ask the callable for, with where their values go.
  std::vector<std::pair<std::string_view, double*>> misses;
  if (cache_) {
    std::shared_lock lock(cache_mutex_);
    for (auto& [key, value] : values) {
      if (auto hit = cache_->find(key); hit != cache_->end()) {
        value = hit->second;
      } else {
        misses.emplace_back(key, &value);
      }
    }
  } else {
    misses.reserve(values.size());
    for (auto& [key, value] : values) misses.emplace_back(key, &value);
  }

  if (!misses.empty()) {
    if (zelvara_support::on_pool_worker()) zelvara_support::fault("a Python cost callable called on a pool worker");
    {
      zelvara_py::Gil gil;
      for (const auto& [key, slot] : misses) {
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref result = text ? Ref::steal(PyObject_CallOneArg(callback_.get(), text.get())) : Ref();
        if (!result) return std::unexpected(fetch_observable_error());
        const double value = PyFloat_AsDouble(result.get());
        if (value == -1.0 && PyErr_Occurred()) return std::unexpected(fetch_observable_error());
        *slot = value;
      }
    }
    // Only a batch whose calls all succeeded adds to the cache.
    if (cache_) {
      std::unique_lock lock(cache_mutex_);
      for (const auto& [key, slot] : misses) cache_->try_emplace(std::string(key), *slot);
    }
  }

  // Each map sums in its own order, so the means do not depend on how many
  // threads the pool has. A task gets whole maps worth some thousands of
  // entries: waking workers for less costs more than it saves.
  constexpr std::size_t kEntriesPerTask = 4096;
  const std::size_t grain = std::max<std::size_t>(1, maps.size() * kEntriesPerTask / std::max<std::size_t>(entries, 1));
  std::vector<double> means(maps.size(), 0.0);
  zelvara_support::parallel_for(maps.size(), grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      const double* const* value = entry_values.data() + first_entry[m];
      std::uint64_t total = 0;
      double acc = 0.0;
      for (const auto& entry : maps[m]) {
        total = zelvara_support::checked_add(total, entry.count, "total count of a counts map");
        acc += **value++ * static_cast<double>(entry.count);
      }
      means[m] = total == 0 ? 0.0 : acc / static_cast<double>(total);
    }
  });
  return means;
}

}  // namespace zelvara_evaluation
