// Load-time construction order inside vardo.so.
//
// The ADS-B service is started by a global object of service_load.cpp while the
// dynamic loader runs the library's initialisers. Objects that must exist
// before it (and it itself) are marked VARDO_LOAD_FIRST: GCC and clang put
// them in .init_array.00101, which the linker sorts ahead of every default
// priority initialiser, so the order does not depend on the link order of
// the units. Everything the start path uses from other units must be
// constant-initialised or computed on first use.
#ifndef VARDO_LOAD_ORDER_H
#define VARDO_LOAD_ORDER_H

// Objects the service needs (recording streams, file queue): built first.
#define VARDO_LOAD_FIRST __attribute__((init_priority(101)))
// The object whose constructor starts the service: built right after them,
// and therefore destroyed before them at unload.
#define VARDO_LOAD_SERVICE __attribute__((init_priority(102)))

#endif
