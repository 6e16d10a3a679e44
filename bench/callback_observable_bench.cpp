// A Python cost callable scored over a batch of counts maps: the callback
// observable (one call per distinct bitstring, means on the pool), the same
// with its cache warm, and the plain Python loop a user would write instead,
// all on the same maps in one run.
//
//   callback_observable_bench [maps] [bits] [shots]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "evaluation/py_callback_observable.hpp"
#include "py/gil.hpp"
#include "support/pool.hpp"
#include "timing.hpp"

using Clock = std::chrono::steady_clock;
using zelvara_observable::CountsMap;
using zelvara_py::Ref;

namespace {

constexpr const char* kCost = R"(
def cost(b):
    # A MaxCut-like score on a ring: edges whose ends differ.
    return float(sum(b[i] != b[i - 1] for i in range(len(b))))

def python_means(maps):
    out = []
    for m in maps:
        total = sum(m.values())
        out.append(sum(cost(b) * c for b, c in m.items()) / total if total else 0.0)
    return out
)";

// Shots drawn from a skewed distribution over `bits`-bit outcomes, as a
// trained circuit's counts are.
std::vector<CountsMap> make_maps(std::size_t maps, unsigned bits, unsigned shots) {
  std::mt19937_64 rng(7);
  std::vector<CountsMap> out;
  for (std::size_t m = 0; m < maps; ++m) {
    std::geometric_distribution<std::uint64_t> draw(4.0 / double(1u << bits));
    CountsMap map;
    for (unsigned s = 0; s < shots; ++s) {
      const std::uint64_t outcome = (draw(rng) * 2654435761u + m) % (1u << bits);
      std::string key;
      for (int b = int(bits) - 1; b >= 0; --b) key.push_back(((outcome >> b) & 1u) ? '1' : '0');
      map.add(key, 1);
    }
    out.push_back(std::move(map));
  }
  return out;
}

using zelvara_bench::best_of;
using zelvara_bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t maps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const unsigned bits = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 12;
  const unsigned shots = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 4096;
  Py_InitializeEx(0);
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  if (!Ref::steal(PyRun_String(kCost, Py_file_input, main, main))) {
    PyErr_Print();
    return 1;
  }
  const std::vector<CountsMap> batch = make_maps(maps, bits, shots);
  std::size_t entries = 0;
  for (const auto& m : batch) entries += m.size();

  // The same maps as Python dicts for the plain loop.
  Ref dicts = Ref::steal(PyList_New(0));
  for (const auto& m : batch) {
    Ref d = Ref::steal(PyDict_New());
    for (const auto& e : m) {
      Ref count = Ref::steal(PyLong_FromUnsignedLongLong(e.count));
      PyDict_SetItemString(d.get(), e.key.c_str(), count.get());
    }
    PyList_Append(dicts.get(), d.get());
  }
  PyDict_SetItemString(main, "maps", dicts.get());
  zelvara_infrastructure::PyObjectRef cost(Ref::borrow(PyDict_GetItemString(main, "cost")));
  auto uncached = zelvara_evaluation::PyCallbackObservable::create(cost, false);
  auto cached = zelvara_evaluation::PyCallbackObservable::create(cost, true);

  double ours = 0, warm = 0, python = 0;
  {
    // Trainings run the observable without the interpreter lock.
    zelvara_py::NoGil released;
    ours = best_of(5, [&] {
      if (!uncached->expectation_batch(batch)) std::abort();
    });
    if (!cached->expectation_batch(batch)) std::abort();
    warm = best_of(5, [&] {
      if (!cached->expectation_batch(batch)) std::abort();
    });
    python = best_of(5, [&] {
      zelvara_py::Gil gil;
      if (!Ref::steal(PyRun_String("python_means(maps)", Py_eval_input, main, main))) std::abort();
    });
  }
  std::printf("threads %zu, %zu maps of %u-bit outcomes, %u shots each, %zu entries in all\n",
              zelvara_support::thread_count(), maps, bits, shots, entries);
  std::printf("%-34s %10.3f ms\n", "callback observable", ours * 1e3);
  std::printf("%-34s %10.3f ms\n", "callback observable, cache warm", warm * 1e3);
  std::printf("%-34s %10.3f ms\n", "plain Python loop over the maps", python * 1e3);
  std::printf("ratio Python loop / observable: %.1f; / warm cache: %.1f\n", python / ours, python / warm);
  return 0;
}
