// The shape every component's error type shares: a tagged union of alternatives,
// each a plain struct with the documented fields, built implicitly from any of them.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zelvara_support {

template <typename... Alts>
class TaggedError {
 public:
  using Variant = std::variant<Alts...>;

  template <typename Alt>
    requires(std::is_same_v<std::decay_t<Alt>, Alts> || ...)
  TaggedError(Alt alt) : value_(std::move(alt)) {}  // NOLINT: implicit from each alternative

  const Variant& value() const { return value_; }
  template <typename Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  template <typename Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }

 private:
  Variant value_;
};

}  // namespace zelvara_support
