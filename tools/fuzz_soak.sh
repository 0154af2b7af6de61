#!/usr/bin/env bash
# Runs every reader's fuzz cases from a build folder.
#   tools/fuzz_soak.sh [BUILD_DIR] [SECONDS]
# SECONDS 0 (the default) runs the fixed case counts that CI runs; otherwise each reader runs that long
# with a fresh seed (printed; FUZZ_SEED=... picks one). A failing case prints its replay line.
# FUZZ_ONLY="exe ..." limits the run to those executables. A timed run prints each reader's case count.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
SECONDS_EACH=${2:-0}

# executable:gtest filter, one per line; a reader joins the harness by adding its row.
RUNS=(
  "fuzz_harness_tests:*"
  "edidparse_fuzz_tests:*"
  "accel3d_il_fuzz_tests:*"
  "accel3d_component_tests:*Fuzz*"
  "accel3d_d3d_tests:*Fuzz*"
  "accel3d_compiler_tests:*Fuzz*"
  "swvertex_unit_tests:*Fuzz*"
  "installkit_fuzz_tests:*"
  "orrinmgr_unit_tests:*Fuzz*"
  "memqueue_core_tests:*Fuzz*"
  "modehelper_core_tests:*Fuzz*"
)

emulator=()
if grep -q '^I686_NEEDS_EMULATOR:[A-Z]*=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then emulator=(qemu-i386); fi
export PROJECT_BIN_DIR="$PWD/$BUILD_DIR/bin"
if [ "$SECONDS_EACH" != 0 ]; then
  export FUZZ_SECONDS="$SECONDS_EACH" FUZZ_QUIET=${FUZZ_QUIET:-1}
  export FUZZ_SEED=${FUZZ_SEED:-$(( (RANDOM << 15) | RANDOM ))}
  echo "fuzz: seed $FUZZ_SEED, $SECONDS_EACH s per reader"
fi

failed=0
for run in "${RUNS[@]}"; do
  exe=${run%%:*}
  filter=${run#*:}
  if [ -n "${FUZZ_ONLY:-}" ] && [[ " $FUZZ_ONLY " != *" $exe "* ]]; then continue; fi
  if [ ! -x "$BUILD_DIR/bin/$exe" ]; then
    echo "fuzz: $BUILD_DIR/bin/$exe is not built" >&2
    failed=1
    continue
  fi
  # The self-test's own cases are fixed: a soak gains nothing from repeating them.
  if [ "$exe" = fuzz_harness_tests ] && [ "$SECONDS_EACH" != 0 ]; then continue; fi
  echo "== $exe ($filter)"
  if ! "${emulator[@]}" "$BUILD_DIR/bin/$exe" --gtest_filter="$filter" --gtest_brief=1; then failed=1; fi
done
[ $failed -eq 0 ] && echo "fuzz: every reader ran clean" || echo "fuzz: FAILURES above" >&2
exit $failed
