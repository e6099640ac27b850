// Process-wide error reporting.
//
// The ADS-B service starts from a load-time initialiser of another unit,
// before this unit's own dynamic initialisers may have run. Everything here
// is therefore constant-initialised: the atomic pointer and std::mutex both
// have constexpr constructors, so they are valid from the moment the
// library is mapped. Console output uses stdio, which needs no C++ stream
// initialisation.
#include "error_callback.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::atomic<error_cbk_t> g_error_callback{nullptr};
std::mutex g_error_mutex;

const char* or_empty(const char* s)
{
    return s ? s : "";
}

}  // namespace

void error_callback_call(const char* file, const char* function, const char* message)
{
    std::lock_guard<std::mutex> lock(g_error_mutex);
    error_cbk_t cb = g_error_callback.load(std::memory_order_acquire);
    if (cb) {
        cb(or_empty(file), or_empty(function), or_empty(message));
        return;
    }
    // "[" function "]==>\t" message; the message carries its own line end,
    // and the output is deliberately left unflushed.
    std::fputs("[", stdout);
    std::fputs(or_empty(function), stdout);
    std::fputs("]==>\t", stdout);
    std::fputs(or_empty(message), stdout);
}

void set_error_cbk(error_cbk_t callback)
{
    g_error_callback.store(callback, std::memory_order_release);
}

const char* extract_filename_in_cbk(const char* path)
{
    if (!path)
        return "unknow_file";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void my_error_cbk_t(const char* text)
{
    std::fputs(or_empty(text), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
