#!/usr/bin/env bash
# Runs every test: C++ units under ctest, then pytest against the installed module,
# under the machine's python3 and, when present, python3.13.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need_apt=()
command -v llvm-as >/dev/null 2>&1 || need_apt+=(llvm)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
command -v ninja >/dev/null 2>&1 || need_apt+=(ninja-build)
# A one-machine SLURM, for the tests of nalvo's batch path.
command -v sbatch >/dev/null 2>&1 || need_apt+=(slurm-wlm)
command -v munged >/dev/null 2>&1 || need_apt+=(munge)
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "== installing ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The C++ tests of the Qiskit paths embed this interpreter and import the real
# Qiskit from the test environment, so that environment is prepared first.
test_venv=${ZELVARA_VENV:-$root/.venv}
[ -x "$test_venv/bin/python" ] || python3 -m venv "$test_venv"
"$test_venv/bin/python" -m pip install -q -c constraints.txt qiskit
export ZELVARA_TEST_VENV=$test_venv

echo "== C++ unit tests"
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVARA_BUILD_MODULE=OFF \
  -DZELVARA_BUILD_TESTS=ON -DZELVARA_BUILD_BENCH=ON -DZELVARA_WERROR=ON >/dev/null
cmake --build build/cpp-tests -j "$jobs"
# The full listing goes to a log; on failure ctest prints the failing tests' output.
ctest --test-dir build/cpp-tests --output-on-failure -j "$jobs" >build/cpp-tests/ctest.log 2>&1 || {
  cat build/cpp-tests/ctest.log
  exit 1
}
grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#)' build/cpp-tests/ctest.log

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/cpp-sanitize -G Ninja -DZELVARA_BUILD_MODULE=OFF -DZELVARA_BUILD_TESTS=ON \
  -DZELVARA_SANITIZE=ON -DZELVARA_WERROR=ON >/dev/null
cmake --build build/cpp-sanitize -j "$jobs"
# Left out: the death test under an address-space limit, which leaves no room for
# ASan's shadow memory, and the tests that fork a child of the embedded interpreter
# while the pool's threads run, which now and then hangs under the sanitizers only.
unsanitized='^(Statevector\.UnallocatableStateIsAnError|PyCallbackObservable\.WeightedMeansMatchAReferenceWhateverThePoolSize'
unsanitized+='|QmlOracleTest\.ChunksFollowTheProcessorsTheProcessMayUse)$'
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tests/cpp/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpp-sanitize --output-on-failure -j "$jobs" -E "$unsanitized" \
  >build/cpp-sanitize/ctest.log 2>&1 || {
  cat build/cpp-sanitize/ctest.log
  exit 1
}
grep -E 'tests passed|tests failed' build/cpp-sanitize/ctest.log

echo "== benchmark smoke runs (figures are not checked)"
build/cpp-tests/bench/kernel_bandwidth 10 10 1 >/dev/null
build/cpp-tests/bench/sampling_bench 10 10 >/dev/null
build/cpp-tests/bench/blocked_passes 10 10 1 >/dev/null
build/cpp-tests/bench/optimizers_bench --quick >/dev/null
build/cpp-tests/bench/native_backend_bench 4 8 8 >/dev/null
build/cpp-tests/bench/callback_observable_bench 4 4 64 >/dev/null

find_python313() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13
    return
  fi
  for p in /root/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    if [ -x "$p" ]; then echo "$p"; return; fi
  done
}

run_python_tests() {
  local python=$1 venv=$2
  echo "== Python tests with $("$python" --version) in $venv"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
  fi
  "$venv/bin/python" -m pip install -q -U pip
  "$venv/bin/python" -m pip install -q -c constraints.txt \
    --config-settings=cmake.define.ZELVARA_WERROR=ON \
    --config-settings=build-dir="build/wheel-$(basename "$venv")" ".[test]"
  # Run from outside the source tree so the installed module is the one imported.
  local status=0
  (cd "$root/tests/python" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python") || status=$?
  if [ "$status" -eq 5 ]; then
    echo "pytest ran no test" >&2
    return 1
  fi
  [ "$status" -eq 0 ] || return "$status"
  "$venv/bin/python" bench/peers_statevector.py --quick >/dev/null
  "$venv/bin/python" bench/pool_calls.py --quick >/dev/null
  "$venv/bin/python" bench/training_throughput.py --quick >/dev/null
  "$venv/bin/python" bench/qasm_native_run.py --quick >/dev/null
  "$venv/bin/python" bench/nalvo_bench.py --quick >/dev/null
  echo "== the README's first training (examples/maxcut_training.py)"
  "$venv/bin/python" examples/maxcut_training.py
}

echo "== a one-machine SLURM for the batch-path tests (scripts/slurm_local.sh)"
export ZELVARA_SLURM_DIR=$root/build/slurm
stop_slurm() { "$root/scripts/slurm_local.sh" stop; }
trap stop_slurm EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
scripts/slurm_local.sh start
export SLURM_CONF=$ZELVARA_SLURM_DIR/slurm.conf
# Here the SLURM tests must run: a missing SLURM fails them instead of skipping them.
export ZELVARA_REQUIRE_SLURM=1

run_python_tests "$(command -v python3)" "${ZELVARA_VENV:-$root/.venv}"
py313=$(find_python313 || true)
if [ -n "$py313" ]; then
  run_python_tests "$py313" "${ZELVARA_VENV:-$root/.venv}-313"
fi
echo "== all tests passed"
