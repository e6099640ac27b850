// vardo-adsb: the receiver program. Reads the ADS-B records of vardo.so
// (whose service started when the library was loaded) or a file of record
// text, keeps the table of aircraft, shows it live in the terminal and
// serves it to other programs: Beast binary, BaseStation text and
// aircraft.json.
//
// One thread: a loop that takes the pending records, feeds the decoder,
// services the network clients (all non-blocking) and once a second
// refreshes the view and the JSON file. It sleeps in poll() on every
// descriptor it serves, at most 50 ms, which is also the longest a record
// waits in the library's buffer.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "json_out.h"
#include "library_source.h"
#include "live_view.h"
#include "receiver.h"
#include "source.h"
#include "tcp_server.h"

namespace {

using namespace vardo::adsb;

const char kUsage[] = "Usage: vardo-adsb [options]\n"
                      "Shows the aircraft that the ADS-B service of vardo.so receives, and serves\n"
                      "them to other programs. The service starts when the program loads vardo.so\n"
                      "and opens the board at the URI of its configuration: the \"board_uri\" key of\n"
                      "vardoconfig.json in this program's directory (default ip:127.0.0.1, port 30431).\n"
                      "\n"
                      "  --help               show this text\n"
                      "  --file PATH          read record text from PATH (\"-\" for standard input)\n"
                      "                       instead of the library, e.g. a decoded-message recording\n"
                      "  --raw                one line per message on standard output, no live view\n"
                      "  --duration S         stop after S seconds (default: run until Ctrl-C;\n"
                      "                       with --file: until the end of the file)\n"
                      "  --beast-port N|off   Beast binary output: the service's escape-framed packets\n"
                      "                       (default 30005; 0 picks a free port)\n"
                      "  --sbs-port N|off     BaseStation (SBS-1) text output, MSG lines (default 30003)\n"
                      "  --bind ADDR          address the outputs listen on (default 127.0.0.1)\n"
                      "  --allow-non-loopback permit a --bind address outside 127.0.0.0/8\n"
                      "  --json-dir DIR       write DIR/aircraft.json every second (for web maps)\n"
                      "  --max-backlog BYTES  per-client output backlog before a slow client is\n"
                      "                       dropped (default 1048576)\n"
                      "\n"
                      "Aircraft not heard for 60 s leave the table. Exit status: 0 after a normal\n"
                      "stop, 1 when the program cannot go on (board unreachable, port taken,\n"
                      "directory not writable), 2 for a wrong command line.\n";

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

double mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double wall_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

int fail(const std::string& sentence, int code = 1)
{
    std::fprintf(stderr, "vardo-adsb: %s\n", sentence.c_str());
    return code;
}

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "vardo-adsb: %s\nTry 'vardo-adsb --help'.\n", what.c_str());
    return 2;
}

// "off" -> -1; a port 0-65535; else false.
bool parse_port(const char* s, int& out)
{
    if (std::strcmp(s, "off") == 0) {
        out = -1;
        return true;
    }
    char* e = nullptr;
    errno = 0;
    const long v = std::strtol(s, &e, 10);
    if (!*s || *e || errno || v < 0 || v > 65535)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_seconds(const char* s, double& out)
{
    char* e = nullptr;
    errno = 0;
    const double v = std::strtod(s, &e);
    if (!*s || *e || errno || !(v > 0) || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool is_loopback(const std::string& a)
{
    return a.compare(0, 4, "127.") == 0;
}

std::string exe_dir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

size_t terminal_rows()
{
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 10)
        return ws.ws_row;
    return 0;
}

void write_all(FILE* f, const std::string& s)
{
    if (!s.empty()) {
        std::fwrite(s.data(), 1, s.size(), f);
        std::fflush(f);
    }
}

struct Options {
    std::string file;
    bool raw = false;
    double duration = 0;
    int beast_port = 30005;
    int sbs_port = 30003;
    std::string bind = "127.0.0.1";
    bool allow_non_loopback = false;
    std::string json_dir;
    size_t max_backlog = 1 << 20;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char*& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--raw") {
            o.raw = true;
        } else if (a == "--allow-non-loopback") {
            o.allow_non_loopback = true;
        } else if (a == "--file") {
            if (!value(v) || !*v)
                return usage_error("--file needs a path (or - for standard input)");
            o.file = v;
        } else if (a == "--duration") {
            if (!value(v) || !parse_seconds(v, o.duration))
                return usage_error("--duration needs a number of seconds above 0");
        } else if (a == "--beast-port") {
            if (!value(v) || !parse_port(v, o.beast_port))
                return usage_error("--beast-port needs a port number 0-65535 or off");
        } else if (a == "--sbs-port") {
            if (!value(v) || !parse_port(v, o.sbs_port))
                return usage_error("--sbs-port needs a port number 0-65535 or off");
        } else if (a == "--bind") {
            if (!value(v) || !*v)
                return usage_error("--bind needs an IPv4 address");
            o.bind = v;
        } else if (a == "--json-dir") {
            if (!value(v) || !*v)
                return usage_error("--json-dir needs a directory");
            o.json_dir = v;
        } else if (a == "--max-backlog") {
            double b = 0;
            if (!value(v) || !parse_seconds(v, b) || b < 4096 || b > 1e9)
                return usage_error("--max-backlog needs a byte count from 4096 to 1000000000");
            o.max_backlog = static_cast<size_t>(b);
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (!o.allow_non_loopback && !is_loopback(o.bind))
        return usage_error("--bind " + o.bind +
                           " is not a loopback address; add --allow-non-loopback to serve other hosts");

    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the program

    capture_library_reports(o.raw || !::isatty(STDOUT_FILENO));

    // Source.
    std::unique_ptr<Source> source;
    if (!o.file.empty()) {
        auto f = std::make_unique<FileSource>();
        std::string err;
        if (!f->open(o.file, &err))
            return fail(err);
        source = std::move(f);
    } else {
        std::string err;
        if (!library_board_open(&err))
            return fail(err + ". Start the board (or vardo-sim), or set \"board_uri\" in " + exe_dir() +
                        "/vardoconfig.json.");
        source = std::make_unique<LibrarySource>();
    }

    // Outputs.
    std::unique_ptr<TcpServer> beast, sbs;
    if (o.beast_port >= 0) {
        beast = std::make_unique<TcpServer>("Beast", o.max_backlog);
        std::string err;
        if (!beast->listen(o.bind, static_cast<uint16_t>(o.beast_port), &err))
            return fail(err + "; choose another with --beast-port N, or --beast-port off");
        std::fprintf(stderr, "vardo-adsb: Beast output on %s:%u\n", o.bind.c_str(), beast->port());
    }
    if (o.sbs_port >= 0) {
        sbs = std::make_unique<TcpServer>("SBS", o.max_backlog);
        std::string err;
        if (!sbs->listen(o.bind, static_cast<uint16_t>(o.sbs_port), &err))
            return fail(err + "; choose another with --sbs-port N, or --sbs-port off");
        std::fprintf(stderr, "vardo-adsb: SBS output on %s:%u\n", o.bind.c_str(), sbs->port());
    }

    Receiver::Sinks sinks;
    if (beast)
        sinks.beast = [&](const std::string& s) { beast->broadcast(s); };
    if (sbs)
        sinks.sbs = [&](const std::string& s) { sbs->broadcast(s); };
    if (o.raw)
        sinks.raw = [](const std::string& s) { write_all(stdout, s); };
    Receiver rx(std::move(sinks));

    if (!o.json_dir.empty()) {
        std::string err;
        if (!check_writable_dir(o.json_dir, &err) ||
            !write_file_atomic(o.json_dir, "aircraft.json", aircraft_json(rx.table(), wall_now(), 0), &err))
            return fail(err);
    }

    const bool tty = !o.raw && ::isatty(STDOUT_FILENO);
    const double t0 = mono_now();
    double next_tick = t0 + 1.0, last_tick = t0, last_data = t0;
    uint64_t last_messages = 0;
    double msg_rate = 0;
    bool ended = false, source_done = false;
    int code = 0;
    std::string text;
    text.reserve(1 << 16);
    std::vector<pollfd> fds;

    auto show = [&](double mono) {
        if (o.raw)
            return;
        ViewHeader h;
        h.source = source->name();
        h.now_utc = rx.now(mono, wall_now());
        h.messages_per_s = msg_rate;
        h.messages = rx.messages();
        h.rejected = rx.not_used();
        if (o.file.empty())
            h.has_rate = library_recv_rate(&h.rate_bytes_s);
        if (o.file.empty() && mono - last_data > 5.0)
            h.note = "no records from the library for " + std::to_string(static_cast<int>(mono - last_data)) +
                " s (is the board streaming?)";
        const std::string report = last_library_report(30.0);
        if (!report.empty())
            h.note += (h.note.empty() ? "library: " : "\nlibrary: ") + report;
        const size_t rows = tty ? terminal_rows() : 0;
        std::string screen = render_view(rx.table(), h, rows > 9 ? rows - 9 : 0);
        if (tty) {
            // Redraw in place: home, each line cleared to its end, the rest
            // of the screen cleared; no full-screen clear, so no flicker.
            std::string t = "\x1b[H";
            for (char c : screen)
                t += c == '\n' ? std::string("\x1b[K\n") : std::string(1, c);
            screen = t + "\x1b[J";
        } else {
            screen += "\n";
        }
        write_all(stdout, screen);
    };

    while (!g_stop && !ended) {
        const double mono = mono_now();
        if (o.duration > 0 && mono - t0 >= o.duration)
            break;

        // Take what is pending; a file is read in bounded chunks so the
        // outputs keep being serviced while a long recording streams in.
        bool more = false;
        for (int k = 0; k < 16 && !source_done; ++k) {
            text.clear();
            const Source::Status st = source->read(text);
            if (st == Source::Status::Data) {
                rx.feed(text, mono, wall_now());
                last_data = mono;
                more = true;
                if (o.file.empty())
                    break;  // the library hands out everything in one read
                continue;
            }
            more = false;
            if (st == Source::Status::End) {
                rx.finish(mono, wall_now());
                source_done = true;
                ended = o.duration <= 0;  // with a duration: keep serving until it ends
            } else if (st == Source::Status::Error) {
                std::fprintf(stderr, "vardo-adsb: %s\n", source->error().c_str());
                code = 1;
                source_done = ended = true;
            }
            break;
        }

        if (beast)
            beast->service();
        if (sbs)
            sbs->service();

        if (mono >= next_tick) {
            rx.expire(mono, wall_now(), 60.0);
            const uint64_t m = rx.messages();
            msg_rate = (m - last_messages) / std::max(mono - last_tick, 1e-3);
            last_messages = m;
            last_tick = mono;
            next_tick += 1.0;
            if (next_tick < mono)
                next_tick = mono + 1.0;
            if (!o.json_dir.empty()) {
                std::string err;
                if (!write_file_atomic(o.json_dir, "aircraft.json",
                                       aircraft_json(rx.table(), rx.now(mono, wall_now()), m), &err))
                    std::fprintf(stderr, "vardo-adsb: %s\n", err.c_str());
            }
            show(mono);
        }
        if (ended)
            break;

        fds.clear();
        if (!source_done && source->fd() >= 0)
            fds.push_back(pollfd{source->fd(), POLLIN, 0});
        if (beast)
            beast->fds(fds);
        if (sbs)
            sbs->fds(fds);
        int timeout = more ? 0 : 50;
        if (o.duration > 0) {
            const double left = o.duration - (mono_now() - t0);
            timeout = std::min(timeout, std::max(0, static_cast<int>(left * 1000.0)));
        }
        ::poll(fds.data(), fds.size(), timeout);
    }

    // Final state: one last JSON file and view, then a summary. The
    // library's reports while it stops (after main) go to standard error.
    library_reports_to_stderr();
    const double mono = mono_now();
    if (!o.json_dir.empty()) {
        std::string err;
        if (!write_file_atomic(o.json_dir, "aircraft.json",
                               aircraft_json(rx.table(), rx.now(mono, wall_now()), rx.messages()), &err))
            std::fprintf(stderr, "vardo-adsb: %s\n", err.c_str());
    }
    show(mono);
    const auto& rc = rx.record_counts();
    const auto& tc = rx.table().counts();
    std::fprintf(stderr,
                 "vardo-adsb: %llu Mode S messages, %llu GPS records, %zu aircraft; not used: %llu "
                 "(bad parity %llu, unknown address %llu), %llu malformed records, %llu positions "
                 "rejected\n",
                 static_cast<unsigned long long>(rc.mode_s), static_cast<unsigned long long>(rc.gps),
                 rx.table().size(), static_cast<unsigned long long>(rx.not_used()),
                 static_cast<unsigned long long>(tc.bad_crc),
                 static_cast<unsigned long long>(tc.unknown_address),
                 static_cast<unsigned long long>(rc.bad_packets + rc.bad_chars),
                 static_cast<unsigned long long>(tc.positions_rejected));
    for (TcpServer* s : {beast.get(), sbs.get()}) {
        if (!s)
            continue;
        const auto st = s->stats();
        if (st.dropped_slow)
            std::fprintf(stderr, "vardo-adsb: %s output dropped %llu slow clients\n", s->name().c_str(),
                         static_cast<unsigned long long>(st.dropped_slow));
    }
    return code;
}
