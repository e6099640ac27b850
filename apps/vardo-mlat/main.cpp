// vardo-mlat: multilateration over a network of receivers. Connects to
// every receiver's binary feed (vardo-adsb --beast-port), learns each
// receiver's position from the GPS packets in its feed, synchronises their
// clocks on ADS-B aircraft and places the aircraft that send no position
// from the differences of the times their replies arrive (mlat_core).
//
// One thread: poll() on every connection (at most 50 ms), feed the engine,
// process the groups whose hold has passed, and once a second write
// aircraft.json and expire old aircraft.
#include <signal.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine.h"
#include "feed_parser.h"
#include "json_out.h"
#include "outputs.h"
#include "tcp_client.h"
#include "tcp_server.h"

namespace {

using namespace vardo;
using namespace vardo::mlat;

// A signal handler may write an object of this type while the main code reads it. run() tests it
// at the top of each pass, so a stop never cuts a pass short.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Seconds on a clock that does not jump when the system time is set; run() measures the duration
// and the ticks with it. The value has no meaning as a date.
double mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Seconds since 1970, for the times given to the outputs. This clock can be stepped, so run()
// takes no interval from it.
double wall_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Filled by parse_options. Duration 0 means no time limit and sbs_port -1 means no SBS server,
// while sbs_port 0 is a real request for a free port.
struct Options {
    std::string json_dir;
    double duration = 0;
    int sbs_port = -1;
    std::string results_to;
    bool allow_non_loopback = false;
    std::vector<std::string> receivers;
    // Parsed addresses.
    std::vector<std::pair<std::string, uint16_t>> feeds;
    std::string results_host;
    uint16_t results_port = 0;
};

// Returns the exit status of a wrong command line, so parse_options can hand it straight on and
// main() ends with it.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "vardo-mlat: %s\nTry 'vardo-mlat --help'.\n", what.c_str());
    return 2;
}

// Returns -1 when the program should start, otherwise the exit status to end with. The addresses
// are parsed and checked here, before any connection is opened, and the first bad one ends the
// check with its message.
int parse_options(int argc, char** argv, Options& o)
{
    using namespace vardo::cli;
    CLI::App app{"Locates aircraft from the times their replies reach several receivers\n"
                 "(multilateration). Each HOST:PORT is a receiver's binary feed as vardo-adsb\n"
                 "serves it (--beast-port): Mode S packets with the GPS time of day and GPS\n"
                 "position packets, from which the receiver's position is learnt. Needs 4\n"
                 "receivers (3 with the aircraft's altitude) hearing a reply, and ADS-B\n"
                 "aircraft in common to synchronise their clocks.",
                 "vardo-mlat"};
    app.get_formatter()->column_width(26);
    app.footer("Exit status: 0 after a normal stop, 1 when the program cannot go on (port\n"
               "taken, directory not writable), 2 for a wrong command line.");
    // The callback stores the value and returns whether it is acceptable. An empty argument is
    // refused, which leaves the empty string free to mean that the option was not given.
    add_converted(
        app, "--json-dir", [&](const std::string& s) { return !(o.json_dir = s).empty(); },
        "needs a directory", "write DIR/aircraft.json every second")
        ->type_name("DIR");
    // The lower limit of 1e-9 keeps 0 out, because run() reads a duration of 0 as no limit.
    add_converted(
        app, "--duration", [&](const std::string& s) { return to_number(s, 1e-9, 1e9, o.duration); },
        "needs a number of seconds above 0", "stop after S seconds (default: run until Ctrl-C)")
        ->type_name("S");
    add_converted(
        app, "--sbs-port", [&](const std::string& s) { return to_port_or_off(s, o.sbs_port); },
        "needs a port number 0-65535 or off",
        "BaseStation (SBS-1) text output of the positions on\n127.0.0.1 (default off; 0 picks a free port)")
        ->type_name("N|off");
    add_converted(
        app, "--results-to", [&](const std::string& s) { return !(o.results_to = s).empty(); },
        "needs HOST:PORT",
        "send every position to a receiver's results input\n(vardo-adsb --results-port, 30104 by convention)")
        ->type_name("HOST:PORT");
    app.add_flag("--allow-non-loopback", o.allow_non_loopback,
                 "permit addresses outside 127.0.0.0/8 for the feeds\nand --results-to");
    app.add_option("receivers", o.receivers, "receivers' binary feeds")->type_name("HOST:PORT...");
    // A result of 0 or more is an exit status and ends the program at once; only a negative one
    // lets the checks below run.
    const int status = parse(app, argc, argv);
    if (status >= 0)
        return status;
    if (o.receivers.empty())
        return usage_error("needs the receivers' feeds, HOST:PORT ...");
    for (const std::string& r : o.receivers) {
        std::string host, err;
        uint16_t port = 0;
        if (!parse_host_port(r, &host, &port, &err))
            return usage_error(err);
        if (!o.allow_non_loopback && !is_loopback_host(host))
            return usage_error(r +
                               " is not a loopback address; add --allow-non-loopback to reach other hosts");
        o.feeds.emplace_back(host, port);
    }
    // Program::open adds one engine receiver per feed, so the limit has to hold before the engine
    // sees the list.
    if (o.feeds.size() > static_cast<size_t>(kMaxReceivers))
        return usage_error("at most " + std::to_string(kMaxReceivers) + " receivers");
    if (!o.results_to.empty()) {
        std::string err;
        if (!parse_host_port(o.results_to, &o.results_host, &o.results_port, &err))
            return usage_error("--results-to: " + err);
        if (!o.allow_non_loopback && !is_loopback_host(o.results_host))
            return usage_error("--results-to " + o.results_to +
                               " is not a loopback address; add --allow-non-loopback to reach other hosts");
    }
    return -1;
}

// One receiver: its connection and the parser of its feed.
struct Feed {
    std::unique_ptr<TcpClient> client;
    std::unique_ptr<FeedParser> parser;
    int id = -1;
};

// Keeps a reference to the Options, which must outlive it, and hands out callbacks that capture
// this, so an object must stay where it was built. engine_ is declared before feeds_ and is
// therefore destroyed after the clients and parsers whose callbacks use it.
class Program {
public:
    explicit Program(const Options& o)
        : o_(o), engine_(Engine::Config(), [this](const Result& r) { on_result(r); })
    {
    }

    bool open(std::string* err);
    int run();
    void summary() const;

private:
    void on_result(const Result& r);
    void tick(double wall);

    const Options& o_;
    Engine engine_;
    std::vector<Feed> feeds_;
    std::unique_ptr<adsb::TcpServer> sbs_;
    std::unique_ptr<TcpClient> results_;
    // Newest feed time in nanoseconds of the day, -1 before the first message. It may also go back
    // by more than 43200 s, which is how midnight passes: with 86399 s stored, a message at 1 s is
    // 86398 s behind and starts the new day.
    int64_t newest_ns_ = -1;
    std::string sbs_out_, results_out_;
};

bool Program::open(std::string* err)
{
    for (const auto& [host, port] : o_.feeds) {
        Feed f;
        // The engine's index for this receiver. summary() uses the same number to index feeds_, so
        // receivers must be added in the order in which the feeds are pushed.
        f.id = engine_.add_receiver(host + ":" + std::to_string(port));
        f.client = std::make_unique<TcpClient>(host, port);
        // The callbacks capture a copy of the number, because f is a local that is moved from at
        // the end of this pass of the loop.
        const int id = f.id;
        f.parser = std::make_unique<FeedParser>(
            [this, id](const FeedMessage& m) {
                engine_.on_message(id, m);
                // The newest time of any feed: groups older than it by the
                // hold are complete. A time far ahead (a receiver whose
                // clock jumped a day) does not move it more than 10 s.
                if (newest_ns_ < 0 || (m.time_ns > newest_ns_ && m.time_ns - newest_ns_ < 10000000000LL) ||
                    newest_ns_ - m.time_ns > 43200000000000LL)
                    newest_ns_ = m.time_ns;
            },
            [this, id](const FeedPosition& g) {
                Geodetic where;
                where.lat_deg = g.lat;
                where.lon_deg = g.lon;
                where.height_m = g.alt_m;
                // Tested before set_position is called, so the line is printed for a receiver that
                // had no position until this packet. A NaN coordinate fails both comparisons and
                // is ignored here and below.
                if (std::fabs(g.lat) <= 90 && std::fabs(g.lon) <= 180 && !engine_.receiver(id).has_position)
                    std::fprintf(stderr, "vardo-mlat: receiver %s at %.5f %.5f, %.0f m\n",
                                 engine_.receiver(id).name.c_str(), g.lat, g.lon, where.height_m);
                if (std::fabs(g.lat) <= 90 && std::fabs(g.lon) <= 180)
                    engine_.set_position(id, where);
            });
        // Moving f into feeds_ moves the unique_ptr but not the parser it owns, so this raw
        // pointer stays valid for as long as the Feed keeps the parser.
        FeedParser* parser = f.parser.get();
        f.client->on_data([parser](const char* d, size_t n) { parser->feed(d, n); });
        f.client->on_state([this, id](bool up) {
            std::fprintf(stderr, "vardo-mlat: receiver %s %s\n", engine_.receiver(id).name.c_str(),
                         up ? "connected" : "lost");
            if (!up)
                engine_.receiver_lost(id);
        });
        feeds_.push_back(std::move(f));
    }
    if (o_.sbs_port >= 0) {
        sbs_ = std::make_unique<adsb::TcpServer>("SBS");
        // A port that cannot be opened is fatal: open() returns false and main() exits with 1.
        if (!sbs_->listen("127.0.0.1", static_cast<uint16_t>(o_.sbs_port), err)) {
            *err += "; choose another with --sbs-port N";
            return false;
        }
        std::fprintf(stderr, "vardo-mlat: SBS output on 127.0.0.1:%u\n", sbs_->port());
    }
    if (!o_.results_host.empty())
        results_ = std::make_unique<TcpClient>(o_.results_host, o_.results_port);
    // Writing the file once before the loop makes an unusable directory stop the program at the
    // start, with exit status 1.
    if (!o_.json_dir.empty()) {
        if (!adsb::check_writable_dir(o_.json_dir, err) ||
            !adsb::write_file_atomic(o_.json_dir, "aircraft.json",
                                     mlat_aircraft_json(engine_, wall_now(), wall_now()), err))
            return false;
    }
    return true;
}

// Called by the engine for each result. It only appends to the two text buffers; run() sends them
// after advance(), so no socket is touched from inside the engine.
void Program::on_result(const Result& r)
{
    const double wall = wall_now();
    if (sbs_)
        sbs_out_ += mlat_sbs_line(r, utc_of_tod(r.tod, wall), wall);
    // Results go back only for aircraft that do not broadcast a position:
    // a receiver's own ADS-B positions are better than any fix.
    if (results_ && r.aircraft && r.aircraft->positions == 0)
        results_out_ += result_packets(r);
}

void Program::tick(double wall)
{
    // Expiry runs on feed time in seconds, not on the wall clock, and has nothing to measure
    // against until a first message has set newest_ns_.
    if (newest_ns_ >= 0)
        engine_.expire(newest_ns_ * 1e-9);
    // Unlike in open(), a failed write is only reported here, and the next tick tries again.
    if (!o_.json_dir.empty()) {
        std::string err;
        if (!adsb::write_file_atomic(o_.json_dir, "aircraft.json", mlat_aircraft_json(engine_, wall, wall),
                                     &err))
            std::fprintf(stderr, "vardo-mlat: %s\n", err.c_str());
    }
}

// Each pass goes from input to output: wait, read the feeds (which calls the engine through the
// parsers), advance the engine, send what on_result collected, then tick if it is due.
int Program::run()
{
    const double t0 = mono_now();
    double next_tick = t0 + 1.0;
    std::vector<pollfd> fds;
    while (!g_stop) {
        const double mono = mono_now();
        if (o_.duration > 0 && mono - t0 >= o_.duration)
            break;
        // The list is rebuilt on every pass, since each connection adds its own entries for its
        // present state. The clients get the same list back in service() to find the results of
        // poll().
        fds.clear();
        for (Feed& f : feeds_)
            f.client->fds(fds, mono);
        if (results_)
            results_->fds(fds, mono);
        if (sbs_)
            sbs_->fds(fds);
        // The cap makes the loop come round without any input, so that ticks and the stop flag are
        // still seen in time.
        int timeout = 50;
        if (o_.duration > 0)
            timeout = std::min(timeout, std::max(0, static_cast<int>((o_.duration - (mono - t0)) * 1000.0)));
        ::poll(fds.data(), fds.size(), timeout);
        // Read again because poll() may have waited; the clients and the tick test need the time
        // after the wait.
        const double now = mono_now();
        for (Feed& f : feeds_)
            f.client->service(fds, now);
        // Done after all feeds are serviced, so that the copies of a reply read in this pass from
        // different receivers are with the engine before it closes groups.
        if (newest_ns_ >= 0)
            engine_.advance(newest_ns_);
        if (sbs_) {
            // Text is handed over before service() is called, and the buffer is emptied afterwards
            // so that no line goes out twice.
            if (!sbs_out_.empty())
                sbs_->broadcast(sbs_out_);
            sbs_out_.clear();
            sbs_->service();
        }
        if (results_) {
            if (!results_out_.empty())
                results_->send(results_out_);
            results_out_.clear();
            results_->service(fds, now);
        }
        // Normally the beat is kept: due at 10.0 and seen at 10.02, the next tick is at 11.0.
        // After a stall until 13.0 it is 13.5, the larger of 11.0 and 13.5, so missed ticks are
        // not made up in a burst.
        if (now >= next_tick) {
            next_tick = std::max(next_tick + 1.0, now + 0.5);
            tick(wall_now());
        }
    }
    // One last tick, so that the file holds the state at the end and not that of up to a second
    // earlier.
    tick(wall_now());
    return 0;
}

void Program::summary() const
{
    const Engine::Counts& c = engine_.counts();
    for (int r = 0; r < engine_.receiver_count(); ++r) {
        const ReceiverInfo& ri = engine_.receiver(r);
        // Valid because receiver r of the engine is feeds_[r]; open() fills both in the same
        // order.
        const FeedParser::Counts& fc = feeds_[static_cast<size_t>(r)].parser->counts();
        const TcpClient::Stats& ts = feeds_[static_cast<size_t>(r)].client->stats();
        double off = 0;
        const bool synced = engine_.sync().offset(r, newest_ns_ * 1e-9, &off);
        // The string built for the clock text is a temporary that lives until the end of this
        // whole call, so its c_str() may be passed here but not kept in a variable first. An
        // offset of 2.5e-7 s prints as 250 ns.
        std::fprintf(
            stderr,
            "vardo-mlat: receiver %s: %llu messages, %llu used in fixes, %llu outvoted, %s; feed: "
            "%llu bad packets, %llu bad times, %llu results refused, %llu connection failures\n",
            ri.name.c_str(), static_cast<unsigned long long>(ri.messages),
            static_cast<unsigned long long>(ri.used), static_cast<unsigned long long>(ri.outvoted),
            synced ? ("clock " + std::to_string(static_cast<int>(std::lround(off * 1e9))) +
                      " ns from receiver " + engine_.receiver(engine_.sync().root()).name)
                         .c_str()
                   : "clock not synchronised",
            static_cast<unsigned long long>(fc.bad_packets), static_cast<unsigned long long>(fc.bad_times),
            static_cast<unsigned long long>(fc.mlat_results), static_cast<unsigned long long>(ts.failures));
    }
    std::fprintf(
        stderr,
        "vardo-mlat: %llu replies matched, %llu clock references, %llu fixes (%llu outvoted), refused: "
        "%llu too few receivers, %llu on a line, %llu not converged, %llu poor geometry, %llu "
        "inconsistent; %llu gated by the tracker; %llu aircraft placed\n",
        static_cast<unsigned long long>(c.groups), static_cast<unsigned long long>(c.references),
        static_cast<unsigned long long>(c.solved), static_cast<unsigned long long>(c.outvoted),
        static_cast<unsigned long long>(c.too_few),
        static_cast<unsigned long long>(c.refused[static_cast<int>(SolveStatus::ReceiversOnALine)]),
        static_cast<unsigned long long>(c.refused[static_cast<int>(SolveStatus::NoConvergence)]),
        static_cast<unsigned long long>(c.refused[static_cast<int>(SolveStatus::PoorGeometry)]),
        static_cast<unsigned long long>(c.refused[static_cast<int>(SolveStatus::Inconsistent)]),
        static_cast<unsigned long long>(c.track_rejected),
        static_cast<unsigned long long>(engine_.tracker().size()));
    const ClockSync::Counts& sc = engine_.sync().counts();
    std::fprintf(stderr,
                 "vardo-mlat: clock sync: %llu pair observations, %llu outliers, %llu pair restarts\n",
                 static_cast<unsigned long long>(sc.observations),
                 static_cast<unsigned long long>(sc.outliers), static_cast<unsigned long long>(sc.resets));
    if (results_)
        std::fprintf(stderr, "vardo-mlat: results to %s: %llu bytes sent, %llu dropped\n",
                     results_->address().c_str(),
                     static_cast<unsigned long long>(results_->stats().bytes_out),
                     static_cast<unsigned long long>(results_->stats().dropped_bytes));
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int status = parse_options(argc, argv, o);
    if (status >= 0)
        return status;
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // A signal also interrupts poll(), so the loop reaches its test of g_stop without waiting out
    // the timeout.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the other side has closed would otherwise end the process; ignored,
    // the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    // Declared after o, so it is destroyed first and its reference to the options stays valid.
    Program p(o);
    std::string err;
    if (!p.open(&err)) {
        std::fprintf(stderr, "vardo-mlat: %s\n", err.c_str());
        return 1;
    }
    const int code = p.run();
    p.summary();
    return code;
}
