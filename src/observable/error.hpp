// Errors of the cost observables.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "support/tagged_error.hpp"

namespace zelvara_observable {

// An error of another component carried through an observable unchanged (a Python
// exception raised by a cost callable, for example). Callers that know the concrete
// type recover it with dynamic_cast, so its identity survives the trip.
class ExternalError {
 public:
  virtual ~ExternalError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

namespace observable_error {
struct BitWidthMismatch { std::size_t num_vars, key_len; };
struct InvalidBitstring { std::string key; };
struct Invalid { std::string message; };
// Never null. Shared rather than unique so that errors stay copyable; the carried
// error is immutable.
struct External { std::shared_ptr<const ExternalError> error; };
}  // namespace observable_error

class ObservableError
    : public zelvara_support::TaggedError<
          observable_error::BitWidthMismatch,
          observable_error::InvalidBitstring,
          observable_error::Invalid,
          observable_error::External> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text; for External the carried error's own text.
  std::string display() const;
  // "BitWidthMismatch { num_vars: 2, key_len: 1 }", for internal fault messages.
  std::string debug() const;
};

// The failure of a constructor, for `return invalid_observable(...)`.
inline std::unexpected<ObservableError> invalid_observable(std::string message) {
  return std::unexpected(ObservableError(observable_error::Invalid{std::move(message)}));
}

}  // namespace zelvara_observable
