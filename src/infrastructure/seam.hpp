// What the local and nalvo backends share at the boundary to the companion
// package zelvara_python. Every function here needs the interpreter lock held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infrastructure/backend.hpp"
#include "infrastructure/bound_circuit.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/transpiler.hpp"
#include "py/ref.hpp"

namespace zelvara_infrastructure::seam {

inline constexpr const char* kPackage = "zelvara_python";

// Builds keyword arguments in insertion order; the first failed insertion is
// kept and reported by finish().
class Keywords {
 public:
  Keywords();
  Keywords& add(const char* name, zelvara_py::Ref value);
  Keywords& add_str(const char* name, const std::string& value);
  Keywords& add_u64(const char* name, std::uint64_t value);
  // Ends the building with `error`, unless an insertion failed first.
  void fail(BackendError error);
  // The dict, or Conversion carrying the text form of the first failure.
  std::expected<zelvara_py::Ref, BackendError> finish();

 private:
  zelvara_py::Ref dict_;
  std::optional<BackendError> error_;
};

// Gives each call of a run's backend its own seed: the run's seed plus the number
// of circuits the backend sent before the call, wrapping. Copies of one circuit in
// two calls (the replica groups of a split run) then never share a stream, and a
// seed still reproduces the run. Within a call the package seeds the circuits from
// the call's seed: nalvo circuit p with seed + p (so circuit k of a run draws from
// seed + k, as on the native backend), local Aer by its own per-experiment rule.
class CallSeeds {
 public:
  // The seed of a call of `circuits` circuits; none when the run has none.
  std::optional<std::uint64_t> next(const std::optional<std::uint64_t>& run_seed, std::size_t circuits);

 private:
  std::atomic<std::uint64_t> sent_{0};
};

// Conversion carrying `prefix` and the text form of the set exception; Seam
// carrying it when it is an interrupt or exit request, so that it reaches the
// caller as itself.
BackendError conversion_failure(std::string_view prefix = {});

// A new list of the circuits as sent: Qiskit objects as themselves, OpenQASM
// text as str, native circuits as their OpenQASM 2.0 text.
std::expected<zelvara_py::Ref, BackendError> circuit_list(std::span<const BoundCircuit> circuits,
                                                          const Transpiler& transpiler, const bool& option);

// The imported package; Seam carrying the import's exception otherwise.
std::expected<zelvara_py::Ref, BackendError> import_package();

// Calls `function` of the package with the one positional `argument` and the
// keywords; Seam carrying the exception when it raises.
std::expected<zelvara_py::Ref, BackendError> call(PyObject* package, const char* function, PyObject* argument,
                                                  PyObject* keywords);

// run_qcs's answer as one map per item: a sequence, not a str, of dicts from str
// to integers in [0, 2^64 - 1]. Conversion with the contract text otherwise.
// Keys that are equal texts in distinct str subclass objects have their counts
// added; a sum past 2^64 - 1 is the invalid result it would be in one map.
std::expected<CountsList, BackendError> counts_from_result(PyObject* result, std::uint32_t shots);

// The text form of the exception a Seam error carries.
std::string seam_text(const BackendError& error);

// What sets one backend's run_qcs call apart: its positional argument, made once
// the package is imported (the local backend connects for it), and its keywords
// around `qcs`, inserted in order.
struct RunQcsCall {
  std::function<std::expected<zelvara_py::Ref, BackendError>(PyObject* package)> target;
  std::function<void(Keywords& keywords, zelvara_py::Ref qcs)> keywords;
  // Log origin, and the name of what failed when run_qcs raises ("{what} failed: {}").
  const char* origin;
  const char* what;
};

// A run_circuits of the companion backends: takes the interpreter lock for the
// whole call, then builds the circuit list, imports the package, makes the target
// and the keywords, calls run_qcs and reads its answer; the first failure ends it.
std::expected<CountsList, BackendError> run_qcs(std::span<const BoundCircuit> circuits, const Transpiler& transpiler,
                                                const ExecutionConfig& config, const RunQcsCall& call);

}  // namespace zelvara_infrastructure::seam
