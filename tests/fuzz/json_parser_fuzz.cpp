// Fuzz target: arbitrary bytes into the Json parser.
//
// The parser must stop at the end of the text whatever it holds (ASan
// catches a read past it), must not recurse without bound (a deep text fails
// with a report), and every tree it returns must render in finite time.
// Reports go to a handler that returns, so the process is never ended.
#include "Json.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int depth_of(const Json& j)
{
    int deepest = 0;
    for (const Json& c : j.children) {
        int d = depth_of(c);
        if (d > deepest) {
            deepest = d;
        }
    }
    bool container = j.type == Json::JSON_ARRAY || j.type == Json::JSON_OBJECT;
    return deepest + (container ? 1 : 0);
}

void quiet_handler(const char*, const std::string&, const char*, int) { }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = [] {
        Json::handle_error = quiet_handler;
        return true;
    }();
    (void)installed;

    std::string text;
    if (size > 0) {
        text.assign(reinterpret_cast<const char*>(data), size);
    }
    std::optional<Json> j = parse_json(text);
    if (j) {
        if (depth_of(*j) > json_max_depth) {
            std::abort();
        }
        std::string pretty = *j;
        std::string compact = j->to_json_string("", "", "", 0);
        if (pretty.size() < compact.size()) {
            std::abort();
        }
        Json copy = *j;  // deep copy and destruction of the whole tree
        (void)copy;
    }

    // A value may start anywhere in the text: parse again from the middle.
    size_t pos = text.size() / 2;
    std::optional<Json> tail = parse_json_EX(text, pos);
    if (pos != std::string::npos && pos > text.size()) {
        std::abort();
    }
    (void)tail;

    handleBlank(text);
    return 0;
}
