// vardo-adsb's core on the service's record text: how many Mode S messages
// per second one core takes from text to the aircraft table and the Beast
// and SBS outputs, against the record reader alone (hex text to packets)
// as the baseline measured in the same run.
//
// Input: 10 s of a dense scene (200 aircraft, replies on: about 1700
// messages per second of air time) rendered into records by the service's
// own record code.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adsb_records.h"
#include "receiver.h"
#include "record_reader.h"
#include "scene.h"

namespace {

struct Input {
    std::string text;
    size_t messages = 0;
    double epoch = 0;
};

const Input& input()
{
    static const Input in = [] {
        Input r;
        vardo::scene::Config cfg;
        cfg.sample_rate_hz = 2e6;  // only the transmissions are needed
        cfg.channel_filter = false;
        cfg.noise_dbfs = -300;
        cfg.random_aircraft = 200;
        cfg.schedule.reply_rate_hz = 1.0;
        cfg.epoch_ns = 1700000000ull * 1000000000ull;
        r.epoch = 1700000000.0;
        vardo::scene::Scene sc(cfg);
        std::vector<vardo::scene::Truth> truth;
        std::vector<int16_t> iq(2 * 1000000);
        for (uint64_t s = 0; s < 20000000; s += 1000000)
            sc.render(s, 0.0, iq.data(), 1000000, &truth);
        static const char kHex[] = "0123456789ABCDEF";
        for (const auto& t : truth) {
            char rec[vardo::kRecordBytes] = {};
            for (int i = 0; i < t.nbytes; ++i) {
                rec[vardo::kRecordDigitsOffset + 2 * i] = kHex[t.bytes[i] >> 4];
                rec[vardo::kRecordDigitsOffset + 2 * i + 1] = kHex[t.bytes[i] & 15];
            }
            const float level = static_cast<float>(255.0 * std::pow(10.0, t.level_dbfs / 20.0));
            std::memcpy(rec + vardo::kRecordLevelOffset, &level, 4);
            std::memcpy(rec + vardo::kRecordTimeOffset, &t.time_ns, 8);
            char out[vardo::kModeSTextMax];
            r.text.append(out, vardo::mode_s_record_text(rec, out));
        }
        r.messages = truth.size();
        return r;
    }();
    return in;
}

// Reads of 64 KiB, as the program takes the library's buffer.
constexpr size_t kRead = 65536;

void BM_RecordReaderOnly(benchmark::State& state)
{
    const Input& in = input();
    size_t n = 0;
    for (auto _ : state) {
        vardo::adsb::RecordReader reader(
            [&](const vardo::adsb::ModeSRecord& r, const std::string&) { n += r.len; }, nullptr);
        for (size_t off = 0; off < in.text.size(); off += kRead)
            reader.feed(in.text.data() + off, std::min(kRead, in.text.size() - off));
        benchmark::DoNotOptimize(n);
    }
    state.counters["msg/s"] = benchmark::Counter(static_cast<double>(in.messages * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_ReceiverAllOutputs(benchmark::State& state)
{
    const Input& in = input();
    size_t beast = 0, sbs = 0;
    for (auto _ : state) {
        vardo::adsb::Receiver::Sinks sinks;
        sinks.beast = [&](const std::string& s) { beast += s.size(); };
        sinks.sbs = [&](const std::string& s) { sbs += s.size(); };
        vardo::adsb::Receiver rx(sinks);
        for (size_t off = 0; off < in.text.size(); off += kRead) {
            const double t = 10.0 * off / in.text.size();
            rx.feed(in.text.data() + off, std::min(kRead, in.text.size() - off), t, in.epoch + t);
        }
        benchmark::DoNotOptimize(rx.table().size());
    }
    benchmark::DoNotOptimize(beast + sbs);
    state.counters["msg/s"] = benchmark::Counter(static_cast<double>(in.messages * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RecordReaderOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverAllOutputs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
