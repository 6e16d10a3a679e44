/*
 * Raises QPUs through the companion package, runs circuits on them and gives them up again. create
 * obtains the family object and moves it into a release function, which the backend holds until
 * close calls it. run_circuits never touches that object: it names the family by the
 * configuration's id, so this must be the id passed to create. An atomic flag shared by explicit
 * close calls and the destructor lets one of them do the release.
 */
#include "infrastructure/nalvo.hpp"

#include <optional>
#include <utility>

#include "infrastructure/cleanup.hpp"
#include "infrastructure/infrastructure.hpp"
#include "infrastructure/seam.hpp"
#include "logger/log.hpp"
#include "py/exception.hpp"
#include "py/gil.hpp"

namespace zelvara_infrastructure {

using zelvara_py::Ref;

namespace {

constexpr const char* kOrigin = "zelvara_infrastructure::nalvo";
// The allocation's time limit, hours:minutes:seconds.
constexpr const char* kTimeLimit = "10:00:00";

// Builds the Python string passed as the positional argument when connecting, disconnecting and
// running. Needs the interpreter lock.
std::expected<Ref, BackendError> nalvo_label() {
  Ref label = Ref::steal(PyUnicode_FromString("nalvo"));
  if (!label) return std::unexpected(seam::conversion_failure());
  return label;
}

// Needs the lock, which disconnect takes. A failure in an earlier step returns at once, so the
// package is asked to disconnect only when the module, the keywords and the label are all at hand.
std::expected<void, BackendError> call_disconnect(const Ref& family) {
  auto package = seam::import_package();
  if (!package) return std::unexpected(std::move(package.error()));
  seam::Keywords keywords;
  // The keywords get a reference of their own, since family stays with the release function.
  keywords.add("family", family.clone());
  auto dict = keywords.finish();
  if (!dict) return std::unexpected(std::move(dict.error()));
  auto label = nalvo_label();
  if (!label) return std::unexpected(std::move(label.error()));
  auto result = seam::call(package->get(), "disconnect_from_infrastructure", label->get(), dict->get());
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Disconnects the family; called with the lock released or held. A backend
// dropped while an error is set (a training that could not start) is released
// all the same, and the error is set again afterwards.
std::expected<void, BackendError> disconnect(const Ref& family) {
  // The lock comes first because the error indicator checked below belongs to the Python thread
  // state.
  zelvara_py::Gil gil;
  std::optional<zelvara_py::PyException> pending;
  // Python code must not be called with an error set: it could take the old error for its own or
  // overwrite it.
  if (PyErr_Occurred()) pending = zelvara_py::PyException::fetch();
  auto released = call_disconnect(family);
  if (pending) pending->restore();
  return released;
}

// The interrupt or exit request that cut into a release, if that is what it raised.
const SharedPyException* interrupt_of(const BackendError& error) {
  // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so a failed
  // match against Exception singles them out; a RuntimeError matches and gives null. The returned
  // pointer refers into error and is valid only as long as error is.
  const auto* seam = error.get_if<backend_error::Seam>();
  if (!seam || seam->exception->matches(PyExc_Exception)) return nullptr;
  return &seam->exception;
}

}  // namespace

std::expected<std::shared_ptr<NalvoBackend>, BackendError> NalvoBackend::create(
    std::uint32_t n_qpus, std::uint32_t nodes, const std::string& id, std::uint32_t cores_per_qpu,
    std::string backend, std::string sim_method) {
  ZELVARA_LOG_INFO(kOrigin, "Raising QPUs in NALVO: n_qpus={}, nodes={}, id={}, cores_per_qpu={}", n_qpus, nodes, id,
                   cores_per_qpu);
  // Declared outside the locked block so that the reference outlives it.
  Ref family;
  {
    zelvara_py::Gil gil;
    seam::Keywords keywords;
    keywords.add_u64("n", n_qpus)
        .add_str("t", kTimeLimit)
        .add_u64("n_nodes", nodes)
        .add_str("family_name", id)
        .add_u64("cores_per_qpu", cores_per_qpu);
    auto dict = keywords.finish();
    if (!dict) return std::unexpected(std::move(dict.error()));
    auto package = seam::import_package();
    if (!package) return std::unexpected(std::move(package.error()));
    auto label = nalvo_label();
    if (!label) return std::unexpected(std::move(label.error()));
    auto raised = seam::call(package->get(), "connect_to_infrastructure", label->get(), dict->get());
    if (!raised) {
      ZELVARA_LOG_ERROR(kOrigin, "NALVO QPU allocation failed: {}", seam::seam_text(raised.error()));
      return std::unexpected(std::move(raised.error()));
    }
    family = std::move(*raised);
  }
  ZELVARA_LOG_INFO(kOrigin, "QPUs raised successfully");
  // The family moves into the closure, which keeps it alive until the release function is
  // destroyed.
  Release release = [family = std::move(family)]() { return disconnect(family); };
  return std::make_shared<NalvoBackend>(std::move(backend), std::move(sim_method), std::move(release), n_qpus);
}

NalvoBackend::NalvoBackend(std::string backend, std::string sim_method, Release release, std::uint32_t n_qpus,
                           std::unique_ptr<Transpiler> transpiler)
    : backend_(std::move(backend)),
      sim_method_(std::move(sim_method)),
      transpiler_(std::move(transpiler)),
      release_(std::move(release)),
      n_qpus_(n_qpus) {}

NalvoBackend::~NalvoBackend() { close(); }

std::expected<CountsList, BackendError> NalvoBackend::run_circuits(std::span<const BoundCircuit> circuits,
                                                                   const ExecutionConfig& config) {
  const auto add_keywords = [&](seam::Keywords& keywords, Ref qcs) {
    keywords.add_str("family_id", config.id)
        .add_str("backend", backend_)
        .add("qcs", std::move(qcs))
        .add_u64("shots", config.shots)
        .add_str("sim_method", sim_method_);
    if (auto seed = seeds_.next(config.seed, circuits.size())) keywords.add_u64("seed", *seed);
  };
  // No connection is opened here, unlike in the local backend: the QPUs are already up, so the
  // platform label alone serves as the positional argument and the package parameter is ignored.
  return seam::run_qcs(circuits, *transpiler_, config,
                       {[](PyObject*) { return nalvo_label(); }, add_keywords, kOrigin, "NALVO circuit execution"});
}

void NalvoBackend::close() {
  // exchange returns the previous value, so of two simultaneous callers exactly one sees false and
  // goes on. The other returns at once, perhaps before the release has finished. The flag is set
  // before the release is tried, so a failed release is not tried again.
  if (closed_.exchange(true, std::memory_order_seq_cst)) return;
  ZELVARA_LOG_INFO(kOrigin, "Dropping QPUs");
  // No Python call may be made once the interpreter finalizes (a daemon thread's
  // run ending at exit): the release cannot happen and counts as failed.
  if (zelvara_py::interpreter_finalizing()) {
    ZELVARA_LOG_ERROR(kOrigin, "NALVO QPU release failed: {}",
                      "the Python interpreter is finalizing, so zelvara_python cannot be called");
    count_cleanup_failure();
    return;
  }
  // A backend built with an empty release function has nothing to give back, which counts as
  // success.
  auto released = release_ ? release_() : std::expected<void, BackendError>();
  if (!released) {
    // The package finishes a release that Ctrl+C cuts into, then or at exit, and
    // raises the interrupt once it is done: no failed release, and the
    // interrupt is the caller's.
    {
      // disconnect has given up its own hold on the lock by now, so it is taken again to inspect
      // and clone the exception.
      zelvara_py::Gil gil;
      if (const SharedPyException* interrupt = interrupt_of(released.error())) {
        // close has no result that could carry the interrupt, so a clone goes to raise_later; the
        // original dies with the local released.
        zelvara_py::raise_later((*interrupt)->clone());
        return;
      }
    }
    ZELVARA_LOG_ERROR(kOrigin, "NALVO QPU release failed: {}", released.error().display());
    count_cleanup_failure();
    return;
  }
  ZELVARA_LOG_INFO(kOrigin, "QPUs dropped successfully");
}

std::expected<SharedBackend, BackendError> make_nalvo_backend(const ExecutionConfig& config,
                                                              const BackendConfig::Nalvo& nalvo) {
  // Only the QPU count and the id come from the run's general settings; shots and seed are passed
  // with each run instead.
  auto backend = NalvoBackend::create(config.n_qpus, nalvo.nodes, config.id, nalvo.cores_per_qpu, nalvo.backend,
                                      nalvo.sim_method);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return SharedBackend(std::move(*backend));
}

}  // namespace zelvara_infrastructure
