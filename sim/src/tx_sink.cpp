#include "tx_sink.h"

#include <chrono>
#include <thread>

namespace vardo::sim {

namespace {

int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The transmit path interpolates from the 61.44 MS/s DAC clock by 2^k
// (k from "tx0插值率" / "tx1插值率").
constexpr double kDacRate = 61440000.0;
constexpr size_t kMaxPush = 256u << 20;

}  // namespace

TxSink::TxSink(Board& board, int port, const std::string& save_path) : board_(board), port_(port)
{
    if (!save_path.empty())
        save_ = std::fopen(save_path.c_str(), "ab");
}

TxSink::~TxSink()
{
    if (save_)
        std::fclose(save_);
}

bool TxSink::serve_push(Socket& sock, size_t bytes, size_t sample_size, const std::atomic<bool>& stop)
{
    if (bytes == 0 || bytes > kMaxPush)
        return sock.write_int(-EINVAL);
    if (!sock.write_int(0))
        return false;
    if (buf_.size() < bytes)
        buf_.resize(bytes);  // once per buffer size: every push of a buffer has the same size
    if (!sock.read_exact(buf_.data(), bytes))
        return false;
    if (save_) {
        std::fwrite(buf_.data(), 1, bytes, save_);
        std::fflush(save_);
    }
    TxCounters& c = board_.tx[port_];
    c.pushes.fetch_add(1);
    c.bytes.fetch_add(bytes);

    if (board_.pacing.load() == static_cast<int>(Pacing::RealTime)) {
        // One block plays while the next is pushed: the push returns once the
        // previous block has left the DAC.
        uint32_t k = board_.reg(port_ == 0 ? reg::kTxInterp0 : reg::kTxInterp1);
        double rate = kDacRate / static_cast<double>(1u << (k < 16 ? k : 0));
        size_t samples = bytes / (sample_size ? sample_size : 4);
        int64_t play_ns = static_cast<int64_t>(static_cast<double>(samples) / rate * 1e9);
        int64_t now = mono_ns();
        int64_t release = next_free_ns_ > now ? next_free_ns_ : now;
        next_free_ns_ = release + play_ns;
        while (!stop.load()) {
            int64_t d = release - mono_ns();
            if (d <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::nanoseconds(d < 50000000 ? d : 50000000));
        }
    }
    return sock.write_int(static_cast<long long>(bytes));
}

}  // namespace vardo::sim
