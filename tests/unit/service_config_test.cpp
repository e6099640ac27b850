// Configuration thread passes over a real "vardoconfig.json" in a temporary
// directory: key conversions, write-back, bad files, recording files.
#include "service_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vardo::config_pass;
using vardo::ConfigPass;

namespace {

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream closes on return, so the text is on disk before the next
// pass reads it.
void spit(const fs::path& p, const std::string& s)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Returns bare file names, not paths, and does not descend into subdirectories. They are sorted
// because directory iteration has no fixed order.
std::vector<std::string> files_with_prefix(const fs::path& dir, const std::string& prefix)
{
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// The configuration, the output streams and the list of raw file names are globals, so each test
// starts by resetting them. Tests with a table call SetUp again for each row to get an empty
// directory and the same starting values.
class ConfigPassTest : public ::testing::Test {
protected:
    fs::path dir;
    fs::path file;

    void SetUp() override
    {
        // Process id plus test name keeps test processes running at the same time out of each
        // other's directory.
        dir = fs::temp_directory_path() /
            ("vardo_cfg_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "vardoconfig.json";
        std::lock_guard<std::mutex> lock(cfg_mutex);
        std::snprintf(cfg.exe_dir, sizeof cfg.exe_dir, "%s", dir.c_str());
        std::snprintf(cfg.cfg_file_path, sizeof cfg.cfg_file_path, "%s", file.c_str());
        // The starting values are chosen to be told apart later: a gain still at 30.0 shows that a
        // skipped file changed nothing, and a zero shows that a key was skipped or refused.
        cfg.gain = 30.0;
        std::strcpy(cfg.clock_ref, "external");
        cfg.is_save_adsb = 0;
        cfg.is_save_yuanshi_iq = 0;
        cfg.is_save_gps = 0;
        cfg.is_trans_gps = 0;
        cfg.new_file_zhouqi_s = 0;
        cfg.max_save_file_count = 0;
        cfg.save_yuanshi_size_MByte = 0;
        // Requests a new raw file, so a pass with raw saving switched on and a size set opens one
        // at once.
        cfg.need_new_yuanshi_file = true;
        cfg.yuanshi_written_bytes = 0;
        yuanshi_iq_file_path_dq.clear();
    }
    void TearDown() override
    {
        // The streams outlive the fixture, so they are closed before their directory is deleted
        // and do not stay open into the next test.
        ofs_adsb.close();
        ofs_gps.close();
        ofs_yuanshi_iq.close();
        yuanshi_iq_file_path_dq.clear();
        fs::remove_all(dir);
    }
};

TEST_F(ConfigPassTest, MissingFileIsCreatedWithThreadDefaultAndApplied)
{
    // One pass both writes the default file and applies it: the two counters go from the 0 of
    // SetUp to 3 and 60, while gain is 30.0 before and after.
    EXPECT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_EQ(cfg.max_save_file_count, 3);
    EXPECT_EQ(cfg.new_file_zhouqi_s, 60);
    EXPECT_DOUBLE_EQ(cfg.gain, 30.0);
    // Rewritten in cJSON's indented layout with the same nine pairs.
    std::string text = slurp(file);
    EXPECT_NE(text.find("\"max_save_file_count\":\t\"3\""), std::string::npos) << text;
    // Pins the length of both built-in texts, terminator not counted. Editing a default value may
    // change these numbers.
    EXPECT_EQ(std::strlen(vardo::kThreadDefaultConfig), 200u);
    EXPECT_EQ(std::strlen(vardo::kInstanceDefaultConfig), 201u);
}

TEST_F(ConfigPassTest, KeyConversions)
{
    // A row expecting 0 for a skipped or refused key relies on SetUp having put 0 in that field.
    // For instance 1e12 exceeds the int32 limit of 2147483647, so the old 0 stays, while 257 is
    // 256 + 1 and leaves 1 in the low byte.
    struct Case {
        const char* json;  // configuration text
        const char* what;  // field checked
        double expected;   // expected field value after the pass
    } cases[] = {
        {R"({"is_save_adsb":"1.9"})", "is_save_adsb", 1},  // truncated toward zero
        {R"({"is_save_adsb":"0.5"})", "is_save_adsb", 0},
        {R"({"is_save_adsb":"257"})", "is_save_adsb", 1},             // low 8 bits
        {R"({"Is_Save_ADSB":"1"})", "is_save_adsb", 1},               // key letter case does not matter
        {R"({"new_file_zhouqi_s":"60s"})", "new_file_zhouqi_s", 60},  // longest numeric prefix
        {R"({"new_file_zhouqi_s":"  7"})", "new_file_zhouqi_s", 7},   // leading blanks skipped
        {R"({"new_file_zhouqi_s":"abc"})", "new_file_zhouqi_s", 0},   // not a number: key skipped
        {R"({"new_file_zhouqi_s":"1e12"})", "new_file_zhouqi_s", 0},  // beyond int32: refused
        {R"({"new_file_zhouqi_s":60})", "new_file_zhouqi_s", 0},      // not a string: key skipped
        {R"({"max_save_file_count":"-4"})", "max_save_file_count", -4},
        {R"({"save_yuanshi_size_MByte":"-5"})", "save_yuanshi_size_MByte", 0},  // negative size refused
        {R"({"save_yuanshi_size_MByte":"12.7"})", "save_yuanshi_size_MByte", 12},
        {R"({"GAIN":"31.7"})", "gain", static_cast<double>(31.7f)},  // single precision, widened
        {R"({"is_trans_gps":"1"})", "is_trans_gps", 1},
        {R"({"is_save_gps":"nan"})", "is_save_gps", 0},
    };
    for (const auto& c : cases) {
        SetUp();
        spit(file, c.json);
        ASSERT_EQ(config_pass(), ConfigPass::Applied) << c.json;
        double got = 0;
        std::string w = c.what;
        // Maps the row's field name to the field. A row for another field needs its own branch,
        // because got otherwise stays 0.
        if (w == "is_save_adsb")
            got = cfg.is_save_adsb;
        else if (w == "new_file_zhouqi_s")
            got = cfg.new_file_zhouqi_s;
        else if (w == "max_save_file_count")
            got = cfg.max_save_file_count;
        else if (w == "save_yuanshi_size_MByte")
            got = static_cast<double>(cfg.save_yuanshi_size_MByte);
        else if (w == "gain")
            got = cfg.gain;
        else if (w == "is_trans_gps")
            got = cfg.is_trans_gps;
        else if (w == "is_save_gps")
            got = cfg.is_save_gps;
        // Exact comparison works because the integers fit a double, and the expected gain takes
        // the same route through float as the parsed one.
        EXPECT_EQ(got, c.expected) << c.json;
    }
}

TEST_F(ConfigPassTest, LongClockRefIsCutTo49)
{
    // Sixty characters come back as 49, the rest being dropped without failing the pass.
    std::string name(60, 'x');
    spit(file, "{\"clock_ref\":\"" + name + "\"}");
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_EQ(std::string(cfg.clock_ref), std::string(49, 'x'));
}

TEST_F(ConfigPassTest, MissingKeysAreAppendedAndFieldsKeptForThatPass)
{
    spit(file, "{ }");  // three bytes: applied
    // 11 is neither the starting 0 nor the default 60, so the check below can tell a kept value
    // from an applied default.
    cfg.new_file_zhouqi_s = 11;
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_EQ(cfg.new_file_zhouqi_s, 11);  // kept: the key was only added
    std::string text = slurp(file);
    for (const char* key : {"gain", "clock_ref", "is_save_adsb", "is_save_yuanshi_iq", "new_file_zhouqi_s",
                            "max_save_file_count", "save_yuanshi_size_MByte", "is_save_gps", "is_trans_gps"})
        EXPECT_NE(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
    // In the order of the key table, after any existing keys.
    EXPECT_LT(text.find("\"gain\""), text.find("\"is_trans_gps\""));
    // The second pass reads the keys that the first one added, so the defaults take effect only
    // now: 11 becomes 60 and 0 becomes 3.
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_EQ(cfg.new_file_zhouqi_s, 60);
    EXPECT_EQ(cfg.max_save_file_count, 3);
}

TEST_F(ConfigPassTest, UnknownKeysStayInTheFile)
{
    // The other eight keys are absent, so the pass has to add them and rewrite the file; the
    // foreign key must survive that.
    spit(file, R"({"mine":"keep me","gain":"12"})");
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_NE(slurp(file).find("keep me"), std::string::npos);
    EXPECT_DOUBLE_EQ(cfg.gain, 12.0);
}

TEST_F(ConfigPassTest, BadFilesAreSkippedAndLeftAlone)
{
    struct Case {
        const char* name;
        // A std::string rather than a C string, because the binary row begins with a zero byte and
        // needs its explicit length of 4.
        std::string text;
    } cases[] = {
        {"two bytes", "{}"},
        {"empty", ""},
        {"invalid JSON", "{\"gain\":\"20\","},
        {"JSON but not an object", "[\"gain\",\"20\"]"},
        {"binary", std::string("\x00\xff\x1a{", 4)},
        {"far too large", "{\"gain\":\"20\"," + std::string(2 << 20, ' ') + "}"},
    };
    for (const auto& c : cases) {
        SetUp();
        spit(file, c.text);
        EXPECT_EQ(config_pass(), ConfigPass::Skipped) << c.name;
        EXPECT_EQ(slurp(file), c.text) << c.name;  // not rewritten
        // Several rows contain a gain of 20, so 30.0 shows that no part of a rejected file was
        // applied.
        EXPECT_DOUBLE_EQ(cfg.gain, 30.0) << c.name;
    }
}

TEST_F(ConfigPassTest, DirectoryInPlaceOfTheFileIsSkipped)
{
    // The path exists but is no regular file, so the pass must neither create the default there
    // nor remove the directory.
    fs::create_directory(file);
    EXPECT_EQ(config_pass(), ConfigPass::Skipped);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(ConfigPassTest, DecodedMessageFileOpensOnceAndClosesWhenSwitchedOff)
{
    spit(file, R"({"is_save_adsb":"1"})");
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    ASSERT_TRUE(ofs_adsb.is_open());
    auto names = files_with_prefix(dir, "adsb");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(adsb\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.txt)")))
        << names[0];
    // File names carry a stamp in whole seconds. Waiting longer than one second means a wrongly
    // reopened file would get a second name and be counted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_EQ(files_with_prefix(dir, "adsb").size(), 1u);  // not replaced while recording stays on
    spit(file, R"({"is_save_adsb":"0"})");
    ASSERT_EQ(config_pass(), ConfigPass::Applied);
    EXPECT_FALSE(ofs_adsb.is_open());
}

TEST_F(ConfigPassTest, RawIqRotationKeepsMaxFiles)
{
    // Three rotations with two files kept: the third start deletes the first.
    spit(file, R"({"is_save_yuanshi_iq":"1","save_yuanshi_size_MByte":"1","max_save_file_count":"2"})");
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        {
            // The inner scope releases the mutex before the pass runs. Setting the flag by hand
            // starts a rotation without writing a full MByte first.
            std::lock_guard<std::mutex> lock(cfg_mutex);
            cfg.need_new_yuanshi_file = true;
        }
        ASSERT_EQ(config_pass(), ConfigPass::Applied);
        ASSERT_TRUE(ofs_yuanshi_iq.is_open());
        EXPECT_FALSE(cfg.need_new_yuanshi_file);
        // The newest path is at the back. It is copied because the list forgets the oldest entry
        // when that file is deleted.
        made.push_back(yuanshi_iq_file_path_dq.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));  // distinct stamps
    }
    // With a limit of 2, the list grows to one and then two names; the third pass drops the first
    // and leaves the last two.
    EXPECT_FALSE(fs::exists(made[0]));
    EXPECT_TRUE(fs::exists(made[1]));
    EXPECT_TRUE(fs::exists(made[2]));
    EXPECT_EQ(yuanshi_iq_file_path_dq.size(), 2u);
}

TEST_F(ConfigPassTest, RawIqNeedsBothSwitchAndSize)
{
    struct Case {
        const char* json;
        bool opens;
    } cases[] = {
        {R"({"is_save_yuanshi_iq":"1","save_yuanshi_size_MByte":"0"})", false},
        {R"({"is_save_yuanshi_iq":"0","save_yuanshi_size_MByte":"5"})", false},
        {R"({"is_save_yuanshi_iq":"1","save_yuanshi_size_MByte":"5","max_save_file_count":"0"})", true},
    };
    for (const auto& c : cases) {
        SetUp();
        spit(file, c.json);
        ASSERT_EQ(config_pass(), ConfigPass::Applied);
        EXPECT_EQ(ofs_yuanshi_iq.is_open(), c.opens) << c.json;
        EXPECT_EQ(files_with_prefix(dir, "yuanshi").size(), c.opens ? 1u : 0u) << c.json;
        // SetUp does not touch the streams, so an open file must be closed here or the next row
        // would start with it.
        ofs_yuanshi_iq.close();
    }
    // With a count of 0 the name just added is dropped before its file
    // exists, so the file is never deleted later.
    EXPECT_TRUE(yuanshi_iq_file_path_dq.empty());
}

TEST_F(ConfigPassTest, ThreadAppliesAtOnceAndStopsPromptly)
{
    spit(file, R"({"gain":"21"})");
    b_read_cfg_running = true;
    std::thread th(vardo::read_cfg_func);
    // The thread may be writing gain at this moment, so it is read under the mutex.
    auto gain = [] {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        return cfg.gain;
    };
    // Polls for at most 200 x 10 ms, about two seconds, and leaves early once the value arrives.
    for (int i = 0; i < 200 && gain() != 21.0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_DOUBLE_EQ(gain(), 21.0);
    auto t0 = std::chrono::steady_clock::now();
    // The flag is cleared before the wake-up, so that a thread woken from its wait finds it
    // already false.
    b_read_cfg_running = false;
    vardo::stop_config_thread_wakeup();
    th.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
