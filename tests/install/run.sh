#!/usr/bin/env bash
# Install test: installs the build into a temporary prefix, checks the
# installed tree (files, SONAME, RUNPATH, headers that compile on their
# own), builds the example hosts against it twice (CMake package and
# pkg-config) and runs them, and the Python example, against the installed
# simulator on a free loopback port.
#
# Usage: run.sh BUILD_DIR SOURCE_DIR PYTHON3 CC CXX [SANITIZE_FLAGS]
# CC, CXX and SANITIZE_FLAGS are the build's, so the hosts match the library
# (a sanitizer build's vardo.so needs instrumented hosts).
set -euo pipefail

build=$1
src=$2
python=$3
cc=$4
cxx=$5
san=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=sanitizer_env.sh
. "$here/sanitizer_env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vardo-install.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# Library directory as the build chose it (lib, or lib/<multiarch> for /usr).
libdir=$(dirname "$(find "$prefix" -name vardo.so -print -quit)")
[ -f "$libdir/vardo.so" ] || fail "vardo.so not installed"
for f in include/vardo/device_uhd_c.h include/vardo/device_uhd.h include/vardo/adsb_service.h \
         include/vardo/error_callback.h include/vardo/vardo_version.h include/vardo/vardo_export.h \
         include/vardo/SpecDecd.h bin/vardo-sim; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -f "$prefix/share/vardo/web/index.html" ] || fail "the web page (share/vardo/web) not installed"
[ -f "$prefix/share/vardo/web/basemap.geojson" ] || fail "the web page's base map not installed"
[ -f "$libdir/cmake/vardo/vardoConfig.cmake" ] || fail "CMake package not installed"
[ -f "$libdir/cmake/vardo/vardoConfigVersion.cmake" ] || fail "CMake package version file not installed"
[ -f "$libdir/pkgconfig/vardo.pc" ] || fail "vardo.pc not installed"
[ -f "$libdir/python3/dist-packages/vardo.py" ] || fail "vardo.py not installed"
[ -f "$libdir/libCtrlSpecialDecode.so" ] || fail "libCtrlSpecialDecode.so not installed"

step "SONAME and RUNPATH"
dyn=$(readelf -d "$libdir/vardo.so")
grep -q 'Library soname: \[vardo.so\]' <<<"$dyn" || fail "SONAME of vardo.so is not vardo.so"
grep -q 'R.*PATH.*\[\$ORIGIN\]' <<<"$dyn" || fail "vardo.so has no \$ORIGIN RUNPATH"
! ldd "$libdir/vardo.so" | grep -q 'not found' || { ldd "$libdir/vardo.so"; fail "vardo.so has unresolved libraries"; }
for prog in "$prefix"/bin/*; do
  readelf -d "$prog" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./' || fail "$(basename "$prog") has no \$ORIGIN-relative RUNPATH"
  ! readelf -d "$prog" | grep -q "$build" || fail "$(basename "$prog") keeps a build-tree RUNPATH"
  ! ldd "$prog" | grep -q 'not found' || { ldd "$prog"; fail "$(basename "$prog") has unresolved libraries"; }
done

step "installed headers compile on their own"
inc=$prefix/include/vardo
for h in "$inc"/*.h; do
  echo "#include \"$(basename "$h")\"" | "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$inc" -x c++ - ||
    fail "$(basename "$h") does not compile as C++ on its own"
done
# The headers a C host includes.
c_headers="device_uhd_c.h device_uhd.h adsb_service.h vardo_version.h vardo_export.h iq_payload.h SpecDecd.h"
for h in $c_headers; do
  printf '#include "%s"\nint vardo_probe;\n' "$h" |
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$inc" -x c - ||
    fail "$h does not compile as C"
done

version=$(sed -n 's/^#define VARDO_VERSION_STRING "\(.*\)"/\1/p' "$inc/vardo_version.h")
[ -n "$version" ] || fail "no VARDO_VERSION_STRING"

step "build the examples with find_package(vardo)"
cmake -S "$src/examples" -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $san" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" \
  > "$work/ex-cmake.log" 2>&1 || { cat "$work/ex-cmake.log"; fail "configure examples"; }
cmake --build "$work/ex-cmake" -j4 >> "$work/ex-cmake.log" 2>&1 || { cat "$work/ex-cmake.log"; fail "build examples"; }

step "package version: $version matches, a later major does not"
mkdir -p "$work/ver"
cat > "$work/ver/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.18)
project(vardo_version_probe NONE)
find_package(vardo $version EXACT CONFIG REQUIRED)
find_package(vardo 99 CONFIG QUIET)
if(vardo_FOUND)
  message(FATAL_ERROR "vardo $version accepted as version 99")
endif()
EOF
cmake -S "$work/ver" -B "$work/ver/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/ver.log" 2>&1 ||
  { cat "$work/ver.log"; fail "CMake package version"; }

step "build the examples with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion vardo)" = "$version" ] || fail "pkg-config version differs from $version"
pc_libdir=$(pkg-config --variable=libdir vardo)
mkdir -p "$work/ex-pc"
# shellcheck disable=SC2046
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $san -o "$work/ex-pc/c_host" "$src/examples/c_host.c" \
  $(pkg-config --cflags --libs vardo) -pthread -Wl,-rpath,"$pc_libdir" || fail "c_host with pkg-config"
# shellcheck disable=SC2046
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $san -o "$work/ex-pc/cpp_host" "$src/examples/cpp_host.cpp" \
  $(pkg-config --cflags --libs vardo) -Wl,-rpath,"$pc_libdir" || fail "cpp_host with pkg-config"

step "start the simulator"
gps_report="12.0M1E005000000N52000000"
"$prefix/bin/vardo-sim" --port 0 --duration 110 --gps "$gps_report" > "$work/sim.log" 2>&1 &
sim_pid=$!
uri=""
for _ in $(seq 100); do
  uri=$(sed -n 's/^vardo-sim: listening on \(ip:127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/sim.log")
  [ -n "$uri" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log"; fail "vardo-sim exited"; }
  sleep 0.1
done
[ -n "$uri" ] || { cat "$work/sim.log"; fail "vardo-sim did not report its URI"; }
echo "simulator at $uri"

# The service opens the board while vardo.so loads, so the URI comes from
# vardoconfig.json beside each host executable; GPS forwarding on so GPS
# position records appear.
write_config() {
  printf '{"board_uri":"%s","is_trans_gps":"1"}' "$uri" > "$1/vardoconfig.json"
}

# run_host NAME OUTFILE COMMAND...
run_host() {
  local name=$1 out=$2
  shift 2
  timeout 60 "$@" > "$out" 2> "$out.err" || { cat "$out" "$out.err"; fail "$name exited with $?"; }
}

check_c_host() {
  local out=$1
  grep -q "^vardo $version, board $uri\$" "$out" || { cat "$out"; fail "c_host: version or board URI"; }
  local n
  n=$(sed -n 's/^narrowband channel 8 frames=\([0-9]*\) .*/\1/p' "$out")
  [ -n "$n" ] && [ "$n" -gt 0 ] || { cat "$out"; fail "c_host: no frames of narrowband channel 8"; }
  grep -q "^GPS report \"$gps_report\"\$" "$out" || { cat "$out"; fail "c_host: GPS report"; }
}

check_records() {
  local out=$1 modes gps
  modes=$(sed -n 's/^records modes=\([0-9]*\) gps=.*/\1/p' "$out")
  gps=$(sed -n 's/^records modes=[0-9]* gps=\([0-9]*\) .*/\1/p' "$out")
  [ -n "$gps" ] && [ "$gps" -gt 0 ] || { cat "$out"; fail "no GPS position records"; }
  # The simulator's receiver position, 52 N 5 E at 12 m.
  grep -q '^gps lat 52\.0[0-9]* lon 5\.0[0-9]* alt 12 m$' "$out" || { cat "$out"; fail "GPS position record"; }
  [ "$modes" -gt 0 ] || { cat "$out"; fail "no Mode S records"; }
}

for variant in ex-cmake ex-pc; do
  dir=$work/$variant
  write_config "$dir"
  step "$variant: c_host"
  run_host c_host "$work/$variant-c.out" "$dir/c_host" 2
  check_c_host "$work/$variant-c.out"
  grep -E '^(frames|narrowband|rate|GPS)' "$work/$variant-c.out"
  step "$variant: cpp_host"
  run_host cpp_host "$work/$variant-cpp.out" "$dir/cpp_host" 6
  check_records "$work/$variant-cpp.out"
  grep '^records' "$work/$variant-cpp.out"
done

# Python: its own interpreter copy, so the configuration file beside the
# executable is this test's own.
step "Python example with the installed module"
"$python" -m venv --copies --without-pip "$work/venv" || fail "python3 -m venv"
write_config "$work/venv/bin"
sanitizer_host_env "$libdir/vardo.so"
run_host py_host "$work/py.out" env "${host_env[@]}" PYTHONPATH="$libdir/python3/dist-packages" \
  "$work/venv/bin/python3" "$src/examples/py_host.py" 6
grep -q "^board $uri\$" "$work/py.out" || { cat "$work/py.out"; fail "py_host: board URI"; }
grep -q "^GPS report \"$gps_report\"\$" "$work/py.out" || { cat "$work/py.out"; fail "py_host: GPS report"; }
n=$(sed -n 's/^narrowband channel 8 frames=\([0-9]*\)$/\1/p' "$work/py.out")
[ -n "$n" ] && [ "$n" -gt 0 ] || { cat "$work/py.out"; fail "py_host: no frames of narrowband channel 8"; }
check_records "$work/py.out"
grep -E '^(narrowband|records)' "$work/py.out"

echo "PASS"
