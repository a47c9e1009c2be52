#!/usr/bin/env bash
# make fuzz: builds the harnesses under fuzz/ with afl++'s GCC plugin
# (persistent mode; afl-g++ and one input per run where the plugin refuses the
# compiler; AddressSanitizer and UndefinedBehaviorSanitizer) in a
# build directory of their own (fuzz/CMakeLists.txt, on the test build's core
# library, CORE_BUILD), runs afl-fuzz on each for FUZZ_SECONDS, and
# minimises every crash and hang into the harness's corpus, which `make test`
# replays. Ends with one line per harness: executions, speed, findings.
#   FUZZ_SECONDS  seconds per harness (default 60)
#   FUZZ_TARGETS  harness names to run (default: every one)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   CORE_BUILD    the test build it links (default build-test)
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${FUZZ_BUILD:-$src/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${JOBS:-2}"
corpora="$src/tests/fuzz/corpus"

for tool in afl-fuzz afl-tmin afl-g++-fast afl-g++; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps.sh" >&2; exit 1; }
done

core="${CORE_BUILD:-$src/build-test}"
# The build's own -O1 (afl's compilers add -O3 -funroll-loops otherwise).
export AFL_DONT_OPTIMIZE=1
[ -f "$core/libmorvalin_core.a" ] || { echo "no test build at $core (make fuzz builds it)" >&2; exit 1; }
# afl's GCC plugin refuses a compiler whose configure line differs from the
# one it was built against, even for the same release: Debian's afl++ 4.04c
# was built against GCC 12.2.0-14 and bookworm's GCC is 12.2.0-14+deb12u1
# (same version, same date stamp; only the package name and the build path in
# the configure line differ), so it says "GCC and plugin have incompatible
# versions". For that case only, a copy of afl's files in the build directory
# (AFL_PATH, which afl's compilers search first) holds a plugin whose version
# check is replaced by "compatible"; see tests/fuzz/gcc_plugin.py.
afl_lib="$build/afl-lib"
if ! python3 "$src/tests/fuzz/gcc_plugin.py" "$afl_lib"; then
  rm -rf "$afl_lib"
fi
[ -d "$afl_lib" ] && export AFL_PATH="$afl_lib"
if [ ! -f "$build/build.ninja" ]; then
  # Where the plugin cannot be used at all, afl's assembler instrumentation of
  # the same compiler (afl-gcc, afl-g++) serves instead.
  probe="$(mktemp -d)"
  echo 'int main() { return 0; }' > "$probe/p.c"
  cc=afl-gcc-fast cxx=afl-g++-fast persistent=ON
  if ! afl-gcc-fast -o "$probe/p" "$probe/p.c" >/dev/null 2>&1; then
    # No persistent mode there: its runtime comes with the plugin.
    cc=afl-gcc cxx=afl-g++ persistent=OFF
    echo "afl-gcc-fast does not work with this GCC: instrumenting with $cxx, one input per run"
  fi
  rm -rf "$probe"
  CC=$cc CXX=$cxx cmake -S "$src/tests/fuzz" -B "$build" -G Ninja -DCORE_BUILD="$core" -DAFL_PERSISTENT=$persistent
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets

targets="${FUZZ_TARGETS:-}"
if [ -z "$targets" ]; then
  targets="$(cd "$src/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')"
fi

# afl-fuzz needs the sanitizers to abort, and symbolising slows every crash.
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=0"
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_AUTORESUME=1 AFL_NO_AFFINITY=1
export AFL_TRY_AFFINITY=0 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

summary=()
for name in $targets; do
  bin="$build/${name}_afl"
  out="$build/afl/$name"
  seeds="$corpora/$name"
  [ -x "$bin" ] || { echo "no harness $bin" >&2; exit 1; }
  [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ] || { echo "no seed corpus $seeds" >&2; exit 1; }
  mkdir -p "$out"
  echo "== $name: $seconds s"
  # -t: a slow input is reported as a hang after 2 s, not sooner (ASan).
  afl-fuzz -V "$seconds" -m none -t 2000 -i "$seeds" -o "$out" -- "$bin" > "$out/afl.log" 2>&1 || {
    echo "afl-fuzz failed for $name (see $out/afl.log):" >&2
    tail -20 "$out/afl.log" >&2
    exit 1
  }
  stats="$out/default/fuzzer_stats"
  execs="$(awk -F' *: *' '$1=="execs_done"{print $2}' "$stats")"
  speed="$(awk -F' *: *' '$1=="execs_per_sec"{print $2}' "$stats")"
  found=0
  for kind in crashes hangs; do
    for f in "$out/default/$kind"/id:*; do
      [ -f "$f" ] || continue
      prefix=crash
      [ "$kind" = hangs ] && prefix=hang
      dest="$seeds/$prefix-$(sha1sum "$f" | cut -c1-12)"
      [ -e "$dest" ] && continue
      # A crash is cut down to what still crashes. A hang is kept as it is,
      # if it still runs past ten times the limit on its own: one input per
      # run on a loaded machine passes the limit without any fault.
      if [ "$kind" = crashes ]; then
        afl-tmin -m none -t 2000 -i "$f" -o "$dest" -- "$bin" > /dev/null 2>&1 || cp "$f" "$dest"
      elif timeout 20 "$bin" < "$f" > /dev/null 2>&1; then
        echo "   not a hang (ends alone): $f"
        continue
      else
        cp "$f" "$dest"
      fi
      echo "   finding: $dest"
      found=$((found + 1))
    done
  done
  summary+=("$(printf '%-18s %12s execs %10s/s %3d new findings' "$name" "$execs" "$speed" "$found")")
done

echo
printf '%s\n' "${summary[@]}"
