// Json value model, look-ups and rendering.
#include "Json.h"

#include "json_report.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kReportFile = vardo::report_file::json;

// Ends the process after printing, so under this handler nothing after a JSON_REPORT runs. The
// fallback returns below take effect only with an installed handler that returns.
void default_handle_error(const char* function, const std::string& message, const char* file, int line)
{
    std::cout << "Json::" << function << " 原因：" << message << "\n"
              << "位置：" << file << ":" << line << "\n";
    std::cout.flush();
    std::exit(-1);
}

// Constructing std::string from a null pointer is undefined, so the test has to come first; the
// caller gets std::logic_error instead.
std::string checked(const char* s)
{
    if (s == nullptr) {
        throw std::logic_error("Json: a null const char* is not a string");
    }
    return std::string(s);
}

}  // namespace

std::function<void(const char*, const std::string&, const char*, int)> Json::handle_error =
    default_handle_error;

// Leaves value empty, whereas the nullptr constructors store "null": both render as null, but
// get_string gives "" for the one and "null" for the other.
Json::Json() : type(JSON_NULL) { }
Json::Json(std::nullptr_t) : type(JSON_NULL), value("null") { }
Json::Json(std::string key, std::nullptr_t) : type(JSON_NULL), key(std::move(key)), value("null") { }
// Without a const char* overload a literal would pick the bool constructor, since pointer to bool
// is a standard conversion and beats the one to std::string.
Json::Json(const char* s) : type(JSON_STRING), value(checked(s)) { }
Json::Json(std::string s) : type(JSON_STRING), value(std::move(s)) { }
Json::Json(std::string key, const char* s) : type(JSON_STRING), key(std::move(key)), value(checked(s)) { }
Json::Json(std::string key, std::string s) : type(JSON_STRING), key(std::move(key)), value(std::move(s)) { }
// std::to_string formats int as "%d" and double as "%f".
Json::Json(const int& n) : type(JSON_NUMBER), value(std::to_string(n)) { }
// Six decimals are kept: 0.1234567 becomes 0.123457.
Json::Json(const double& d) : type(JSON_NUMBER), value(std::to_string(d)) { }
Json::Json(const bool& b) : type(JSON_BOOL), value(b ? "true" : "false") { }
Json::Json(std::string key, bool b) : type(JSON_BOOL), key(std::move(key)), value(b ? "true" : "false") { }
// Takes j's content under a new name; j's own key is dropped and its subtree copied.
Json::Json(std::string key, const Json& j)
    : type(j.type), key(std::move(key)), value(j.value), children(j.children)
{
}

Json::Json(const Json&) = default;
Json::Json(Json&&) noexcept = default;
Json& Json::operator=(const Json&) = default;
Json& Json::operator=(Json&&) noexcept = default;
Json::~Json() = default;

Json Json::array(std::string key, const std::vector<Json>& elements)
{
    Json j;
    j.type = JSON_ARRAY;
    j.key = std::move(key);
    j.children = elements;
    return j;
}

Json Json::array(const std::vector<Json>& elements)
{
    return array(std::string(), elements);
}

Json Json::object(std::string key, const std::vector<Json>& members)
{
    Json j;
    j.type = JSON_OBJECT;
    j.key = std::move(key);
    j.children = members;
    return j;
}

Json Json::object(const std::vector<Json>& members)
{
    return object(std::string(), members);
}

void Json::append(const Json& j)
{
    children.push_back(j);
}

void Json::prepend(const Json& j)
{
    children.insert(children.begin(), j);
}

void Json::append_list(const std::vector<Json>& list)
{
    // list must not be this node's own children: vector::insert forbids a range from inside
    // itself.
    children.insert(children.end(), list.begin(), list.end());
}

// Linear search in which the first of several equal keys wins. The pointer refers into children,
// so appending or prepending to this node can invalidate it.
const Json* Json::get(const std::string& key) const
{
    for (const Json& c : children) {
        if (c.key == key) {
            return &c;
        }
    }
    JSON_REPORT("get", key + " not found!" + std::string(*this));
    return nullptr;
}

std::string Json::get_string(const std::string& key) const
{
    const Json* j = get(key);
    if (j == nullptr) {
        // With a handler that returns, a missing key is reported twice, first by get and then
        // here.
        JSON_REPORT("get_string", key + " not found! " + std::string(*this));
        return std::string();
    }
    return j->value;
}

const std::string& Json::get_inside_string(const std::string& key) const
{
    // Static because the result is a reference and must outlive the call.
    static const std::string empty;
    const Json* j = get(key);
    if (j == nullptr) {
        JSON_REPORT("get_inside_string", key + " not found!");
        return empty;
    }
    return j->value;
}

bool Json::bool_val() const
{
    // Compares the stored text, not type, so a string node holding "true" counts as well.
    if (value == "true") {
        return true;
    }
    if (value != "false") {
        JSON_REPORT("bool_val", "Invalid bool argument: " + value);
    }
    return false;
}

std::string Json::to_json_string(const std::string& nl_obj, const std::string& nl_arr,
                                 const std::string& unit, const int& level) const
{
    switch (type) {
    case JSON_NUMBER:
    case JSON_BOOL:
        return value;
    case JSON_STRING:
        // The parser keeps the characters between quotes undecoded, so writing them as stored
        // gives the same text back.
        return "\"" + value + "\"";
    case JSON_NULL:
        // The children of a null node have no place in the text; the report
        // names the node and stops at the parenthesis.
        if (!children.empty()) {
            JSON_REPORT("to_json_string", "null 带有children 转成了字符串 (" + key + "," + value + ")");
        }
        return "null";
    case JSON_OBJECT:
    case JSON_ARRAY:
        break;
    }
    std::string out;
    // JSON_NULL as parent marks the root: no key is written, and the text ends with nl_obj but no
    // comma.
    append_value_string(out, level, true, nl_obj, nl_arr, unit, JSON_NULL);
    return out;
}

Json::operator std::string() const
{
    return to_json_string("\n", "\n", " ", 0);
}

std::string Json::get_indent(const int& level, const std::string& unit)
{
    std::string out;
    // A negative level cast to size_t would ask reserve for a huge size.
    if (level > 0) {
        out.reserve(unit.size() * static_cast<size_t>(level));
        for (int i = 0; i < level; ++i) {
            out += unit;
        }
    }
    return out;
}

// Recursively writes one node with its indent, key, comma and line end. With newlines and
// one-space units, {"a":[1]} puts "a" at two spaces, 1 at three, the ] at two and the } at none.
void Json::append_value_string(std::string& out, const int& level, bool last, const std::string& nl_obj,
                               const std::string& nl_arr, const std::string& unit,
                               Json::JsonType parent) const
{
    out += get_indent(level, unit);
    // Only object members show their key; one set on an array element or on the root is left out.
    if (parent == JSON_OBJECT) {
        out += '"';
        out += key;
        out += "\": ";
    }
    // The line end belongs to the enclosing container: an object inside an array ends with nl_arr
    // although its own members use nl_obj.
    const std::string& line_end = parent == JSON_ARRAY ? nl_arr : nl_obj;
    switch (type) {
    case JSON_STRING:
        out += '"';
        out += value;
        out += '"';
        break;
    case JSON_NULL:
        out += "null";
        break;
    case JSON_NUMBER:
    case JSON_BOOL:
        out += value;
        break;
    case JSON_OBJECT:
        // Members sit two units deeper than their braces.
        out += '{';
        out += nl_obj;
        for (size_t i = 0; i < children.size(); ++i) {
            children[i].append_value_string(out, level + 2, i + 1 == children.size(), nl_obj, nl_arr, unit,
                                            JSON_OBJECT);
        }
        out += get_indent(level, unit);
        out += '}';
        break;
    case JSON_ARRAY:
        // Elements sit one unit deeper than their brackets.
        out += '[';
        out += nl_arr;
        for (size_t i = 0; i < children.size(); ++i) {
            children[i].append_value_string(out, level + 1, i + 1 == children.size(), nl_obj, nl_arr, unit,
                                            JSON_ARRAY);
        }
        out += get_indent(level, unit);
        out += ']';
        break;
    }
    if (!last) {
        out += ',';
    }
    out += line_end;
}

std::ostream& operator<<(std::ostream& os, const Json& j)
{
    return os << std::string(j);
}
