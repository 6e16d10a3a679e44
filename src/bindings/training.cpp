/*
 * Turns the Python arguments of a training into native settings, prepares the run, and turns its
 * outcome into a Python result or exception. Arguments are converted first, then checked together
 * with the seed choice, then packed into a request. From that request the configuration, backend,
 * observable, method and resources are built in turn. Failures travel as C++ exceptions, and where
 * a helper has already set the Python error, ErrorAlreadySet is thrown to carry it out. Everything
 * here handles Python objects, so it must run with the interpreter lock held.
 */
#include "bindings/training.hpp"

#include <cstdio>
#include <memory>

#include "bindings/errors.hpp"
#include "bindings/exceptions.hpp"
#include "bindings/observables.hpp"
#include "bindings/optimizers.hpp"
#include "bindings/results.hpp"
#include "bindings/run.hpp"
#include "evaluation/error.hpp"
#include "evaluation/py_callback_observable.hpp"
#include "evaluation/variance_oracle.hpp"
#include "infrastructure/infrastructure.hpp"
#include "infrastructure/seam.hpp"
#include "logger/log.hpp"
#include "py/args.hpp"
#include "py/exception.hpp"
#include "py/types.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_infrastructure::PyObjectRef;
using zelvara_orchestration::Method;
using zelvara_orchestration::OracleErrorSlot;
using zelvara_support::fill;

namespace {

constexpr const char* kOrigin = "zelvara::bindings";
constexpr Py_ssize_t kMaxIdLength = 64;

// Spelled out as ASCII ranges, so the answer does not depend on the locale and letters such as é
// are refused.
bool valid_id_char(Py_UCS4 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Each branch puts the high bits in the lead byte and six bits in each following byte. For example
// U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates would encode to invalid UTF-8;
// append_escaped keeps them out because Python counts them as unprintable.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character inside `quote` quotes: the quote and the backslash escaped,
// the usual short escapes, other unprintable characters as \u{hex}.
void append_escaped(std::string& out, Py_UCS4 c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the surrounding kind of quote is escaped, so an apostrophe inside double quotes stays as
  // it is.
  if (c == static_cast<Py_UCS4>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !Py_UNICODE_ISPRINTABLE(c))) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  } else {
    append_utf8(out, c);
  }
}

// `text` must be a str, since the PyUnicode macros do not check the type at run time.
std::string quoted(PyObject* text, char quote) {
  std::string out(1, quote);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) append_escaped(out, PyUnicode_READ_CHAR(text, i), quote);
  out += quote;
  return out;
}

std::string quoted_char(Py_UCS4 c) {
  std::string out(1, '\'');
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace

// The characters are checked before the length, so a 70-character id containing a space is
// reported for the space. The argument must already be known to be a str.
void validate_id(PyObject* prefix) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
  if (n == 0) throw_error(PyExc_ValueError, "id must not be empty");
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(prefix, i);
    if (!valid_id_char(c))
      throw_error(PyExc_ValueError, fill("id contains invalid character {}; only ASCII letters, digits, '.', '_' and "
                                         "'-' are allowed (got {})",
                                         quoted_char(c), quoted(prefix, '"')));
  }
  // Reached only when every character is ASCII, so the count of characters is also the count of
  // bytes.
  if (n > kMaxIdLength)
    throw_error(PyExc_ValueError,
                fill("id must be at most {} characters, got {} ({})", static_cast<std::uint64_t>(kMaxIdLength),
                     static_cast<std::uint64_t>(n), quoted(prefix, '"')));
}

std::optional<std::uint64_t> method_seed(PyObject* method) {
  if (is_instance(method, de_type())) return payload<DeSettings>(method).seed;
  if (is_instance(method, pso_type())) return payload<PsoSettings>(method).seed;
  if (is_instance(method, qng_type())) return payload<QngSettings>(method).seed;
  return std::nullopt;
}

// Both tests ask whether a seed is present, not whether it is nonzero, so an explicit seed of 0 is
// kept. A `method` of the wrong type gets a random seed here and its TypeError only in
// method_from_pyclass.
std::uint64_t choose_training_seed(std::optional<std::uint64_t> explicit_seed, PyObject* method) {
  if (explicit_seed) return *explicit_seed;
  if (const auto pinned = method_seed(method)) return *pinned;
  return zelvara_infrastructure::random_seed();
}

zelvara_observable::SharedCostObservable extract_cost_observable(PyObject* expectation_function) {
  if (auto native = native_observable(expectation_function)) return native;
  // Tried before the plain callable test, so that a cached cost reaches the observable with the
  // flag set to true.
  if (PyObject* callable = cached_cost_callable(expectation_function))
    return zelvara_evaluation::PyCallbackObservable::create(PyObjectRef(Ref::borrow(callable)), true);
  if (PyCallable_Check(expectation_function))
    return zelvara_evaluation::PyCallbackObservable::create(PyObjectRef(Ref::borrow(expectation_function)), false);
  throw_error(PyExc_TypeError,
              "expectation_function must be a callable (bitstring -> float), a zelvara.CachedCost(callable), or a "
              "zelvara.Qubo / zelvara.Ising observable");
}

Method method_from_pyclass(PyObject* method, const OracleErrorSlot& slot, const std::string& run_id) {
  namespace m = zelvara_orchestration::method;
  if (is_instance(method, de_type())) return m::DE(payload<DeSettings>(method));
  if (is_instance(method, pso_type())) return m::PSO(payload<PsoSettings>(method));
  if (is_instance(method, qng_type())) {
    const QngSettings& settings = payload<QngSettings>(method);
    // The oracle receives its own reference to the variance function, separate from the one in the
    // settings, along with the run id and error slot of this training.
    return m::QNG{settings, std::make_unique<zelvara_evaluation::PyVarianceOracle>(
                                run_id, PyObjectRef(settings.variance_function.clone()), slot)};
  }
  throw_error(PyExc_TypeError, "method must be an instance of zelvara.DE, zelvara.PSO, or zelvara.QNG");
}

Ref plain_qiskit_circuit(PyObject* circuit) {
  Ref package = check(Ref::steal(PyImport_ImportModule(zelvara_infrastructure::seam::kPackage)));
  Ref plain = check(Ref::steal(PyObject_GetAttrString(package.get(), "plain_circuit")));
  return check(Ref::steal(PyObject_CallOneArg(plain.get(), circuit)));
}

// `a` must hold 13 entries, read at indexes 0 to 12. When several arguments are bad, the one
// converted first decides the error.
TrainingArgs convert_training_args(PyObject* const* a) {
  TrainingArgs args;
  args.method = a[0];
  args.shots = to_u32(a[1], "shots");
  args.n_qpus = to_u32(a[2], "n_qpus");
  args.dimensions = to_u32(a[3], "dimensions");
  args.expectation_function = a[4];
  args.infrastructure = to_str(a[5], "infrastructure");
  args.nodes = to_u32(a[6], "nodes");
  args.cores_per_qpu = to_u32(a[7], "cores_per_qpu");
  args.id_prefix = to_str(a[8], "id");
  // Kept as an object beside the converted string because validate_id reads characters from the
  // Python str. The to_str call above comes first, so a bad type fails before that.
  args.id = a[8];
  args.sim_method = to_str_or(a[9], "automatic", "sim_method");
  // Without a noise model the Ref stays empty.
  if (!is_absent(a[10])) args.noise_model = Ref::borrow(a[10]);
  args.backend = to_str_or(a[11], "aer", "backend");
  args.seed = to_optional_u64(a[12], "seed");
  return args;
}

// The order decides which error a caller sees when several apply. The seed comes last, so a random
// one is drawn only for arguments that passed.
std::uint64_t check_training_args(const TrainingArgs& args) {
  validate_shots_and_qpus(args.shots, args.n_qpus);
  validate_nalvo_allocation(args.infrastructure, args.nodes, args.cores_per_qpu);
  validate_id(args.id);
  return choose_training_seed(args.seed, args.method);
}

// `args` is not const because its noise model is moved into the backend configuration; call this
// once per conversion. The strings are copied, while `method` and `expectation_function` remain
// borrowed, so the request must not outlive the call's arguments.
TrainingRequest training_request(TrainingArgs& args, std::uint64_t seed, std::optional<bool> fusion,
                                 std::chrono::steady_clock::time_point start) {
  return TrainingRequest{
      .infrastructure = args.infrastructure,
      .backend = args.backend,
      .id_prefix = args.id_prefix,
      .shots = args.shots,
      .n_qpus = args.n_qpus,
      .dimensions = args.dimensions,
      .seed = seed,
      .backend_config = build_backend_config(args.infrastructure, args.backend, args.sim_method,
                                             std::move(args.noise_model), args.nodes, args.cores_per_qpu, fusion),
      .method = args.method,
      .expectation_function = args.expectation_function,
      .start = start,
  };
}

PreparedTraining prepare_training(const TrainingRequest& request) {
  // Made once and then shared by the configuration, the log records and the variance oracle, so
  // that they all name the same run.
  std::string id = unique_id(request.id_prefix);
  auto config = std::make_shared<zelvara_infrastructure::ExecutionConfig>();
  config->seed = request.seed;
  config->id = id;
  config->infrastructure = request.infrastructure;
  config->backend = request.backend_config;
  config->shots = request.shots;
  config->n_qpus = request.n_qpus;
  config->transpile_option = true;
  const zelvara_infrastructure::SharedExecutionConfig shared_config = std::move(config);

  // Logged before the backend is created, so a run that fails during setup still leaves a start
  // record.
  ZELVARA_LOG_INFO(kOrigin, "training run {} starting: infrastructure={}, backend={}, n_qpus={}, shots={}, seed={}",
                   id, request.infrastructure, request.backend, request.n_qpus, request.shots, request.seed);

  auto backend = zelvara_infrastructure::Infrastructure::create_backend(*shared_config);
  if (!backend) {
    // The helper sets the Python error; the exception then only unwinds, so the error must not be
    // replaced on the way.
    backend_error_to_pyerr(backend.error());
    throw ErrorAlreadySet{};
  }
  // Must exist before the method, because a QNG oracle is built with it. The same slot is later
  // given to the training flow by run_training.
  OracleErrorSlot slot;
  zelvara_observable::SharedCostObservable observable = extract_cost_observable(request.expectation_function);
  Method method = method_from_pyclass(request.method, slot, id);
  auto resources = zelvara_orchestration::Resources::create(std::move(*backend), nullptr, shared_config);
  if (!resources) {
    infrastructure_error_to_pyerr(resources.error());
    throw ErrorAlreadySet{};
  }
  // The slot is moved only now, after method_from_pyclass has used it.
  return PreparedTraining{shared_config, std::move(slot), std::move(observable), std::move(method),
                          std::move(*resources)};
}

// Needs the interpreter lock again, which run_training has regained by leaving its NoGil block.
PyObject* finish_optimization(zelvara_orchestration::TrainOutcome outcome, std::uint64_t seed, std::string id,
                              std::chrono::steady_clock::time_point start) {
  namespace oe = zelvara_orchestration::oracle_error;
  if (outcome) {
    // Reads `id` before it is moved into the result below.
    ZELVARA_LOG_INFO(kOrigin, "training run {} completed: iterations_run={}, converged={}, duration={}", id,
                     static_cast<std::uint64_t>(outcome->iterations_run), outcome->converged ? "true" : "false",
                     zelvara_support::format_duration(std::chrono::steady_clock::now() - start));
    // release() gives up the Ref's ownership, so the caller receives the reference and must drop
    // it.
    return new_train_result(TrainResultData{
                                .best_params = std::move(outcome->best_params),
                                .best_fitness = outcome->best_fitness,
                                .iterations_run = outcome->iterations_run,
                                .converged = outcome->converged,
                                .fitness_history = std::move(outcome->fitness_history),
                                .seed = seed,
                                .id = std::move(id),
                            })
        .release();
  }
  // A configuration the optimizer refuses is the caller's mistake, hence ValueError, unlike a
  // failure during evaluation.
  if (const auto* rejected = std::get_if<oe::Optimizer>(&outcome.error().value())) {
    const std::string text = rejected->error.display();
    ZELVARA_LOG_ERROR(kOrigin, "run {}: optimizer rejected the configuration: {}", id, text);
    throw_error(PyExc_ValueError, text);
  }
  // Refers to an error held through `outcome`, a by-value parameter, so it stays valid until this
  // function exits.
  const auto& recorded = *std::get<oe::Oracle>(outcome.error().value()).error;
  using RecordedEvaluation = zelvara_orchestration::RecordedErrorOf<zelvara_evaluation::EvaluationError>;
  // The recorded error is seen through its base type. The cast recovers an EvaluationError so that
  // it can be translated in detail; other recorded errors fall through to the general evaluation
  // exception with their display text.
  if (const auto* evaluation = dynamic_cast<const RecordedEvaluation*>(&recorded)) {
    evaluation_error_to_pyerr(evaluation->error());
    throw ErrorAlreadySet{};
  }
  throw_error(evaluation_error(), recorded.display());
}

}  // namespace zelvara_bindings
