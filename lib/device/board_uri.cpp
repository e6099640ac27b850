// Board URI: one fixed-size text guarded by a mutex. Both are constant-
// initialised, so the service may read the URI from its load-time start
// before this unit's initialisers would have run (it has none).
#include "board_uri.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#ifndef VARDO_BOARD_URI_DEFAULT
#define VARDO_BOARD_URI_DEFAULT "ip:127.0.0.1"
#endif

namespace {

static_assert(sizeof(VARDO_BOARD_URI_DEFAULT) <= VARDO_BOARD_URI_MAX + 1,
              "VARDO_BOARD_URI is longer than VARDO_BOARD_URI_MAX");

std::mutex g_uri_mutex;
char g_uri[VARDO_BOARD_URI_MAX + 1] = VARDO_BOARD_URI_DEFAULT;

}  // namespace

namespace vardo {

bool board_uri_valid(const char* uri)
{
    if (!uri || std::strncmp(uri, "ip:", 3) != 0)
        return false;
    size_t len = std::strlen(uri);
    if (len > VARDO_BOARD_URI_MAX)
        return false;
    const char* host = uri + 3;
    const char* colon = std::strchr(host, ':');
    size_t host_len = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
    if (host_len == 0 || host_len > 15)
        return false;
    char addr[16] = {0};
    std::memcpy(addr, host, host_len);
    in_addr parsed;
    if (inet_pton(AF_INET, addr, &parsed) != 1)
        return false;
    if (colon) {
        const char* port = colon + 1;
        if (*port < '1' || *port > '9' || std::strlen(port) > 5)
            return false;
        char* end = nullptr;
        long p = std::strtol(port, &end, 10);
        if (*end != '\0' || p < 1 || p > 65535)
            return false;
    }
    return true;
}

BoardUri board_uri_copy()
{
    BoardUri out{};
    std::lock_guard<std::mutex> lock(g_uri_mutex);
    std::memcpy(out.data(), g_uri, sizeof g_uri);
    return out;
}

}  // namespace vardo

extern "C" int vardo_set_board_uri(const char* uri)
{
    if (!vardo::board_uri_valid(uri))
        return -1;
    try {
        std::lock_guard<std::mutex> lock(g_uri_mutex);
        std::memset(g_uri, 0, sizeof g_uri);
        std::memcpy(g_uri, uri, std::strlen(uri));
    } catch (...) {  // a failed mutex lock: no exception crosses C linkage
        return -1;
    }
    return 0;
}

extern "C" const char* vardo_board_uri(void)
{
    return g_uri;
}
