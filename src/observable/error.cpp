/*
 * Renders an ObservableError as text, with display for the user-facing wording and debug for a
 * structural form that names the alternative. Both visit the stored variant with one lambda per
 * alternative, so a new alternative must be handled in both before the code compiles. External
 * forwards to the carried error's matching method and relies on its pointer being non-null.
 */
#include "observable/error.hpp"

#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_observable {

using zelvara_support::fill;
using zelvara_support::overloaded;
using zelvara_support::quote;
namespace oe = observable_error;

std::string ObservableError::display() const {
  return std::visit(
      overloaded{
          [](const oe::BitWidthMismatch& e) {
            return fill("measurement bitstring of length {} is too short for an observable over {} variables",
                        e.key_len, e.num_vars);
          },
          [](const oe::InvalidBitstring& e) {
            return fill("measurement bitstring contains a non-binary character: {}", quote(e.key));
          },
          [](const oe::Invalid& e) { return fill("invalid observable: {}", e.message); },
          [](const oe::External& e) { return e.error->display(); },
      },
      value());
}

std::string ObservableError::debug() const {
  return std::visit(
      overloaded{
          [](const oe::BitWidthMismatch& e) {
            // The lone braces are output and only each {} takes an argument.
            return fill("BitWidthMismatch { num_vars: {}, key_len: {} }", e.num_vars, e.key_len);
          },
          [](const oe::InvalidBitstring& e) { return fill("InvalidBitstring({})", quote(e.key)); },
          [](const oe::Invalid& e) { return fill("Invalid({})", quote(e.message)); },
          [](const oe::External& e) { return fill("External({})", e.error->debug()); },
      },
      value());
}

}  // namespace zelvara_observable
