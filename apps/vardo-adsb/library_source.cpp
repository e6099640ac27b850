/*
 * Connects the program to vardo.so, from which records are pulled while reports and low-band
 * frames are pushed through callbacks on the library's side. The report callback leaves its latest
 * line in a global buffer, which the program's loop copies out under a mutex, so
 * capture_library_reports has to run before last_library_report has text to give. Board checks ask
 * the library about its own device first and try a plain TCP connection only to explain a failure.
 */
#include "library_source.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adsb_service.h"
#include "device_uhd.h"
#include "device_uhd_c.h"
#include "error_callback.h"

namespace vardo {
namespace adsb {

Source::Status LibrarySource::read(std::string& out)
{
    // An empty string means nothing is pending, which is not an end: this source never returns End
    // or Error, so the caller keeps asking.
    std::string text = ::adsb_read();
    if (text.empty())
        return Status::Nothing;
    // Swapping avoids a copy when the caller passes an empty string; text already in out is kept
    // and the new records go behind it.
    if (out.empty())
        out.swap(text);
    else
        out += text;
    return Status::Data;
}

namespace {

// The library reports until it is unloaded, after main has returned and
// this program's own static objects are gone: everything the callback
// touches is trivially destructible.
std::mutex g_report_mutex;
char g_last_report[256];
// Monotonic time of the latest report, atomic because last_library_report reads it before taking
// the mutex.
std::atomic<double> g_last_report_time{0};
std::atomic<bool> g_reports_to_stderr{false};

double mono_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Runs on whatever library thread reports, under the library's report
// mutex: only record and print.
void on_library_report(const char*, const char* function, const char* message)
{
    // As large as the shared buffer, so the memcpy below always fits; snprintf cuts a longer
    // report to 255 characters.
    char line[sizeof g_last_report];
    std::snprintf(line, sizeof line, "[%s] %s", function ? function : "", message ? message : "");
    size_t n = std::strlen(line);
    // Trailing line ends go first, else the loop below would turn a final newline into a space.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '\t' || line[i] == '\n')
            line[i] = ' ';  // one line in the view
    if (g_reports_to_stderr.load())
        std::fprintf(stderr, "vardo.so %s\n", line);
    // The line is built in a local buffer, so the lock covers only the copy and the time stamp.
    // The n + 1 bytes include the terminating zero.
    std::lock_guard<std::mutex> lock(g_report_mutex);
    std::memcpy(g_last_report, line, n + 1);
    g_last_report_time = mono_seconds();
}

}  // namespace

void capture_library_reports(bool to_stderr)
{
    g_reports_to_stderr = to_stderr;
    set_error_cbk(on_library_report);
}

void library_reports_to_stderr()
{
    g_reports_to_stderr = true;
}

std::string last_library_report(double max_age_s)
{
    // The age is tested outside the lock; a report that arrives in between is simply returned
    // instead, whole, because the copy is made under the lock. Before the first report the buffer
    // is all zeros and gives an empty string.
    if (mono_seconds() - g_last_report_time.load() > max_age_s)
        return std::string();
    std::lock_guard<std::mutex> lock(g_report_mutex);
    return g_last_report;
}

std::string library_board_uri()
{
    const char* uri = vardo_board_uri();
    return uri ? std::string(uri) : std::string();
}

// Three outcomes: no service device, a device that is open, or a device that is not open. Only the
// last one probes the network, which can block for up to 2 s. error may be null.
bool library_board_open(std::string* error)
{
    const std::string uri = library_board_uri();
    Device_UHD* dev = vardo_service_device();
    if (dev == nullptr) {
        if (error)
            *error = "the ADS-B service of vardo.so did not start (see its reports above), so the board at " +
                uri + " is not in use";
        return false;
    }
    int opened = 0;
    isDevOpened(dev, &opened);
    if (opened)
        return true;
    std::string why;
    // A successful probe shows that the address and port accept connections, so the sentence
    // points to the library's reports; otherwise the probe's own reason is passed on.
    if (probe_board(uri, 2000, &why)) {
        if (error)
            *error =
                "the board answers at " + uri + " but vardo.so could not open it (see its reports above)";
    } else if (error) {
        *error = why;
    }
    return false;
}

bool library_recv_rate(double* bytes_per_s)
{
    Device_UHD* dev = vardo_service_device();
    double v = 0;
    // The library writes to a local, so *bytes_per_s is unchanged when false is returned.
    if (dev == nullptr || getDevRecvSpeed(dev, 0, &v) != 0)
        return false;
    *bytes_per_s = v;
    return true;
}

namespace {

void on_low_band_frame(void* user, void* frame, unsigned long length)
{
    static_cast<LowBandSpectrum*>(user)->on_frame(static_cast<const uint8_t*>(frame), length);
}

}  // namespace

LowBandSpectrum* library_low_band_start(int fft_len, int period_ms)
{
    static LowBandSpectrum* const spectrum = new LowBandSpectrum(static_cast<size_t>(fft_len));
    // The tap is set before the FFT is switched on, so a failure here returns without having asked
    // the board for spectra.
    if (::adsb_set_iq_cbk(on_low_band_frame, spectrum) != 0)
        return nullptr;
    ::adsb_set_less_30Mhz_fft_param(3 /* Blackman */, static_cast<unsigned long>(fft_len), period_ms, ' ');
    return spectrum;
}

void library_low_band_stop()
{
    ::adsb_set_iq_cbk(nullptr, nullptr);
}

bool probe_board(const std::string& uri, int timeout_ms, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "the board is not reachable at " + uri + ": " + why;
        return false;
    };
    if (uri.compare(0, 3, "ip:") != 0)
        return fail("the URI does not start with \"ip:\"");
    std::string host = uri.substr(3);
    uint16_t port = 30431;  // iiod's port, libiio's default for "ip:"
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // strtol gives 0 when no digits follow the colon, so "ip:HOST:" is refused by the range
        // test along with 0 and 65536.
        const long p = std::strtol(host.c_str() + colon + 1, nullptr, 10);
        if (p <= 0 || p > 65535)
            return fail("the port is not a number from 1 to 65535");
        port = static_cast<uint16_t>(p);
        host.resize(colon);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return fail("the address is not an IPv4 address");
    // Non-blocking, so that connect returns at once and poll can apply timeout_ms in place of the
    // system's much longer connect timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::strerror(errno));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, timeout_ms);
        if (rc == 0) {
            err = ETIMEDOUT;
        } else if (rc < 0) {
            err = errno;
        } else {
            // A socket becomes ready when the connection fails as well as when it succeeds;
            // SO_ERROR tells which, with 0 for an open connection.
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    ::close(fd);
    if (err != 0)
        return fail(std::string(std::strerror(err)) + " (port " + std::to_string(port) + ")");
    return true;
}

}  // namespace adsb
}  // namespace vardo
