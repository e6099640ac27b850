// One client connection: reads command lines and answers them. Every reply
// is a decimal integer line ending in a bare "\n" (negative = -errno), since
// the client reads the bytes after a number as fixed counts.
#include "context_xml.h"
#include "device_model.h"
#include "iiod_server.h"
#include "rx_stream.h"
#include "sim_resources.h"
#include "tx_sink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace vardo::sim {

namespace {

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) {
            out.push_back(line.substr(i));
            return out;
        }
        out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
}

bool parse_size(const std::string& s, size_t& out)
{
    if (s.empty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    out = static_cast<size_t>(std::strtoull(s.c_str(), nullptr, 10));
    return true;
}

// How long an OPEN waits for another connection's buffer on the same DMA
// device to go: longer than the 5 ms a streaming refill needs to notice its
// client has closed the socket.
constexpr int kClaimWaitMs = 1000;

// Largest attribute value a client may send; iiod's own limit is a page.
constexpr size_t kMaxAttrWrite = 1 << 20;

struct OpenBuffer {
    size_t samples = 0;
    std::string mask;
    size_t sample_size = 4;
    std::unique_ptr<RxStream> rx;
    std::unique_ptr<TxSink> tx;
};

class Session {
public:
    Session(Board& board, SimResources& res, int fd, const std::atomic<bool>& stop)
        : board_(board), res_(res), sock_(fd, false), stop_(stop)
    {
    }

    void run()
    {
        std::string line;
        while (!stop_.load() && sock_.read_line(line)) {
            if (line.empty())
                continue;
            if (!dispatch(split(line)))
                break;
        }
        // Leave the peer an orderly end of stream; the descriptor itself is
        // closed by the server once this thread is joined. Buffers the
        // client did not close go with the connection.
        ::shutdown(sock_.fd(), SHUT_RDWR);
        for (auto& b : buffers_) {
            board_.release_dma(b.first, this);
            board_.journal_buffer(b.first, false);
        }
        buffers_.clear();
    }

private:
    bool dispatch(const std::vector<std::string>& t)
    {
        const std::string& cmd = t[0];
        if (cmd == "PRINT") {
            std::string xml = context_xml(board_.missing_phy.load());
            return sock_.write_int(static_cast<long long>(xml.size())) && sock_.write_str(xml) &&
                sock_.write_str("\n");
        }
        if (cmd == "VERSION")
            return sock_.write_str("0.24.vardsim\n");
        if (cmd == "TIMEOUT" || cmd == "SET")
            return sock_.write_int(0);
        if (cmd == "EXIT")
            return false;
        if (cmd == "READ")
            return do_read(t);
        if (cmd == "WRITE")
            return do_write(t);
        if (cmd == "GETTRIG")
            return sock_.write_int(-ENOENT);  // no device has a trigger
        if (cmd == "SETTRIG")
            return sock_.write_int(-ENOENT);
        if (cmd == "OPEN")
            return do_open(t);
        if (cmd == "CLOSE") {
            int dev = t.size() >= 2 ? device_index(t[1]) : -1;
            if (dev < 0 || !buffers_.count(dev))
                return sock_.write_int(-EBADF);
            buffers_.erase(dev);
            board_.release_dma(dev, this);
            board_.journal_buffer(dev, false);
            return sock_.write_int(0);
        }
        if (cmd == "READBUF")
            return do_readbuf(t);
        if (cmd == "WRITEBUF")
            return do_writebuf(t);
        // Unknown commands, ZPRINT included (this server sends plain XML).
        return sock_.write_int(-EINVAL);
    }

    // Device index of a command's device, -ENODEV when absent from the context.
    int lookup_device(const std::string& id)
    {
        int dev = device_index(id);
        if (dev < 0 || (dev == kPhy && board_.missing_phy.load()))
            return -ENODEV;
        return dev;
    }

    // Splits "<dev> [DEBUG|BUFFER|INPUT ch|OUTPUT ch] <attr>" starting at t[1].
    // Returns the index of the attribute token, 0 when malformed.
    size_t parse_target(const std::vector<std::string>& t, size_t tail, std::string& chan, bool& output,
                        bool& device_level)
    {
        // tail: tokens after the attribute (1 for WRITE's length, 0 for READ)
        if (t.size() < 3 + tail)
            return 0;
        chan.clear();
        output = false;
        device_level = false;
        const std::string& w = t[2];
        if ((w == "INPUT" || w == "OUTPUT") && t.size() == 5 + tail) {
            chan = t[3];
            output = w == "OUTPUT";
            return 4;
        }
        if ((w == "DEBUG" || w == "BUFFER") && t.size() == 4 + tail)
            return 3;  // no debug or buffer attributes exist: the lookup fails
        if (t.size() == 3 + tail) {
            device_level = true;
            return 2;
        }
        return 0;
    }

    bool do_read(const std::vector<std::string>& t)
    {
        if (t.size() < 2)
            return sock_.write_int(-EINVAL);
        int dev = lookup_device(t[1]);
        if (dev < 0)
            return sock_.write_int(dev);
        std::string chan;
        bool output = false, device_level = false;
        size_t ai = parse_target(t, 0, chan, output, device_level);
        if (ai == 0 || t[ai].empty())
            return sock_.write_int(ai == 0 ? -EINVAL : -ENOSYS);  // read-all not offered
        if (ai == 3 || device_level)
            return sock_.write_int(-ENOENT);  // devices carry channel attributes only
        std::string value;
        int r = board_.read_attr(dev, chan, output, t[ai], value);
        if (r < 0)
            return sock_.write_int(r);
        return sock_.write_int(static_cast<long long>(value.size())) && sock_.write_str(value) &&
            sock_.write_str("\n");
    }

    bool do_write(const std::vector<std::string>& t)
    {
        // The value bytes follow the command line whatever the answer will
        // be, so read them first to keep the stream in step.
        size_t len = 0;
        if (t.size() < 4 || !parse_size(t.back(), len) || len > kMaxAttrWrite)
            return sock_.write_int(-EINVAL) && false;
        std::string raw(len, '\0');
        if (!sock_.read_exact(&raw[0], len))
            return false;
        int dev = lookup_device(t[1]);
        if (dev < 0)
            return sock_.write_int(dev);
        std::string chan;
        bool output = false, device_level = false;
        size_t ai = parse_target(t, 1, chan, output, device_level);
        if (ai == 0)
            return sock_.write_int(-EINVAL);
        if (ai == 3 || device_level)
            return sock_.write_int(-ENOENT);
        int r = board_.write_attr(dev, chan, output, t[ai], raw);
        // Success answers the number of bytes consumed; iio_attr insists on > 0.
        return sock_.write_int(r < 0 ? r : static_cast<long long>(len));
    }

    bool do_open(const std::vector<std::string>& t)
    {
        if (t.size() < 4 || t.size() > 5 || (t.size() == 5 && t[4] != "CYCLIC"))
            return sock_.write_int(-EINVAL);
        int dev = lookup_device(t[1]);
        if (dev < 0 || dev == kPhy)
            return sock_.write_int(dev < 0 ? dev : -ENOENT);
        size_t samples = 0;
        if (!parse_size(t[2], samples) || samples == 0)
            return sock_.write_int(-EINVAL);
        const std::string& mask = t[3];
        if (mask.size() != mask_words(dev) * 8)
            return sock_.write_int(-EINVAL);
        unsigned long bits = std::strtoul(mask.substr(mask.size() - 8).c_str(), nullptr, 16);
        size_t nchan = devices()[dev].channels.size();
        if ((bits & ((1ul << nchan) - 1)) == 0)
            return sock_.write_int(-EINVAL);
        if (buffers_.count(dev) || !board_.claim_dma(dev, this, kClaimWaitMs))
            return sock_.write_int(-EBUSY);
        OpenBuffer b;
        b.samples = samples;
        b.mask = mask;
        b.sample_size = 0;
        for (size_t i = 0; i < nchan; i++)
            if (bits & (1ul << i))
                b.sample_size += 2;
        if (dev == kRx1 || dev == kRx2) {
            b.rx = std::make_unique<RxStream>(board_, res_, dev == kRx1 ? 0 : 1);
            board_.rx[dev == kRx1 ? 0 : 1].opens.fetch_add(1);
        } else {
            int port = dev == kTx1 ? 0 : 1;
            b.tx = std::make_unique<TxSink>(board_, port, res_.tx_save_path[port]);
            board_.tx[port].opens.fetch_add(1);
        }
        buffers_[dev] = std::move(b);
        board_.journal_buffer(dev, true);
        return sock_.write_int(0);
    }

    bool do_readbuf(const std::vector<std::string>& t)
    {
        size_t bytes = 0;
        if (t.size() != 3 || !parse_size(t[2], bytes))
            return sock_.write_int(-EINVAL);
        int dev = device_index(t[1]);
        auto it = buffers_.find(dev);
        if (it == buffers_.end())
            return sock_.write_int(-EBADF);
        if (!it->second.rx)
            return sock_.write_int(-EINVAL);  // an output device has nothing to read
        if (bytes == 0)
            return sock_.write_int(0);
        return it->second.rx->serve_refill(sock_, bytes, it->second.mask, stop_);
    }

    bool do_writebuf(const std::vector<std::string>& t)
    {
        size_t bytes = 0;
        if (t.size() != 3 || !parse_size(t[2], bytes))
            return sock_.write_int(-EINVAL);
        int dev = device_index(t[1]);
        auto it = buffers_.find(dev);
        if (it == buffers_.end())
            return sock_.write_int(-EBADF);
        if (!it->second.tx)
            return sock_.write_int(-EINVAL);  // an input device takes no pushes
        return it->second.tx->serve_push(sock_, bytes, it->second.sample_size, stop_);
    }

    Board& board_;
    SimResources& res_;
    Socket sock_;
    const std::atomic<bool>& stop_;
    std::map<int, OpenBuffer> buffers_;
};

}  // namespace

void serve_connection(Board& board, SimResources& res, int fd, const std::atomic<bool>& stop)
{
    Session s(board, res, fd, stop);
    s.run();
}

}  // namespace vardo::sim
