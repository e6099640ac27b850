# Sourced by the install and Python test scripts. In a sanitizer build
# vardo.so needs its sanitizer runtime loaded first; a host that is not
# instrumented itself (the Python interpreter) gets it preloaded.
# Sets host_env: an env(1) argument list for such hosts.
# Usage: sanitizer_host_env VARDO_SO
sanitizer_host_env() {
  host_env=()
  local rt
  rt=$(ldd "$1" | sed -n 's/^\s*lib\(asan\|tsan\)\.so[.0-9]* => \(\S*\) .*/\2/p' | head -n1)
  if [ -n "$rt" ]; then
    # The interpreter's own allocations at exit are not the library's leaks.
    host_env=(LD_PRELOAD="$rt" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
  fi
}
