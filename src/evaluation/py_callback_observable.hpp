// A cost observable over a Python callable from bitstring to float, optionally
// memoised for one training.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infrastructure/py_object.hpp"
#include "observable/cost_observable.hpp"

namespace zelvara_evaluation {

// Calls the callable once per distinct bitstring of a batch (with the cache,
// once per distinct bitstring ever seen), on the calling thread under one
// taking of the interpreter lock; the count-weighted means then run on the pool
// without Python. A raised exception fails the batch with
// ObservableError::External carrying it, and nothing of that batch is cached.
class PyCallbackObservable final : public zelvara_observable::CostObservable {
 public:
  static std::shared_ptr<const PyCallbackObservable> create(zelvara_infrastructure::PyObjectRef callback,
                                                            bool cached);

  std::expected<std::vector<double>, zelvara_observable::ObservableError> expectation_batch(
      std::span<const zelvara_observable::CountsMap> maps) const override;

 private:
  // Keys hash with a per-process random key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
  };
  using Cache = std::unordered_map<std::string, double, KeyHash, std::equal_to<>>;

  PyCallbackObservable(zelvara_infrastructure::PyObjectRef callback, bool cached);

  zelvara_infrastructure::PyObjectRef callback_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::optional<Cache> cache_;
};

}  // namespace zelvara_evaluation
