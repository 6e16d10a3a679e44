#include "evaluation/py_callback_observable.hpp"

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
  for (unsigned char c : key) h = mix(h ^ c);
  return static_cast<std::size_t>(h);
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
  // The batch's lookup table; its keys point into the maps.
  std::unordered_map<std::string_view, double, KeyHash, std::equal_to<>> values;
  for (const auto& map : maps) {
    for (const auto& entry : map) values.try_emplace(entry.key, 0.0);
  }

  std::vector<std::string_view> misses;
  if (cache_) {
    std::shared_lock lock(cache_mutex_);
    for (auto& [key, value] : values) {
      if (auto hit = cache_->find(key); hit != cache_->end()) {
        value = hit->second;
      } else {
        misses.push_back(key);
      }
    }
  } else {
    misses.reserve(values.size());
    for (const auto& [key, value] : values) misses.push_back(key);
  }

  if (!misses.empty()) {
    if (zelvara_support::on_pool_worker()) zelvara_support::fault("a Python cost callable called on a pool worker");
    std::vector<double> computed;
    computed.reserve(misses.size());
    {
      zelvara_py::Gil gil;
      for (std::string_view key : misses) {
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref result = text ? Ref::steal(PyObject_CallOneArg(callback_.get(), text.get())) : Ref();
        if (!result) return std::unexpected(fetch_observable_error());
        const double value = PyFloat_AsDouble(result.get());
        if (value == -1.0 && PyErr_Occurred()) return std::unexpected(fetch_observable_error());
        computed.push_back(value);
      }
    }
    for (std::size_t i = 0; i < misses.size(); ++i) values.find(misses[i])->second = computed[i];
    if (cache_) {
      std::unique_lock lock(cache_mutex_);
      for (std::size_t i = 0; i < misses.size(); ++i) cache_->try_emplace(std::string(misses[i]), computed[i]);
    }
  }

  return zelvara_observable::evaluate_per_map(maps, [&](const CountsMap& map) -> std::expected<double, ObservableError> {
    std::uint64_t total = 0;
    double acc = 0.0;
    for (const auto& entry : map) {
      total = zelvara_support::checked_add(total, entry.count, "total count of a counts map");
      acc += values.find(entry.key)->second * static_cast<double>(entry.count);
    }
    return total == 0 ? 0.0 : acc / static_cast<double>(total);
  });
}

}  // namespace zelvara_evaluation
