/*
 * Serves published JSON documents and files from configured directories over HTTP, with httplib
 * parsing the requests and this code owning the sockets. One acceptor thread polls the listening
 * socket and the connections waiting for a request, and hands those with input to a pool of
 * workers. A worker serves one request, then closes the connection or gives it back and wakes the
 * acceptor through an eventfd. Each connection has one owner at a time, passed on as a unique_ptr,
 * so its fields need no lock; the mutex covers the two hand-over queues and the documents.
 * Directories are added before start(), documents may be published at any time, and stop() joins
 * the threads before their shared state is taken down.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <httplib.h>

namespace vardo {
namespace adsb {

namespace {

// Monotonic time, so setting the wall clock neither closes idle connections early nor keeps them
// longer. 12 s and 345678901 ns give 12345.
int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One client connection. Bytes read ahead of the request being parsed (a
// pipelined next request) stay in `in` for the next one.
struct Connection {
    int fd = -1;
    std::string in;
    // Index in `in` of the first byte not yet given to httplib; pos == in.size() means nothing is
    // left over.
    size_t pos = 0;
    int64_t idle_since_ms = 0;
    unsigned requests = 0;
    std::string peer;
    int peer_port = 0;

    // Owning the descriptor here means that dropping the unique_ptr is what closes the socket,
    // whichever thread does it.
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool buffered() const { return pos < in.size(); }
};

// httplib's view of one request on a connection: reads and writes with
// timeouts, counts the request's bytes against the bound.
class ConnectionStream : public httplib::Stream {
public:
    // Made anew for each request, so the byte count starts at zero while the read-ahead bytes stay
    // in the Connection. Both references must outlive the stream.
    ConnectionStream(Connection& c, const HttpServer::Limits& l) : c_(c), l_(l) { }

    // Bytes already read ahead count as readable. poll knows of the socket alone and would wait
    // out the timeout on a pipelined request that is already here.
    bool is_readable() const override { return c_.buffered() || wait(POLLIN, l_.read_timeout_ms); }
    bool is_writable() const override { return wait(POLLOUT, l_.write_timeout_ms); }

    ssize_t read(char* ptr, size_t size) override
    {
        // A client that closed and one that stalled both give -1 here; failed() tells them apart
        // afterwards.
        if (!c_.buffered() && !fill())
            return -1;
        size_t n = std::min(size, c_.in.size() - c_.pos);
        // The bound covers all bytes of the request, headers included. With a bound of 8192 and
        // 8000 taken, a further 300 make 8300: nothing of them is delivered and the request fails.
        if (taken_ + n > l_.max_request_bytes) {
            over_ = true;
            return -1;
        }
        std::memcpy(ptr, c_.in.data() + c_.pos, n);
        c_.pos += n;
        taken_ += n;
        return static_cast<ssize_t>(n);
    }

    // Sends everything or fails: a short send continues at the new offset, and a full socket
    // buffer waits for room. The timeout applies to each wait, not to the whole response.
    ssize_t write(const char* ptr, size_t size) override
    {
        size_t off = 0;
        while (off < size) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise
            // SIGPIPE would by default end the process.
            const ssize_t n = ::send(c_.fd, ptr + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, l_.write_timeout_ms))
                continue;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = c_.peer;
        port = c_.peer_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 0;
    }
    int socket() const override { return c_.fd; }

    // True for a request over the size bound or a read that timed out, the cases the worker counts
    // as bad. A client that closes the connection is not among them.
    bool failed() const { return over_ || failed_; }

private:
    bool wait(short ev, int timeout_ms) const
    {
        pollfd p{c_.fd, ev, 0};
        for (;;) {
            const int r = ::poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR)
                continue;
            // Hang-up and error count as ready too: the recv or send that follows then reports the
            // actual condition, where a plain false would look like a timeout.
            return r > 0 && (p.revents & (ev | POLLHUP | POLLERR)) != 0;
        }
    }

    // Gets at least one more byte into the buffer or returns false. It is called when the buffer
    // is used up, so dropping the first `pos` bytes empties it and a long-lived connection does
    // not pile up old requests.
    bool fill()
    {
        if (c_.pos > 0) {
            c_.in.erase(0, c_.pos);
            c_.pos = 0;
        }
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c_.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c_.in.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n == 0)
                return false;  // closed by the client
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN, l_.read_timeout_ms))
                continue;
            // A poll that times out does not set errno, so the EAGAIN of the recv above still
            // stands here and marks the stall. A reset connection leaves another value and is not
            // counted as failed.
            failed_ = errno == EAGAIN || errno == EWOULDBLOCK;  // stalled past the read timeout
            return false;
        }
    }

    Connection& c_;
    const HttpServer::Limits& l_;
    size_t taken_ = 0;
    bool over_ = false;
    bool failed_ = false;
};

// httplib's server with its request processing reached directly: the
// connections are handed to it by our own acceptor.
class Engine : public httplib::Server {
public:
    using httplib::Server::process_request;
};

}  // namespace

// All state shared by the threads. It lives behind a pointer whose address stays fixed, which the
// route handlers and thread functions rely on, as they capture it.
struct HttpServer::Impl {
    Limits limits;
    Engine engine;
    // Read by the workers without a lock, so it must not change once start() has launched them.
    std::vector<std::pair<std::string, std::string>> dirs;  // prefix, real path

    int listen_fd = -1;
    int wake_fd = -1;  // eventfd: a worker returned a connection, or stop
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> workers;

    // Connections waiting for a request: the acceptor's alone.
    std::vector<std::unique_ptr<Connection>> idle;

    std::mutex m;  // guards ready, returned and the documents
    std::condition_variable cv;
    std::deque<std::unique_ptr<Connection>> ready;      // have bytes, wait for a worker
    std::vector<std::unique_ptr<Connection>> returned;  // served, back to wait for the next request
    std::map<std::string, std::shared_ptr<const std::string>> docs;

    // `open` counts a connection from accept until close_connection, wherever it is held, and is
    // what the connection limit is compared with; `busy` counts requests being processed.
    std::atomic<size_t> open{0}, busy{0};
    std::atomic<uint64_t> accepted{0}, refused{0}, requests{0}, not_found{0}, bad{0}, idle_closed{0};

    explicit Impl(Limits l) : limits(l) { routes(); }

    void routes();
    void serve_file(const httplib::Request& req, httplib::Response& res);
    void accept_all();
    void acceptor_loop();
    void worker_loop();
    void wake()
    {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    // The socket is closed before the count drops, so a place is not reported free while its
    // descriptor is still in use.
    void close_connection(std::unique_ptr<Connection>& c)
    {
        c.reset();
        open.fetch_sub(1);
    }
};

// Picks the type by the end of the name, case-sensitively. The table order does not matter:
// "a.geojson" ends in "ojson", not ".json", so the shorter entry cannot catch it.
const char* content_type_for(const std::string& name)
{
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".geojson", "application/geo+json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& t : kTypes) {
        const size_t n = std::strlen(t.first);
        if (name.size() >= n && name.compare(name.size() - n, n, t.first) == 0)
            return t.second;
    }
    return "application/octet-stream";
}

// Maps a URL path to a regular file below root, or returns an empty string. root must be a real
// path without a trailing slash, as add_directory stores it. With root "/srv/web", "/js/app.js"
// gives "/srv/web/js/app.js" if that file exists, and "/js/" looks for index.html in js; "/js"
// names a directory and is refused.
std::string resolve_web_path(const std::string& root, const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos)
        return std::string();
    std::string rel = path;
    if (rel.back() == '/')
        rel += "index.html";
    // Every segment must be a plain name.
    size_t at = 1;
    // The path cannot end in a slash here, so an empty segment means a doubled one, as in "/a//b".
    // After the last segment `at` is size + 1, which ends the loop.
    while (at <= rel.size()) {
        size_t end = rel.find('/', at);
        if (end == std::string::npos)
            end = rel.size();
        const std::string seg = rel.substr(at, end - at);
        if (seg.empty() || seg == "." || seg == "..")
            return std::string();
        at = end + 1;
    }
    const std::string full = root + rel;
    char real[PATH_MAX];
    // Resolves symbolic links, so the check below sees where the file really lies. A file that
    // does not exist fails here.
    if (!::realpath(full.c_str(), real))
        return std::string();
    const std::string r = real;
    // The character after the root must be a slash; a bare prefix comparison would let
    // "/srv/web2/x" pass for the root "/srv/web".
    if (r.size() <= root.size() || r.compare(0, root.size(), root) != 0 || r[root.size()] != '/')
        return std::string();
    struct stat st;
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return r;
}

void HttpServer::Impl::routes()
{
    engine.set_payload_max_length(limits.max_request_bytes);
    // Runs ahead of both routes, so it counts requests whatever their outcome there. HEAD is let
    // through because httplib answers it with the Get handlers.
    engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        requests.fetch_add(1, std::memory_order_relaxed);
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("only GET and HEAD\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    engine.Get("/data/.*", [this](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<const std::string> doc;
        {
            // The lock is held just to copy the pointer. If publish() replaces the document
            // meanwhile, this response still holds the old one whole.
            std::lock_guard<std::mutex> lock(m);
            auto it = docs.find(req.path);
            if (it != docs.end())
                doc = it->second;
        }
        if (!doc) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*doc, "application/json");
    });
    // Must be registered after the /data/ route: httplib takes the first pattern that matches, and
    // this one matches every path.
    engine.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_file(req, res); });
    engine.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404)
            not_found.fetch_add(1, std::memory_order_relaxed);
        else if (res.status == 400 || res.status == 413 || res.status == 414)
            bad.fetch_add(1, std::memory_order_relaxed);
        // Keeps a body that a handler has set, such as the 405 text, and gives the others their
        // status number.
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
}

void HttpServer::Impl::serve_file(const httplib::Request& req, httplib::Response& res)
{
    // The longest prefix that matches names the directory.
    const std::pair<std::string, std::string>* best = nullptr;
    // With "/" and "/map/" registered, "/map/x.js" matches both, and the longer one leaves "x.js"
    // to look up in its directory. Prefixes need their trailing slash: "/map" would leave "/x.js",
    // and the doubled slash is then refused.
    for (const auto& d : dirs)
        if (req.path.compare(0, d.first.size(), d.first) == 0 &&
            (!best || d.first.size() > best->first.size()))
            best = &d;
    std::string file;
    if (best)
        file = resolve_web_path(best->second, "/" + req.path.substr(best->first.size()));
    std::string body;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        // A file that cannot be read or exceeds max_file_bytes is answered with 404, just like a
        // missing one. An empty file is served with an empty body.
        if (in && ss.str().size() <= limits.max_file_bytes)
            body = ss.str();
        else
            file.clear();
    }
    if (file.empty()) {
        res.status = 404;
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(body), content_type_for(file));
}

// Takes connections until the queue is empty. It runs on the acceptor thread, so it may add to
// `idle` without a lock.
void HttpServer::Impl::accept_all()
{
    static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                "Retry-After: 1\r\nConnection: close\r\n\r\n";
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd =
            ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // EAGAIN: all taken; EMFILE and the like: next time
        }
        // This thread alone raises `open` while workers can lower it, so a stale value can refuse
        // one connection too many but not exceed the limit.
        if (open.load() >= limits.max_connections) {
            (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            refused.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Turns off Nagle's algorithm, which could hold back the small last part of a response
        // until the client acknowledges the earlier ones.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        c->peer = ip;
        c->peer_port = ntohs(sa.sin_port);
        c->idle_since_ms = mono_ms();
        open.fetch_add(1);
        accepted.fetch_add(1, std::memory_order_relaxed);
        idle.push_back(std::move(c));
    }
}

// Each round takes back the served connections, polls, hands over or closes the idle ones, and
// accepts new ones last. In fds, 0 is the listening socket, 1 the eventfd, and i + 2 belongs to
// idle[i].
void HttpServer::Impl::acceptor_loop()
{
    std::vector<pollfd> fds;
    std::vector<std::unique_ptr<Connection>> to_workers;
    while (!stopping.load()) {
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto& c : returned) {
                // The idle time starts again after each served request, so the timeout measures
                // silence between requests, not the age of the connection.
                c->idle_since_ms = mono_ms();
                idle.push_back(std::move(c));
            }
            returned.clear();
        }
        fds.clear();
        fds.push_back(pollfd{listen_fd, POLLIN, 0});
        fds.push_back(pollfd{wake_fd, POLLIN, 0});
        bool buffered = false;
        for (const auto& c : idle) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            buffered = buffered || c->buffered();
        }
        // A pipelined request already in the buffer makes no socket readable, so poll must not
        // wait then. Otherwise 500 ms bounds how late an idle timeout is noticed.
        const int r = ::poll(fds.data(), fds.size(), buffered ? 0 : 500);
        if (r < 0 && errno != EINTR)
            break;
        // Reading resets the eventfd to zero, however many wakes were added; left unread, it would
        // make every later poll return at once.
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wake_fd, &v, sizeof v);
        }
        // Hand over the connections that have a request coming; close the
        // ones idle for too long.
        const int64_t now = mono_ms();
        size_t keep = 0;
        for (size_t i = 0; i < idle.size(); ++i) {
            auto& c = idle[i];
            const short ev = i + 2 < fds.size() ? fds[i + 2].revents : 0;
            // A hang-up also goes to a worker, whose read finds the end of the stream and closes
            // the connection.
            if (c->buffered() || (ev & (POLLIN | POLLHUP | POLLERR))) {
                to_workers.push_back(std::move(c));
            } else if (now - c->idle_since_ms > limits.idle_timeout_ms) {
                idle_closed.fetch_add(1, std::memory_order_relaxed);
                close_connection(c);
            } else {
                // Closes the gaps in place: if the second of four leaves, entries 0, 2 and 3 land
                // at 0, 1 and 2 and the vector shrinks to three. Before the first gap an entry is
                // moved onto itself, which unique_ptr defines as keeping its value.
                idle[keep++] = std::move(c);
            }
        }
        idle.resize(keep);
        if (!to_workers.empty()) {
            {
                std::lock_guard<std::mutex> lock(m);
                for (auto& c : to_workers)
                    ready.push_back(std::move(c));
            }
            to_workers.clear();
            cv.notify_all();
        }
        // Kept until after the loop above, since new entries in `idle` would have no matching poll
        // result in this round.
        if (fds[0].revents & POLLIN)
            accept_all();
    }
}

void HttpServer::Impl::worker_loop()
{
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return stopping.load() || !ready.empty(); });
            if (stopping.load())
                return;
            c = std::move(ready.front());
            ready.pop_front();
        }
        ConnectionStream strm(*c, limits);
        bool closed = false;
        // The hundredth request on a connection is its last. httplib is told beforehand, so that
        // the response can announce the close.
        const bool last = ++c->requests >= 100;
        busy.fetch_add(1);
        const bool ok = engine.process_request(strm, last, closed, nullptr);
        busy.fetch_sub(1);
        if (strm.failed())
            bad.fetch_add(1, std::memory_order_relaxed);
        if (!ok || closed || last || stopping.load()) {
            close_connection(c);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m);
            // From here the acceptor may pass the connection to another worker, so neither it nor
            // the stream may be touched again. Queueing comes before wake(), so the woken acceptor
            // finds it.
            returned.push_back(std::move(c));
        }
        wake();
    }
}

HttpServer::HttpServer() : HttpServer(Limits()) { }

HttpServer::HttpServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) { }

HttpServer::~HttpServer()
{
    stop();
}

// Call before start(). The directory is stored as its real path, which resolve_web_path compares
// resolved files with; a relative or linked path would not match them.
bool HttpServer::add_directory(const std::string& prefix, const std::string& dir, std::string* error)
{
    char real[PATH_MAX];
    struct stat st;
    if (!::realpath(dir.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = "the web directory " + dir + " is not a directory";
        return false;
    }
    impl_->dirs.emplace_back(prefix, real);
    return true;
}

// Everything that can fail by return value comes before the threads are launched, so a false
// return leaves none running.
bool HttpServer::start(const std::string& address, uint16_t port, std::string* error)
{
    Impl& d = *impl_;
    auto fail = [&](const std::string& what, int err) {
        if (error) {
            std::ostringstream os;
            os << "cannot open the HTTP server on " << address << ":" << port << ": " << what;
            if (err)
                os << " (" << std::strerror(err) << ")";
            *error = os.str();
        }
        if (d.listen_fd >= 0)
            ::close(d.listen_fd);
        d.listen_fd = -1;
        return false;
    };
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return fail("the address is not an IPv4 address", 0);
    d.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d.listen_fd < 0)
        return fail("no socket", errno);
    const int one = 1;
    if (::setsockopt(d.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("setsockopt failed", errno);
    if (::bind(d.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is saved first because later library calls may overwrite it.
        const int e = errno;
        if (e == EADDRINUSE)
            return fail("the port is already in use by another program", 0);
        return fail("bind failed", e);
    }
    if (::listen(d.listen_fd, SOMAXCONN) != 0)
        return fail("listen failed", errno);
    // Reads back the port actually bound: with port 0 the system picks a free one, and port_ then
    // holds that choice.
    socklen_t len = sizeof sa;
    if (::getsockname(d.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return fail("getsockname failed", errno);
    port_ = ntohs(sa.sin_port);
    d.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wake_fd < 0)
        return fail("no eventfd", errno);
    d.acceptor = std::thread([&d] { d.acceptor_loop(); });
    // A setting of 0 workers still starts one; with none, queued connections would wait forever.
    for (size_t i = 0; i < std::max<size_t>(1, d.limits.workers); ++i)
        d.workers.emplace_back([&d] { d.worker_loop(); });
    return true;
}

// Replaces the whole document at `path`, which is the full request path including "/data/". The
// text is moved into place before the lock is taken, so readers wait just for a pointer swap.
void HttpServer::publish(const std::string& path, std::string body)
{
    auto doc = std::make_shared<const std::string>(std::move(body));
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->docs[path] = std::move(doc);
}

void HttpServer::stop()
{
    Impl& d = *impl_;
    // The first call does the work and later ones return, so the destructor may follow an explicit
    // stop(). The flag is not cleared again: a stopped server cannot be restarted.
    if (d.stopping.exchange(true))
        return;
    if (d.wake_fd >= 0)
        d.wake();
    d.cv.notify_all();
    // Both joins come before the clean-up: the threads use `idle` without a lock, and a worker
    // finishing a request may still write to the eventfd.
    if (d.acceptor.joinable())
        d.acceptor.join();
    for (auto& t : d.workers)
        t.join();
    d.workers.clear();
    d.idle.clear();
    d.ready.clear();
    d.returned.clear();
    if (d.listen_fd >= 0)
        ::close(d.listen_fd);
    if (d.wake_fd >= 0)
        ::close(d.wake_fd);
    d.listen_fd = d.wake_fd = -1;
}

// Each counter is read on its own, so under load the values may come from slightly different
// moments and need not add up.
HttpServer::Stats HttpServer::stats() const
{
    const Impl& d = *impl_;
    Stats s;
    s.accepted = d.accepted.load();
    s.refused = d.refused.load();
    s.requests = d.requests.load();
    s.not_found = d.not_found.load();
    s.bad = d.bad.load();
    s.idle_closed = d.idle_closed.load();
    s.connections = d.open.load();
    s.busy = d.busy.load();
    return s;
}

}  // namespace adsb
}  // namespace vardo
