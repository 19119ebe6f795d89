#!/usr/bin/env bash
# Coverage-guided fuzzing of one target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer:
#   tools/fuzz/run.sh NAME SECONDS [libFuzzer flags...]
# NAME is a seed corpus of tools/fuzz/corpus (validator, redact, session, json_document,
# http1, config, dsn, connect) or the target's name (tools/fuzz/CMakeLists.txt).
#
# Builds every fuzz target with clang-16 in out-fuzz (FUZZ_BUILD_DIR), where every library is
# instrumented for coverage, then runs NAME from its seed corpus for SECONDS. Inputs that
# find new coverage go to out-fuzz/corpus/NAME (the committed seeds are only read), a crash
# or a sanitizer report to out-fuzz/findings/NAME/. Several runs may share the build dir; one
# builds at a time. Needs clang-16 and libclang-rt-16-dev (scripts/apt/clang.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -lt 2 ]; then
  echo "usage: $0 NAME SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
case "$name" in
  validator | zen_validation_fuzz) name=validator target=zen_validation_fuzz ;;
  redact | zen_redact_fuzz) name=redact target=zen_redact_fuzz ;;
  session | zen_session_fuzz) name=session target=zen_session_fuzz ;;
  json_document | json_document_fuzz) name=json_document target=json_document_fuzz ;;
  http1 | httpserver_http1_fuzz) name=http1 target=httpserver_http1_fuzz ;;
  config | config_fuzz) name=config target=config_fuzz ;;
  dsn | mysql_dsn_fuzz) name=dsn target=mysql_dsn_fuzz ;;
  connect | connect_answer_fuzz) name=connect target=connect_answer_fuzz ;;
  *)
    echo "$0: unknown fuzz target $name" >&2
    exit 2
    ;;
esac
targets="zen_validation_fuzz zen_redact_fuzz zen_session_fuzz json_document_fuzz
  httpserver_http1_fuzz config_fuzz mysql_dsn_fuzz connect_answer_fuzz"

BUILD_DIR=${FUZZ_BUILD_DIR:-out-fuzz}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
mkdir -p "$BUILD_DIR"
(
  flock 9
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_FUZZ=ON -DVELTO_SANITIZE=ON -DVELTO_UNIT_ONLY=ON \
    -DVELTO_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "$JOBS" --target $targets
) 9>"$BUILD_DIR/.build-lock"

work="$BUILD_DIR/corpus/$name"
findings="$BUILD_DIR/findings/$name"
mkdir -p "$work" "$findings"
dict=()
if [ -f "tools/fuzz/$name.dict" ]; then dict=("-dict=tools/fuzz/$name.dict"); fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# The runtime's own version: the llvm-symbolizer on the path is clang 14's.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
exec "$BUILD_DIR/tools/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$findings/" "${dict[@]}" "$@" "$work" "tools/fuzz/corpus/$name"
