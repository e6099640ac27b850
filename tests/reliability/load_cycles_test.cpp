// Load and unload cycles of vardo.so with the board simulator going up and
// down between them: some cycles find the board, some find a loopback port
// nobody listens on. Every unload must stop the whole service (no thread
// left), and under AddressSanitizer the process's exit runs LeakSanitizer
// over everything the cycles allocated.
//
// VARDO_LOAD_CYCLES sets the number of cycles (default 30; the long run
// registered beside it uses 100).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "host_support.h"

namespace {

using namespace std::chrono_literals;

TEST(LoadCycles, UnloadStopsEverythingWithTheBoardComingAndGoing)
{
    const char* env = std::getenv("VARDO_LOAD_CYCLES");
    const int cycles = env ? std::atoi(env) : 30;
    // The port the simulator comes back on in each "board up" cycle.
    uint16_t port;
    {
        vardo::sim::Simulator probe;
        ASSERT_TRUE(probe.start());
        port = probe.port();
    }
    vardo::sim::Config c = rel::scene_config();
    c.port = port;
    rel::write_config("ip:127.0.0.1:" + std::to_string(port), {{"is_trans_gps", "1"}});
    const int before = rel::thread_count();
    std::unique_ptr<vardo::sim::Simulator> sim;
    int with_board = 0;
    size_t records = 0;
    for (int i = 0; i < cycles; ++i) {
        // Pattern per 4 cycles: up, up, down, up - a board that appears,
        // stays, vanishes and comes back.
        const bool up = i % 4 != 2;
        if (up && !sim) {
            sim = std::make_unique<vardo::sim::Simulator>(c);
            ASSERT_TRUE(sim->start()) << "cycle " << i;
        } else if (!up) {
            sim.reset();
        }
        with_board += up;
        {
            rel::Library lib;
            ASSERT_TRUE(lib.loaded()) << "cycle " << i;
            std::this_thread::sleep_for(up ? 400ms : 100ms);
            records += rel::parse(lib.read_all()).modes.size();
        }
        // With the simulator down its threads are gone too: the count
        // is the host's own.
        if (!sim) {
            ASSERT_EQ(rel::thread_count(), before) << "threads left behind after cycle " << i;
        }
    }
    sim.reset();
    EXPECT_EQ(rel::thread_count(), before) << "threads left behind by the unloads";
    std::printf("%d cycles, %d with the board, %zu Mode S records read\n", cycles, with_board, records);
}

}  // namespace
