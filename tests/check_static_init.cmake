# The ADS-B service starts from a load-time initialiser of the first unit,
# before the other units' dynamic initialisers run. Units on that start path
# must therefore have no dynamic initialisers at all: every global of theirs
# is constant-initialised or built on first use. This check fails when an
# object file of such a unit carries a static-initialisation function.
#
# OBJECTS: '|'-separated object files; ALLOWED: regex of object file names
# that may have dynamic initialisers (units the start path never touches).
string(REPLACE "|" ";" objs "${OBJECTS}")
set(fail FALSE)
foreach(obj ${objs})
  get_filename_component(name ${obj} NAME)
  if(name MATCHES "${ALLOWED}")
    continue()
  endif()
  execute_process(COMMAND nm -S ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "nm failed on ${obj}")
    set(fail TRUE)
  else()
    # Initialisers with the load-time priorities of load_order.h run before
    # the service starts; only default-priority ones are a hazard.
    string(REGEX REPLACE "_GLOBAL__sub_I[._]0010[12]_" "" out "${out}")
    # clang moves prioritised initialisers into _GLOBAL__I_000101 and still
    # emits an empty per-file function (a lone ret, size 1): not a hazard.
    string(REGEX REPLACE "[0-9a-f]+ 0+1 t _GLOBAL__sub_I_[^\n]*" "" out "${out}")
  endif()
  if(out MATCHES "_GLOBAL__sub_I_")
    message(SEND_ERROR "${name} has a dynamic initialiser; the load-time start may use it before it runs")
    set(fail TRUE)
  endif()
endforeach()
if(fail)
  message(FATAL_ERROR "dynamic initialisers found on the load-time start path")
endif()
