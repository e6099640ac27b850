// Error reporting: console format, callback delivery, file-name helper.
#include "error_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A report goes to the registered callback or, when none is set, to standard output, and these
// tests check both routes. The callback is process-wide state, so the ErrorCallback fixture resets
// it around each of its tests. record keeps the reports for inspection in g_reports, while
// exclusive measures whether calls overlap. The file-name helper and my_error_cbk_t are tested
// without the fixture because they need no callback.
struct Report {
    std::string file, function, message;
};
std::vector<Report> g_reports;

void record(const char* file, const char* function, const char* message)
{
    // The texts are copied into strings, so they outlive the call. A null pointer must not reach
    // this callback, as std::string cannot be built from one.
    g_reports.push_back({file, function, message});
}

class ErrorCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        // Cleared before the test as well as after it, so a callback left by other code cannot
        // swallow the console output.
        set_error_cbk(nullptr);
    }
    void TearDown() override { set_error_cbk(nullptr); }
};

TEST_F(ErrorCallback, ConsoleLineIsBracketMarkerMessageAndNothingMore)
{
    // Capture has to begin before the report is made; GetCapturedStdout then ends it and returns
    // the text.
    testing::internal::CaptureStdout();
    error_callback_call("/src/lib/device_uhd_cpp.cpp", "setDevParam", "hello\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[setDevParam]==>\thello\n");
}

TEST_F(ErrorCallback, CallbackGetsFullPathAndNothingIsPrinted)
{
    set_error_cbk(record);
    testing::internal::CaptureStdout();
    error_callback_call("/a/b/c.cpp", "init9002", "msg\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].file, "/a/b/c.cpp");
    EXPECT_EQ(g_reports[0].function, "init9002");
    EXPECT_EQ(g_reports[0].message, "msg\n");
}

TEST_F(ErrorCallback, NullCallbackRestoresConsole)
{
    set_error_cbk(record);
    set_error_cbk(nullptr);
    testing::internal::CaptureStdout();
    error_callback_call("f", "fn", "m\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[fn]==>\tm\n");
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(ErrorCallback, NullTextsPrintAsEmpty)
{
    testing::internal::CaptureStdout();
    error_callback_call(nullptr, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]==>\t");
}

TEST(ExtractFilename, Table)
{
    struct Case {
        const char* path;      // input
        const char* expected;  // base name
    } cases[] = {
        {"/a/b.cpp", "b.cpp"},     // two slashes: text after the last
        {"b.cpp", "b.cpp"},        // no slash: the path itself
        {"/a/b/", ""},             // ends in a slash: empty
        {"", ""},                  // empty path
        {nullptr, "unknow_file"},  // null
    };
    for (const auto& c : cases)
        EXPECT_STREQ(extract_filename_in_cbk(c.path), c.expected) << (c.path ? c.path : "(null)");
}

TEST(ExtractFilename, PointsIntoTheArgument)
{
    const char* p = "dir/x.c";
    // Comparing pointers, not text, shows that no copy is made: "dir/" is four characters long.
    // The result is valid for as long as the argument is.
    EXPECT_EQ(extract_filename_in_cbk(p), p + 4);
}

TEST(MyErrorCbk, WritesTextAndLineEnd)
{
    testing::internal::CaptureStdout();
    my_error_cbk_t("text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "text\n");
}

// Reports from many threads reach the callback one at a time: the callback
// itself is not thread-safe, so any overlap would corrupt the counter.
std::atomic<int> g_inside{0};
// Plain integers, because the serialised callback is their sole writer and the test reads them
// after joining the threads.
int g_max_inside = 0;
int g_calls = 0;
void exclusive(const char*, const char*, const char*)
{
    // A call running alone sees 1 here; a second call inside at the same time would see 2.
    int now = ++g_inside;
    if (now > g_max_inside)
        g_max_inside = now;
    ++g_calls;
    // Gives other threads a chance to run while this call still counts as inside, which makes a
    // missing lock more likely to show.
    std::this_thread::yield();
    --g_inside;
}

TEST_F(ErrorCallback, ReportsAreSerialised)
{
    set_error_cbk(exclusive);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i)
                error_callback_call("f", "fn", "m\n");
        });
    // All threads must finish before the counters are read, and a std::thread destroyed while
    // joinable would end the process.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(g_max_inside, 1);
    // Lost updates would leave the total below 16000.
    EXPECT_EQ(g_calls, 8 * 2000);
}

}  // namespace
