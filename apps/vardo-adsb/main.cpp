// vardo-adsb: the receiver program. Reads the ADS-B records of vardo.so
// (whose service started when the library was loaded) or a file of record
// text, keeps the table of aircraft, shows it live in the terminal and
// serves it to other programs: Beast binary, BaseStation text and
// aircraft.json, and to people: a web page with the map, the table, plots
// and the low band's spectrum, served by the program itself.
//
// One thread: a loop that takes the pending records, feeds the decoder,
// services the network clients (all non-blocking) and once a second
// refreshes the view and the JSON file. It sleeps in poll() on every
// descriptor it serves, at most 50 ms, which is also the longest a record
// waits in the library's buffer. The web server runs on threads of its
// own (web_feed.h) and takes from this loop only the documents it
// publishes once a second.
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

#include "command_line.h"
#include "json_out.h"
#include "library_source.h"
#include "live_view.h"
#include "receiver.h"
#include "results_input.h"
#include "source.h"
#include "tcp_server.h"
#include "web_feed.h"

namespace {

using namespace vardo::adsb;

// The one thing the signal handler touches: volatile sig_atomic_t is a type a handler may write.
// The loop tests it once per pass.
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

// Prints one sentence and hands the code back, so main can return it directly.
int fail(const std::string& sentence, int code = 1)
{
    std::fprintf(stderr, "vardo-adsb: %s\n", sentence.c_str());
    return code;
}

// Compares text only, so a host name such as "localhost" does not count as loopback.
bool is_loopback(const std::string& a)
{
    return a.compare(0, 4, "127.") == 0;
}

std::string exe_dir()
{
    char buf[PATH_MAX];
    // readlink does not terminate the string, so the length it returns is used to build p.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    // For a program directly under the root this gives an empty string, and adding
    // "/vardoconfig.json" to it still makes a correct path.
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Returns 0 when standard output is not a terminal or has 10 rows or fewer, which show() passes on
// as a row count of 0.
size_t terminal_rows()
{
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 10)
        return ws.ws_row;
    return 0;
}

// The flush makes each message or screen appear at once even when standard output is a pipe, which
// stdio would otherwise buffer in blocks.
void write_all(FILE* f, const std::string& s)
{
    if (!s.empty()) {
        std::fwrite(s.data(), 1, s.size(), f);
        std::fflush(f);
    }
}

// The defaults here are what runs with no arguments. For the ports, a negative number means off
// and 0 lets the system pick a free one; an empty file means the library is the source, and an
// empty json_dir means no JSON file.
struct Options {
    std::string file;
    bool raw = false;
    double duration = 0;
    int beast_port = 30005;
    int sbs_port = 30003;
    int results_port = -1;
    std::string bind = "127.0.0.1";
    bool allow_non_loopback = false;
    std::string json_dir;
    // 1 << 20 is 1048576 bytes, the default that the help text quotes.
    size_t max_backlog = 1 << 20;
    int http_port = 8080;
    std::string web_dir;
};

// The command line. Returns -1 when the program goes on, else its exit
// status (0 after --help, 2 for a wrong command line).
int parse_options(int argc, char** argv, Options& o)
{
    using namespace vardo::cli;
    CLI::App app{"Shows the aircraft that the ADS-B service of vardo.so receives, and serves\n"
                 "them to other programs. The service starts when the program loads vardo.so\n"
                 "and opens the board at the URI of its configuration: the \"board_uri\" key of\n"
                 "vardoconfig.json in this program's directory (default ip:127.0.0.1, port 30431).",
                 "vardo-adsb"};
    app.get_formatter()->column_width(24);
    app.footer("Aircraft not heard for 60 s leave the table. Exit status: 0 after a normal\n"
               "stop, 1 when the program cannot go on (board unreachable, port taken,\n"
               "directory not writable), 2 for a wrong command line.");
    // The converters store the value and return whether it is acceptable. Here the assignment
    // itself is tested, so an empty path is refused.
    add_converted(
        app, "--file", [&](const std::string& s) { return !(o.file = s).empty(); },
        "needs a path (or - for standard input)",
        "read record text from PATH (\"-\" for standard input)\ninstead of the library, e.g. a "
        "decoded-message recording")
        ->type_name("PATH");
    app.add_flag("--raw", o.raw, "one line per message on standard output, no live view");
    add_converted(
        app, "--duration", [&](const std::string& s) { return to_number(s, 1e-9, 1e9, o.duration); },
        "needs a number of seconds above 0",
        "stop after S seconds (default: run until Ctrl-C;\nwith --file: until the end of the file)")
        ->type_name("S");
    add_converted(
        app, "--beast-port", [&](const std::string& s) { return to_port_or_off(s, o.beast_port); },
        "needs a port number 0-65535 or off",
        "Beast binary output: the service's escape-framed packets\n(default 30005; 0 picks a free port)")
        ->type_name("N|off");
    add_converted(
        app, "--sbs-port", [&](const std::string& s) { return to_port_or_off(s, o.sbs_port); },
        "needs a port number 0-65535 or off", "BaseStation (SBS-1) text output, MSG lines (default 30003)")
        ->type_name("N|off");
    add_converted(
        app, "--results-port", [&](const std::string& s) { return to_port_or_off(s, o.results_port); },
        "needs a port number 0-65535 or off",
        "binary input of multilateration results (vardo-mlat\n--results-to; 30104 by convention; default "
        "off)")
        ->type_name("N|off");
    add_converted(
        app, "--bind", [&](const std::string& s) { return !(o.bind = s).empty(); }, "needs an IPv4 address",
        "address the outputs listen on (default 127.0.0.1)")
        ->type_name("ADDR");
    app.add_flag("--allow-non-loopback", o.allow_non_loopback, "permit a --bind address outside 127.0.0.0/8");
    add_converted(
        app, "--http-port", [&](const std::string& s) { return to_port_or_off(s, o.http_port); },
        "needs a port number 0-65535 or off",
        "the web page: map, table, plots (default 8080;\n0 picks a free port), on the --bind address")
        ->type_name("N|off");
    add_converted(
        app, "--web-dir", [&](const std::string& s) { return !(o.web_dir = s).empty(); }, "needs a directory",
        "the web page's files (default: share/vardo/web\nbeside the program's directory)")
        ->type_name("DIR");
    add_converted(
        app, "--json-dir", [&](const std::string& s) { return !(o.json_dir = s).empty(); },
        "needs a directory", "write DIR/aircraft.json every second (for web maps)")
        ->type_name("DIR");
    add_converted(
        app, "--max-backlog",
        [&](const std::string& s) {
            // Parsed into a wide integer first and stored only after the range check, so a refused
            // value leaves the default in place.
            long long b = 0;
            if (!to_integer(s, 4096, 1000000000, b))
                return false;
            o.max_backlog = static_cast<size_t>(b);
            return true;
        },
        "needs a byte count from 4096 to 1000000000",
        "per-client output backlog before a slow client is\ndropped (default 1048576)")
        ->type_name("BYTES");
    const int status = parse(app, argc, argv);
    if (status >= 0)
        return status;
    // Checked after the whole line is parsed, because --allow-non-loopback may come before or
    // after --bind. The address governs the Beast, SBS and results ports and the web page alike.
    if (!o.allow_non_loopback && !is_loopback(o.bind)) {
        std::fprintf(stderr,
                     "vardo-adsb: --bind %s is not a loopback address; add --allow-non-loopback to serve "
                     "other hosts\nTry 'vardo-adsb --help'.\n",
                     o.bind.c_str());
        return 2;
    }
    return -1;
}

// Ctrl-C and a termination request only set the flag, so the program leaves its loop normally and
// still writes the summary. A signal during poll() ends the wait early; one that lands just before
// poll() is noticed when the timeout runs out, at most 50 ms later.
void install_signal_handlers()
{
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the program
}

// The program's state from open to summary: the record source, the
// outputs and the receiver that feeds them.
class Program {
public:
    // Keeps a reference, so the Options object must outlive the Program; main declares it first
    // for that.
    explicit Program(const Options& o) : o_(o) { }

    // Opens the source, the outputs and the JSON directory. A condition the
    // program cannot go on with is one sentence in *err.
    bool open(std::string* err);
    // The loop, until a signal, --duration or the end of the source.
    // Returns the exit status.
    int run();
    // The last JSON file and view, and the summary on standard error.
    void summary();

private:
    bool open_source(std::string* err);
    // Shared by the Beast and SBS servers: name is used in messages, and option is the switch
    // named in the advice when listening fails.
    bool open_output(const char* name, int port, const char* option, std::unique_ptr<TcpServer>& out,
                     std::string* err);
    bool open_web(std::string* err);
    bool take_records(double mono, int& code);
    void tick(double mono);
    void write_json(double mono);
    void publish_web(double mono);
    void show(double mono);
    int poll_timeout(bool more) const;

    const Options& o_;
    std::unique_ptr<Source> source_;
    // These pointers stay null for outputs that are switched off, and the code tests them before
    // use. Members are destroyed in reverse order, so the web feed and the results input go before
    // the receiver they use, and the receiver before the servers its sinks write to.
    std::unique_ptr<TcpServer> beast_, sbs_;
    std::unique_ptr<Receiver> rx_;
    std::unique_ptr<ResultsInput> results_;
    std::unique_ptr<WebFeed> web_;
    // Null with a file as source, without the web server, or when the tap could not be set.
    LowBandSpectrum* low_band_ = nullptr;  // the library's tap, lives until exit
    std::vector<float> spectrum_;
    bool tty_ = false;
    // All four are monotonic seconds, so a change of the wall clock does not disturb the ticks,
    // the duration or the silence note.
    double t0_ = 0, next_tick_ = 0, last_tick_ = 0, last_data_ = 0;
    uint64_t last_messages_ = 0;
    double msg_rate_ = 0;
    // source_done_ stops the reading and ended_ stops the loop. They differ when a file ends under
    // --duration: the outputs are then served until the time is up.
    bool ended_ = false, source_done_ = false;
    std::string text_;
    std::vector<pollfd> fds_;
};

// The file is moved into source_ only once it is open, so a failure leaves source_ null.
bool Program::open_source(std::string* err)
{
    if (!o_.file.empty()) {
        auto f = std::make_unique<FileSource>();
        if (!f->open(o_.file, err))
            return false;
        source_ = std::move(f);
        return true;
    }
    // The advice is appended to the sentence library_board_open has stored, so err must not be
    // null here.
    if (!library_board_open(err)) {
        *err +=
            ". Start the board (or vardo-sim), or set \"board_uri\" in " + exe_dir() + "/vardoconfig.json.";
        return false;
    }
    source_ = std::make_unique<LibrarySource>();
    return true;
}

bool Program::open_output(const char* name, int port, const char* option, std::unique_ptr<TcpServer>& out,
                          std::string* err)
{
    // An output that is off counts as success and leaves out null.
    if (port < 0)
        return true;
    out = std::make_unique<TcpServer>(name, o_.max_backlog);
    if (!out->listen(o_.bind, static_cast<uint16_t>(port), err)) {
        *err += std::string("; choose another with ") + option + " N, or " + option + " off";
        return false;
    }
    // Prints the server's own port, not the requested one, which may have been 0.
    std::fprintf(stderr, "vardo-adsb: %s output on %s:%u\n", name, o_.bind.c_str(), out->port());
    return true;
}

// The web server, and with the library as source the low band's tap.
bool Program::open_web(std::string* err)
{
    if (o_.http_port < 0)
        return true;
    WebFeed::Options w;
    w.address = o_.bind;
    w.port = static_cast<uint16_t>(o_.http_port);
    w.web_dir = o_.web_dir.empty() ? find_web_dir(exe_dir()) : o_.web_dir;
    // Missing page files are only a warning: the server still starts, and other programs can use
    // its documents.
    if (w.web_dir.empty())
        std::fprintf(stderr,
                     "vardo-adsb: the web page's files are not in %s/../share/vardo/web (give their "
                     "directory with --web-dir DIR): serving only the /data/ documents\n",
                     exe_dir().c_str());
#ifdef VARDO_LEAFLET_DIR
    w.leaflet_dir = VARDO_LEAFLET_DIR;
#endif
    w.version = "vardo-adsb";
    web_ = std::make_unique<WebFeed>(w);
    if (!web_->start(err)) {
        *err += "; choose another with --http-port N, or --http-port off";
        return false;
    }
    std::fprintf(stderr, "vardo-adsb: web page on http://%s:%u/\n", o_.bind.c_str(), web_->port());
    // 1024 bins, one spectrum every 100 ms. The tap needs the library's board, so it is skipped
    // for a file, and its failure does not stop the program: the page just gets no spectrum.
    if (o_.file.empty())
        low_band_ = library_low_band_start(1024, 100);
    return true;
}

// Opens everything in the order source, outputs, web, receiver, results input, JSON directory, and
// stops at the first failure with its sentence in *err. It must succeed before run() or summary(),
// which use source_ and rx_ without a test.
bool Program::open(std::string* err)
{
    if (!open_source(err) || !open_output("Beast", o_.beast_port, "--beast-port", beast_, err) ||
        !open_output("SBS", o_.sbs_port, "--sbs-port", sbs_, err) || !open_web(err))
        return false;
    // Only outputs that exist get a sink. The lambdas hold this, so the Program must stay at its
    // address while the receiver lives.
    Receiver::Sinks sinks;
    if (beast_)
        sinks.beast = [this](const std::string& s) { beast_->broadcast(s); };
    if (sbs_)
        sinks.sbs = [this](const std::string& s) { sbs_->broadcast(s); };
    if (o_.raw)
        sinks.raw = [](const std::string& s) { write_all(stdout, s); };
    // rx_ is still null at this point, which does no harm: the lambda reads the member when an
    // update arrives, after the receiver has been created below.
    if (web_)
        sinks.update = [this](const AircraftTable::Result& r, uint8_t level, double t) {
            web_->on_update(rx_->table(), r, level, t);
        };
    rx_ = std::make_unique<Receiver>(std::move(sinks));
    if (o_.results_port >= 0) {
        // Results arrive while results_->service() runs, so each takes fresh clock readings and
        // not the time the loop noted at the start of its pass.
        results_ = std::make_unique<ResultsInput>(
            [this](const uint8_t* msg, int len) { rx_->apply_result(msg, len, mono_now(), wall_now()); });
        if (!results_->listen(o_.bind, static_cast<uint16_t>(o_.results_port), err)) {
            *err += "; choose another with --results-port N, or --results-port off";
            return false;
        }
        std::fprintf(stderr, "vardo-adsb: results input on %s:%u\n", o_.bind.c_str(), results_->port());
    }
    // Writing a first document now, with a message count of 0, turns an unusable directory into a
    // start-up error and not a complaint repeated every second.
    if (!o_.json_dir.empty() &&
        (!check_writable_dir(o_.json_dir, err) ||
         !write_file_atomic(o_.json_dir, "aircraft.json", aircraft_json(rx_->table(), wall_now(), 0), err)))
        return false;
    tty_ = !o_.raw && ::isatty(STDOUT_FILENO);
    text_.reserve(1 << 16);
    return true;
}

// Builds the whole screen as one string and writes it at once. On a terminal it redraws in place;
// into a pipe or file the views follow each other, separated by an empty line.
void Program::show(double mono)
{
    if (o_.raw)
        return;
    ViewHeader h;
    h.source = source_->name();
    h.now_utc = rx_->now(mono, wall_now());
    h.messages_per_s = msg_rate_;
    h.messages = rx_->messages();
    h.rejected = rx_->not_used();
    // A file has no board behind it, so has_rate is set only for the library, and only when it has
    // a device to measure.
    if (o_.file.empty())
        h.has_rate = library_recv_rate(&h.rate_bytes_s);
    // last_data_ starts at the beginning of run(), so the note also appears when no record ever
    // came. After 7.8 s of silence it says 7 s, since the cast drops the fraction.
    if (o_.file.empty() && mono - last_data_ > 5.0)
        h.note = "no records from the library for " + std::to_string(static_cast<int>(mono - last_data_)) +
            " s (is the board streaming?)";
    // A report stays in the view for 30 s after it came. It goes on its own line when the silence
    // note is already there.
    const std::string report = last_library_report(30.0);
    if (!report.empty())
        h.note += (h.note.empty() ? "library: " : "\nlibrary: ") + report;
    // The table's share is the terminal height less 9: a 40-row terminal passes 31. The size is
    // asked for on each redraw, so a resized window is followed within a second.
    const size_t rows = tty_ ? terminal_rows() : 0;
    std::string screen = render_view(rx_->table(), h, rows > 9 ? rows - 9 : 0);
    if (tty_) {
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
}

void Program::write_json(double mono)
{
    if (o_.json_dir.empty())
        return;
    std::string err;
    // A failed write is reported but not fatal; the next tick tries again.
    if (!write_file_atomic(o_.json_dir, "aircraft.json",
                           aircraft_json(rx_->table(), rx_->now(mono, wall_now()), rx_->messages()), &err))
        std::fprintf(stderr, "vardo-adsb: %s\n", err.c_str());
}

// Takes what is pending; a file is read in bounded chunks so the outputs
// keep being serviced while a long recording streams in. Returns whether
// more is waiting.
bool Program::take_records(double mono, int& code)
{
    // At most 16 reads per pass. With a long file the loop then ends with more still waiting, and
    // the caller polls with a zero timeout so that the clients get their turn without slowing the
    // reading.
    for (int k = 0; k < 16 && !source_done_; ++k) {
        text_.clear();
        const Source::Status st = source_->read(text_);
        if (st == Source::Status::Data) {
            rx_->feed(text_, mono, wall_now());
            last_data_ = mono;
            // Returning true makes the next pass come at once, and that read finds Nothing when no
            // new records have come, which brings back the 50 ms wait.
            if (o_.file.empty())
                return true;  // the library hands out everything in one read
            continue;
        }
        if (st == Source::Status::End) {
            // Runs once, because source_done_ keeps later passes out of the loop.
            rx_->finish(mono, wall_now());
            source_done_ = true;
            ended_ = o_.duration <= 0;  // with a duration: keep serving until it ends
        } else if (st == Source::Status::Error) {
            std::fprintf(stderr, "vardo-adsb: %s\n", source_->error().c_str());
            code = 1;
            // An error ends the loop even under --duration, unlike the end of a file.
            source_done_ = ended_ = true;
        }
        return false;
    }
    // Reached after 16 chunks, with true, or directly once the source is done, with false, so that
    // a finished file does not keep the loop spinning.
    return !source_done_;
}

// Once a second: expiry, message rate, JSON file and view.
void Program::tick(double mono)
{
    // Aircraft silent for 60 s go first, so the file, the web documents and the view written below
    // no longer show them.
    rx_->expire(mono, wall_now(), 60.0);
    const uint64_t m = rx_->messages();
    // Divides by the time that really passed: 250 new messages in 1.25 s give 200 per second. The
    // lower bound of 1 ms avoids a division by zero.
    msg_rate_ = (m - last_messages_) / std::max(mono - last_tick_, 1e-3);
    last_messages_ = m;
    last_tick_ = mono;
    // Stepping from the planned time keeps the ticks from drifting: one due at 10.0 and run at
    // 10.03 is followed by 11.0. After a stall, say at 13.2, the plan starts again at 14.2, so
    // missed ticks are not made up in a burst.
    next_tick_ += 1.0;
    if (next_tick_ < mono)
        next_tick_ = mono + 1.0;
    write_json(mono);
    publish_web(mono);
    show(mono);
}

void Program::publish_web(double mono)
{
    if (!web_)
        return;
    WebFeed::Status st;
    // As in the view, the board's rate is asked for only when the library is the source.
    if (o_.file.empty())
        st.has_board_rate = library_recv_rate(&st.board_rate_bytes_s);
    st.library_report = last_library_report(30.0);
    web_->tick(*rx_, rx_->now(mono, wall_now()), st);
}

// How long the loop may sleep: 0 ms while records wait, else 50 ms, shortened near the end of
// --duration. With 0.03 s left it is 30 ms; time already overrun gives 0, since a negative timeout
// would make poll wait without limit.
int Program::poll_timeout(bool more) const
{
    int timeout = more ? 0 : 50;
    if (o_.duration > 0) {
        const double left = o_.duration - (mono_now() - t0_);
        timeout = std::min(timeout, std::max(0, static_cast<int>(left * 1000.0)));
    }
    return timeout;
}

int Program::run()
{
    // One reading for all three, so the first rate, the silence note and the duration count from
    // the same moment. The first tick comes a second later.
    t0_ = last_tick_ = last_data_ = mono_now();
    next_tick_ = t0_ + 1.0;
    int code = 0;
    while (!g_stop && !ended_) {
        // One time for the whole pass, used for the duration test, the records and the tick.
        const double mono = mono_now();
        if (o_.duration > 0 && mono - t0_ >= o_.duration)
            break;
        // Records are taken before the servers are serviced, so that output made from them need
        // not wait for another pass.
        const bool more = take_records(mono, code);
        if (beast_)
            beast_->service();
        if (sbs_)
            sbs_->service();
        if (results_)
            results_->service();
        // low_band_ is set only after web_ has started, so web_ needs no test of its own here.
        if (low_band_ && low_band_->take(spectrum_))
            web_->on_spectrum(spectrum_);
        if (mono >= next_tick_)
            tick(mono);
        // Leaves before the poll, so the end of a file is not followed by a pointless wait.
        if (ended_)
            break;
        // Rebuilt on each pass, because clients connect and leave between passes.
        fds_.clear();
        // A finished file is left out: at its end it would count as readable and make every poll
        // return at once. A source with a negative descriptor is not watched, and the timeout
        // alone paces its reads.
        if (!source_done_ && source_->fd() >= 0)
            fds_.push_back(pollfd{source_->fd(), POLLIN, 0});
        if (beast_)
            beast_->fds(fds_);
        if (sbs_)
            sbs_->fds(fds_);
        if (results_)
            results_->fds(fds_);
        ::poll(fds_.data(), fds_.size(), poll_timeout(more));
    }
    // 0 after a signal, the end of the duration or the end of the file; 1 after a read error.
    return code;
}

void Program::summary()
{
    // The library's reports while it stops (after main) go to standard error.
    library_reports_to_stderr();
    // Ends the flow of frames before the web feed is stopped further down.
    if (low_band_)
        library_low_band_stop();
    const double mono = mono_now();
    // The last tick may be almost a second old, so the file and the view are brought up to date
    // with the final records. With --raw, show() prints nothing.
    write_json(mono);
    show(mono);
    const auto& rc = rx_->record_counts();
    const auto& tc = rx_->table().counts();
    std::fprintf(stderr,
                 "vardo-adsb: %llu Mode S messages, %llu GPS records, %zu aircraft; not used: %llu "
                 "(bad parity %llu, unknown address %llu), %llu malformed records, %llu positions "
                 "rejected\n",
                 static_cast<unsigned long long>(rc.mode_s), static_cast<unsigned long long>(rc.gps),
                 rx_->table().size(), static_cast<unsigned long long>(rx_->not_used()),
                 static_cast<unsigned long long>(tc.bad_crc),
                 static_cast<unsigned long long>(tc.unknown_address),
                 static_cast<unsigned long long>(rc.bad_packets + rc.bad_chars),
                 static_cast<unsigned long long>(tc.positions_rejected));
    // The pointers are null for outputs that are off. Lines about dropped or refused clients
    // appear only when there were some.
    for (TcpServer* s : {beast_.get(), sbs_.get()}) {
        if (s && s->stats().dropped_slow)
            std::fprintf(stderr, "vardo-adsb: %s output dropped %llu slow clients\n", s->name().c_str(),
                         static_cast<unsigned long long>(s->stats().dropped_slow));
        if (s && s->stats().refused)
            std::fprintf(stderr, "vardo-adsb: %s output refused %llu connections beyond %s\n",
                         s->name().c_str(), static_cast<unsigned long long>(s->stats().refused),
                         "its 256 clients");
    }
    if (web_) {
        // The web server is stopped before its counters are read for the report.
        web_->stop();
        const auto hs = web_->server().stats();
        if (hs.refused || hs.bad)
            std::fprintf(stderr, "vardo-adsb: web server refused %llu connections, %llu bad requests\n",
                         static_cast<unsigned long long>(hs.refused),
                         static_cast<unsigned long long>(hs.bad));
    }
    if (results_) {
        // The figures come from two places: the input counts the packets it parsed, while the
        // aircraft table counts which results it applied or refused.
        const ResultsInput::Stats st = results_->stats();
        std::fprintf(stderr,
                     "vardo-adsb: results input: %llu results, %llu applied, %llu refused (the aircraft has "
                     "ADS-B, or not a position), %llu packets without the MLAT marker, %llu malformed\n",
                     static_cast<unsigned long long>(st.packets.results),
                     static_cast<unsigned long long>(tc.results),
                     static_cast<unsigned long long>(tc.results_refused),
                     static_cast<unsigned long long>(st.packets.not_results),
                     static_cast<unsigned long long>(st.packets.bad_packets));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int status = parse_options(argc, argv, o);
    if (status >= 0)
        return status;
    // Installed before the board is probed and the ports are opened, so a Ctrl-C during start-up
    // sets the flag and run() leaves without a pass.
    install_signal_handlers();
    // Reports go straight to standard error when there is no live view to show them, that is with
    // --raw or when standard output is not a terminal. This has to precede open(), whose error
    // sentences refer to the reports above.
    capture_library_reports(o.raw || !::isatty(STDOUT_FILENO));

    Program program(o);
    std::string err;
    // A failed open exits with 1 and without a summary, since the receiver may not exist yet.
    if (!program.open(&err))
        return fail(err);
    const int code = program.run();
    program.summary();
    return code;
}
