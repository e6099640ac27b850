// The board URI setting behind vardo_set_board_uri / vardo_board_uri.
#ifndef VARDO_BOARD_URI_H
#define VARDO_BOARD_URI_H

#include <array>

#include "device_uhd.h"

namespace vardo {

// A private, writable copy of the current board URI, zero-terminated.
// libiio 0.24 overwrites the ':' before a port in the text it is given, so
// the context is always created from such a copy.
using BoardUri = std::array<char, VARDO_BOARD_URI_MAX + 1>;
BoardUri board_uri_copy();

// True for "ip:" + dotted-quad IPv4 address + optional ":PORT" (1-65535),
// at most VARDO_BOARD_URI_MAX characters. An empty host would make libiio
// browse the network (DNS-SD) and a host name would need a resolver, so
// both are refused.
bool board_uri_valid(const char* uri);

}  // namespace vardo

#endif
