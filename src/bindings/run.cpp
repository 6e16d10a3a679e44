/*
 * One call runs one circuit: arguments are converted and checked, a backend configuration is
 * chosen, the circuit is executed with the interpreter lock released, and the counts are shaped
 * into a RunResult. Everything that touches Python objects, from classifying the circuit to
 * building the counts, happens while the lock is held. The configuration is filled in completely
 * before execution and then shared with the backend, planner and scheduler. Failures inside the
 * execution travel back as std::expected values and become Python exceptions once the lock is held
 * again. The validators, the configuration builder and unique_id have external linkage so that
 * other entry points can use the same rules.
 */
#include "bindings/run.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "bindings/circuit.hpp"
#include "bindings/errors.hpp"
#include "bindings/module.hpp"
#include "bindings/results.hpp"
#include "infrastructure/infrastructure.hpp"
#include "infrastructure/planner.hpp"
#include "logger/log.hpp"
#include "orchestration/flow.hpp"
#include "orchestration/scheduler.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/exception.hpp"
#include "py/gil.hpp"
#include "py/types.hpp"
#include "support/entropy.hpp"
#include "support/text.hpp"

namespace zelvara_bindings {

using namespace zelvara_py;
using zelvara_infrastructure::BackendConfig;
using zelvara_infrastructure::BoundCircuit;
using zelvara_infrastructure::CountsList;
using zelvara_infrastructure::ExecutionConfig;
using zelvara_infrastructure::Infrastructure;
using zelvara_infrastructure::InfrastructureError;
using zelvara_support::fill;

namespace {

constexpr const char* kOrigin = "zelvara::bindings";

// Matching is exact and case-sensitive, so "Aer" is not accepted.
bool is_aer_backend(std::string_view backend) { return backend == "aer" || backend == "AerSimulator"; }

}  // namespace

bool is_native_backend(std::string_view backend) {
  return backend == "zelvara" || backend == "statevector" || backend == "zelvara_statevector";
}

// The values are unsigned, so zero is the one value to refuse here. When both are zero the error
// names shots, which is tested first.
void validate_shots_and_qpus(std::uint32_t shots, std::uint32_t n_qpus) {
  if (shots == 0) throw_error(PyExc_ValueError, fill("shots must be >= 1, got {}", shots));
  if (n_qpus == 0) throw_error(PyExc_ValueError, fill("n_qpus must be >= 1, got {}", n_qpus));
}

void validate_nalvo_allocation(std::string_view infrastructure, std::uint32_t nodes, std::uint32_t cores_per_qpu) {
  // Other infrastructures skip both checks, so nodes=0 together with "local" passes.
  if (infrastructure != "nalvo") return;
  if (nodes == 0) throw_error(PyExc_ValueError, fill("nodes must be >= 1 for the 'nalvo' infrastructure, got {}", nodes));
  if (cores_per_qpu == 0)
    throw_error(PyExc_ValueError,
                fill("cores_per_qpu must be >= 1 for the 'nalvo' infrastructure, got {}", cores_per_qpu));
}

// The order of the tests decides which error a caller sees: the label first, then the native
// backend with its noise model, then fusion, then the backend name. For example, "local" with
// backend "foo" and fusion=True reports the fusion error, not the unknown backend.
BackendConfig build_backend_config(std::string_view infrastructure, std::string_view backend,
                                   const std::string& sim_method, Ref noise_model, std::uint32_t nodes,
                                   std::uint32_t cores_per_qpu, std::optional<bool> fusion) {
  auto label = Infrastructure::from_str(infrastructure);
  if (!label) {
    backend_error_to_pyerr(label.error());
    throw ErrorAlreadySet{};
  }
  // Native names count only on the local infrastructure. On "nalvo" the backend name is not
  // consulted at all, and the configuration below names AerSimulator.
  if (*label == Infrastructure::Local && is_native_backend(backend)) {
    if (noise_model)
      throw_error(PyExc_ValueError,
                  "the native 'zelvara' backend is a noiseless statevector simulator and does not accept a "
                  "noise_model; use backend=\"aer\"");
    // An omitted fusion flag turns fusion on here, whereas fusion=False is kept as given.
    return BackendConfig{BackendConfig::Native{.fusion = fusion.value_or(true)}};
  }
  // Comparing the optional with true holds only for an explicit True. An absent flag and an
  // explicit False both pass, since neither asks for anything these backends cannot do.
  if (fusion == true)
    throw_error(PyExc_ValueError,
                fill("fusion=True applies only to the native backend=\"zelvara\"; backend \"{}\" on infrastructure "
                     "\"{}\" cannot fuse gates. Omit fusion, or pass fusion=False for a gate-by-gate run.",
                     backend, infrastructure));
  switch (label->kind()) {
    case Infrastructure::Local: {
      if (!is_aer_backend(backend))
        throw_error(PyExc_ValueError, fill("unknown local backend '{}'; expected \"aer\" or \"zelvara\"", backend));
      std::optional<zelvara_infrastructure::PyObjectRef> noise;
      // The optional stays empty when no model was given, so Aer's configuration tells "no noise"
      // apart from a held Python object.
      if (noise_model) noise.emplace(std::move(noise_model));
      return BackendConfig{BackendConfig::Aer{std::move(noise), "AerSimulator", sim_method}};
    }
    case Infrastructure::Nalvo:
      return BackendConfig{BackendConfig::Nalvo{nodes, cores_per_qpu, "AerSimulator", sim_method}};
    case Infrastructure::Vorq:
      // This case leaves the switch for the throw below it, which is why the function needs no
      // return after the switch.
      break;
  }
  throw_error(PyExc_ValueError,
              "the 'vorq' infrastructure is not available: this build of zelvara has no support for real QPUs");
}

// The prefix "run_2_local" gives "run_2_local_" followed by the UUID, so the readable part stays
// in front and two runs with the same arguments still get different ids.
std::string unique_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += zelvara_support::uuid_v4();
  return id;
}

namespace {

// Runs the circuit on a backend built for `config`; called without the lock.
std::expected<CountsList, InfrastructureError> execute(const zelvara_infrastructure::SharedExecutionConfig& config,
                                                       BoundCircuit circuit) {
  // A failure to create the backend has its own error type and is wrapped in InfrastructureError,
  // so the caller has one kind of error to translate.
  auto backend = Infrastructure::create_backend(*config);
  if (!backend) return std::unexpected(InfrastructureError(std::move(backend.error())));
  zelvara_infrastructure::SharedPlanner planner;
  // With one QPU the planner stays null. Zero was refused by validate_shots_and_qpus, so this
  // branch means two or more, where the shots have to be divided.
  if (config->n_qpus != 1) planner = std::make_shared<zelvara_infrastructure::ShotDistributingPlanner>();
  auto resources = zelvara_orchestration::Resources::create(std::move(*backend), std::move(planner), config);
  if (!resources) return std::unexpected(std::move(resources.error()));
  zelvara_orchestration::Scheduler scheduler(std::move(*resources));
  std::vector<BoundCircuit> circuits;
  circuits.push_back(std::move(circuit));
  // The outcome is held in a variable so that the scheduler is closed before returning, whether
  // the run gave counts or an error.
  auto result = scheduler.run(zelvara_orchestration::RunCircuitFlow(std::move(circuits), config->shots));
  scheduler.close();
  return result;
}

// PyDict_SetItem takes its own references, so the key and value Refs drop theirs at the end of
// each turn. A failed insertion throws, and the partly filled dict is released by its Ref.
Ref counts_dict(const zelvara_observable::CountsMap& counts) {
  Ref dict = check(Ref::steal(PyDict_New()));
  for (const auto& entry : counts) {
    Ref key = from_str(entry.key);
    Ref value = from_u64(entry.count);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw ErrorAlreadySet{};
  }
  return dict;
}

// One list of dicts for a single QPU; one merged dict over several.
Ref shape_counts(const CountsList& maps, std::uint32_t n_qpus) {
  // Over several QPUs the first map is the one used, and an empty list of maps gives an empty
  // dict. With a single map {"0": 5}, n_qpus=2 returns {"0": 5} and n_qpus=1 returns [{"0": 5}].
  if (n_qpus > 1) return maps.empty() ? check(Ref::steal(PyDict_New())) : counts_dict(maps.front());
  Ref list = check(Ref::steal(PyList_New(0)));
  for (const auto& map : maps) {
    Ref dict = counts_dict(map);
    if (PyList_Append(list.get(), dict.get()) < 0) throw ErrorAlreadySet{};
  }
  return list;
}

// The native type is tested first, then text, and any other object is taken to be a Qiskit circuit
// without a check of its type. Must be called with the lock held, as it inspects and borrows
// Python objects.
BoundCircuit bound_circuit(PyObject* qc) {
  if (is_instance(qc, circuit_type())) {
    CircuitBox& box = circuit_box(qc, "qc");
    SharedUse use(box);
    // Binding an empty list of values yields a separate circuit to execute and fails if parameters
    // are still free. The box is not needed once this branch returns.
    auto bound = box.circuit.assign_parameters({});
    if (!bound)
      throw_error(PyExc_ValueError, fill("circuit has unbound parameters and cannot be executed directly: {}. Bind "
                                         "values first via to_qasm2(params) or use zelvara.train",
                                         bound.error().display()));
    return BoundCircuit::native(std::move(*bound));
  }
  if (PyUnicode_Check(qc)) return BoundCircuit::qasm(to_str(qc, "qc"));
  return BoundCircuit::qiskit(Ref::borrow(qc));
}

PyObject* run_quantum_circuit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The position of a name here is its index in the bound array below, and the final 3 makes qc,
  // shots and infrastructure required. A new parameter needs the same change in the size given to
  // bind and in the signature text of the docstring.
  static const Signature sig{"run_quantum_circuit",
                             {"qc", "shots", "infrastructure", "n_qpus", "nodes", "cores_per_qpu", "sim_method",
                              "noise_model", "backend", "seed", "fusion"},
                             3};
  auto a = bind<11>(sig, args, nargs, kwnames);
  PyObject* qc = a[0];
  const std::uint32_t shots = to_u32(a[1], "shots");
  const std::string infrastructure = to_str(a[2], "infrastructure");
  const std::uint32_t n_qpus = to_u32_or(a[3], 1, "n_qpus");
  const std::uint32_t nodes = to_u32_or(a[4], 1, "nodes");
  const std::uint32_t cores_per_qpu = to_u32_or(a[5], 2, "cores_per_qpu");
  const std::string sim_method = to_str_or(a[6], "automatic", "sim_method");
  // A null Ref stands for no noise model, which is the form build_backend_config tests for.
  Ref noise_model = is_absent(a[7]) ? Ref() : Ref::borrow(a[7]);
  const std::string backend = to_str_or(a[8], "aer", "backend");
  const std::optional<std::uint64_t> explicit_seed = to_optional_u64(a[9], "seed");
  const std::optional<bool> fusion = to_optional_bool(a[10], "fusion");

  // The clock starts after argument conversion, so the logged duration covers validation and
  // configuration as well as the execution.
  const auto start = std::chrono::steady_clock::now();
  validate_shots_and_qpus(shots, n_qpus);
  validate_nalvo_allocation(infrastructure, nodes, cores_per_qpu);
  BoundCircuit circuit = bound_circuit(qc);
  // The kind is recorded now because both refusals below depend on it and the circuit is moved
  // away later.
  const bool qiskit = circuit.is<BoundCircuit::Qiskit>();
  if (is_native_backend(backend) && qiskit)
    throw_error(PyExc_ValueError,
                "the native 'zelvara' backend cannot execute a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
                "OpenQASM 2.0 string, or use backend=\"aer\"");
  // The circuit and seed refusals for "vorq" come ahead of build_backend_config, which rejects
  // that label anyway, so a caller with several problems sees the more specific message first.
  const bool vorq = infrastructure == "vorq";
  if (vorq && qiskit)
    throw_error(PyExc_ValueError,
                "the 'vorq' infrastructure cannot serialise a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
                "OpenQASM 2.0 string");
  std::optional<std::uint64_t> seed;
  if (vorq) {
    if (explicit_seed)
      throw_error(PyExc_ValueError, "seed is not supported for the 'vorq' infrastructure (real quantum hardware)");
  } else {
    // A drawn seed is stored just like an explicit one and goes into the configuration, the log
    // and the result. The caller can therefore read it back and pass it in to repeat the run. An
    // explicit 0 counts as given.
    seed = explicit_seed ? *explicit_seed : zelvara_infrastructure::random_seed();
  }
  const std::string id = unique_id(fill("run_{}_{}", n_qpus, infrastructure));
  BackendConfig backend_config =
      build_backend_config(infrastructure, backend, sim_method, std::move(noise_model), nodes, cores_per_qpu, fusion);

  auto config = std::make_shared<ExecutionConfig>();
  config->seed = seed;
  config->id = id;
  config->infrastructure = infrastructure;
  config->backend = std::move(backend_config);
  config->shots = shots;
  config->n_qpus = n_qpus;
  config->transpile_option = true;
  const zelvara_infrastructure::SharedExecutionConfig shared_config = std::move(config);

  ZELVARA_LOG_INFO(kOrigin, "run {} starting: infrastructure={}, backend={}, n_qpus={}, shots={}, seed={}", id,
                   infrastructure, backend, n_qpus, shots,
                   zelvara_support::format_optional(seed, zelvara_support::format_uint));

  // Declared outside the block so that the outcome survives the scope that releases the lock. It
  // is empty until execute returns.
  std::optional<std::expected<CountsList, InfrastructureError>> result;
  {
    // The lock is released only for this block. Its end takes the lock back, which the error
    // translation and the building of the counts below depend on.
    NoGil released;
    result = execute(shared_config, std::move(circuit));
  }
  // One dereference reaches the expected value inside the optional, so this tests whether the run
  // failed and not whether it took place.
  if (!*result) {
    infrastructure_error_to_pyerr(result->error());
    throw ErrorAlreadySet{};
  }
  ZELVARA_LOG_INFO(kOrigin, "run {} completed: duration={}", id,
                   zelvara_support::format_duration(std::chrono::steady_clock::now() - start));

  // The counts are shaped by the same n_qpus that chose the planner, so a distributed run and the
  // dict form always go together.
  return new_run_result(RunResultData{
                            .counts = shape_counts(**result, n_qpus),
                            .id = id,
                            .seed = seed,
                            .backend = backend,
                            .infrastructure = infrastructure,
                        })
      .release();
}

// CPython takes the text before the "--" line as the function's signature for inspect and help, so
// its defaults must be kept in step with those in run_quantum_circuit. The definition is static
// because the function object keeps a pointer to it.
PyMethodDef run_quantum_circuit_def = {
    "run_quantum_circuit",
    fast<run_quantum_circuit>(),
    METH_FASTCALL | METH_KEYWORDS,
    "run_quantum_circuit(qc, shots, infrastructure, n_qpus=1, nodes=1, cores_per_qpu=2, "
    "sim_method=\"automatic\", noise_model=None, backend=\"aer\", seed=None, fusion=None)\n--\n\n"
    "Runs one circuit and returns its measurement counts in a RunResult.\n\n"
    "qc: a Qiskit QuantumCircuit, a zelvara.Circuit with no free parameters, or OpenQASM 2.0 text.\n"
    "infrastructure: \"local\", \"nalvo\" (emulated QPUs on a cluster allocation of nodes, with cores_per_qpu "
    "cores each) or \"vorq\" (not available in this build).\n"
    "backend: for \"local\", \"aer\" (Qiskit Aer, with sim_method and an optional noise_model) or the native "
    "simulator \"zelvara\" (also \"statevector\"), which runs native circuits and OpenQASM text only.\n"
    "n_qpus: above 1, the shots are split over that many replicas and the counts merged into one dict.\n"
    "seed: an explicit seed reproduces the counts; without one a fresh seed is drawn and reported in the "
    "result.\n"
    "fusion: gate fusion of the native simulator (on by default there); fusion=True is refused by backends that "
    "cannot fuse.\n\n"
    "The run itself releases the interpreter lock; Ctrl+C between waves of circuits stops it."};

}  // namespace

void add_run_quantum_circuit(PyObject* module) { add_function(module, &run_quantum_circuit_def); }

}  // namespace zelvara_bindings
