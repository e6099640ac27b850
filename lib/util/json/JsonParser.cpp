// Json parser, file loading and handleBlank.
//
// Every read goes through at(), which treats npos and any index at or past
// the end as "no character": the parser never reads beyond the text, and
// positions it moves on (the literal letters t/f/n) are clamped to the end.
// Arrays and objects carry their nesting depth so that a hostile text of
// thousands of brackets fails with a report instead of running the stack
// out (the renderer, copies and destruction of the tree recurse too).
#include "Json.h"

#include "json_report.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

constexpr const char* kReportFile = vardo::report_file::json_parser;

constexpr int END = -1;
const char* const WHITESPACE = " \t\n\r\f\v";

int at(const std::string& text, size_t pos)
{
    return pos < text.size() ? static_cast<unsigned char>(text[pos]) : END;
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

void skip_ws(const std::string& text, size_t& pos)
{
    pos = text.find_first_not_of(WHITESPACE, pos);
}

// Moves pos on by n, never past the end of the text.
void advance(const std::string& text, size_t& pos, size_t n)
{
    pos = pos < text.size() ? std::min(pos + n, text.size()) : text.size();
}

void report_unexpected(const std::string& text)
{
    JSON_REPORT("parse_json_EX", "json 解析错误! " + text + "\n");
}

void report_depth(const char* function, size_t pos)
{
    JSON_REPORT(function,
                "json 嵌套层数超过 " + std::to_string(json_max_depth) + " 层! 位置 " + std::to_string(pos));
}

// Reads a quoted string into out; false (after the report) when the text
// ends before the closing quote.
bool read_string(const std::string& text, size_t& pos, std::string& out)
{
    out.clear();
    if (pos >= text.size()) {
        pos = text.size();
        JSON_REPORT("parse_string", "json 解析错误! " + text + "\n");
        return false;
    }
    size_t start = pos + 1;  // past the opening quote, which is not tested
    for (size_t i = start; i < text.size(); ++i) {
        // The quote that ends the string is the first one whose preceding
        // character is not a backslash (the opening quote for i == start).
        if (text[i] == '"' && (i == start || text[i - 1] != '\\')) {
            out.assign(text, start, i - start);
            pos = i + 1;
            return true;
        }
    }
    pos = text.size();
    JSON_REPORT("parse_string", "json 解析错误! " + text + "\n");
    return false;
}

std::string read_number(const std::string& text, size_t& pos)
{
    size_t start = pos;
    while (is_digit(at(text, pos))) {
        ++pos;
    }
    if (at(text, pos) == '.') {
        ++pos;
        while (is_digit(at(text, pos))) {
            ++pos;
        }
    }
    return pos > start ? text.substr(start, pos - start) : std::string();
}

std::optional<Json> value_at(const std::string& text, size_t& pos, int depth);

std::optional<Json> array_at(const std::string& text, size_t& pos, int depth)
{
    if (depth >= json_max_depth) {
        report_depth("parse_array", pos);
        return std::nullopt;
    }
    Json arr = Json::array({});
    ++pos;  // past "["
    skip_ws(text, pos);
    if (at(text, pos) == ']') {
        ++pos;
        return arr;
    }
    for (;;) {
        skip_ws(text, pos);
        std::optional<Json> element = value_at(text, pos, depth + 1);
        if (!element) {
            return std::nullopt;
        }
        arr.children.push_back(std::move(*element));
        skip_ws(text, pos);
        int c = at(text, pos);
        if (c == ']') {
            ++pos;
            return arr;
        }
        if (c == ',') {
            ++pos;
        }
        // Anything else starts the next element: the comma is optional. The
        // end of the text fails there as a missing value.
    }
}

std::optional<Json> object_at(const std::string& text, size_t& pos, int depth)
{
    if (depth >= json_max_depth) {
        report_depth("parse_object", pos);
        return std::nullopt;
    }
    Json obj = Json::object({});
    ++pos;  // past "{"
    skip_ws(text, pos);
    if (at(text, pos) == '}') {
        ++pos;
        return obj;
    }
    std::string key;
    for (;;) {
        skip_ws(text, pos);
        if (at(text, pos) == END) {
            report_unexpected(text);
            return std::nullopt;
        }
        if (!read_string(text, pos, key)) {
            return std::nullopt;
        }
        skip_ws(text, pos);
        int c = at(text, pos);
        if (c == END) {
            report_unexpected(text);
            return std::nullopt;
        }
        if (c != ':') {
            JSON_REPORT("parse_object", "格式错误！");
            return std::nullopt;
        }
        ++pos;
        skip_ws(text, pos);
        std::optional<Json> member = value_at(text, pos, depth + 1);
        if (!member) {
            return std::nullopt;
        }
        skip_ws(text, pos);
        member->key = std::move(key);
        obj.children.push_back(std::move(*member));
        c = at(text, pos);
        if (c == '}') {
            ++pos;
            return obj;
        }
        if (c == ',') {
            ++pos;
        }
    }
}

std::optional<Json> value_at(const std::string& text, size_t& pos, int depth)
{
    skip_ws(text, pos);
    int c = at(text, pos);
    switch (c) {
    case '[':
        return array_at(text, pos, depth);
    case '{':
        return object_at(text, pos, depth);
    // Literals are known by their first letter; the rest is skipped unread.
    case 't':
        advance(text, pos, 4);
        return Json(true);
    case 'f':
        advance(text, pos, 5);
        return Json(false);
    case 'n':
        advance(text, pos, 4);
        return Json(nullptr);
    case '"': {
        std::string s;
        if (!read_string(text, pos, s)) {
            return std::nullopt;
        }
        return Json(std::move(s));
    }
    case '-': {
        ++pos;
        Json n("-" + read_number(text, pos));
        n.type = Json::JSON_NUMBER;
        return n;
    }
    default:
        break;
    }
    if (is_digit(c)) {
        Json n(read_number(text, pos));
        n.type = Json::JSON_NUMBER;
        return n;
    }
    report_unexpected(text);
    return std::nullopt;
}

}  // namespace

void skip_whitespace(std::string& text, size_t& pos)
{
    skip_ws(text, pos);
}

std::string parse_string(std::string& text, size_t& pos)
{
    std::string out;
    read_string(text, pos, out);
    return out;
}

std::string parse_number(std::string& text, size_t& pos)
{
    return read_number(text, pos);
}

std::optional<Json> parse_array(std::string& text, size_t& pos)
{
    if (at(text, pos) == END) {
        report_unexpected(text);
        return std::nullopt;
    }
    return array_at(text, pos, 0);
}

std::optional<Json> parse_object(std::string& text, size_t& pos)
{
    if (at(text, pos) == END) {
        report_unexpected(text);
        return std::nullopt;
    }
    return object_at(text, pos, 0);
}

std::optional<Json> parse_json_EX(std::string& text, size_t& pos)
{
    return value_at(text, pos, 0);
}

std::optional<Json> parse_json(const std::string& text)
{
    size_t pos = 0;
    return value_at(text, pos, 0);
}

std::optional<Json> parse_json_file(std::string& path)
{
    std::string text;
    std::error_code ec;
    std::ifstream in;
    // A directory opens as a stream on Linux but has no content to read.
    if (!std::filesystem::is_directory(path, ec)) {
        in.open(path, std::ios::in | std::ios::binary | std::ios::ate);
    }
    if (!in.is_open()) {
        JSON_REPORT("operator()", "找不到文件路径！" + path);
    } else {
        std::streamoff size = in.tellg();
        if (size >= 0) {
            text.resize(static_cast<size_t>(size));
            in.seekg(0, std::ios::beg);
            in.read(text.data(), size);
            text.resize(static_cast<size_t>(in.gcount()));
        } else {
            // A pipe or device has no size: read it to its end instead.
            in.clear();
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
        }
    }
    return parse_json(text);
}

std::optional<Json> parse_json_file(std::string&& path)
{
    return parse_json_file(path);
}

void handleBlank(std::string& s)
{
    // Walk from the last character to the first, as the quote count that
    // decides "inside quotes" is taken from the end; collect what stays in
    // reverse and turn it round once, instead of erasing in place (which
    // would be quadratic in the length).
    std::string kept;
    kept.reserve(s.size());
    bool inside = false;
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        char c = *it;
        if (c == '"') {
            inside = !inside;
        } else if (!inside && (c == ' ' || c == '\t' || c == '\n')) {
            continue;
        }
        kept.push_back(c);
    }
    std::reverse(kept.begin(), kept.end());
    s = std::move(kept);
}
