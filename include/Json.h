/* Json: a small JSON document of vardo.so for hosts.
 *
 * A Json is one node of a document tree: a type, an optional key (its name
 * inside an object), a scalar value kept as text and a list of child nodes
 * kept by value. Scalars are stored as the characters that are written out:
 * rendering copies them without escaping or reformatting, and the parser
 * keeps them exactly as they stand in the text (escape sequences included).
 * The rest of the library does not use this class.
 *
 * Errors are reported through Json::handle_error. The default handler prints
 * the report and ends the process with exit status -1 (255 to the parent);
 * a host that wants to continue installs a handler that returns, and the
 * reporting operation then returns its "not found" / empty result.
 *
 * Thread rules: no internal locking. A node may be read by several threads
 * at once but not changed while another thread uses it. handle_error is
 * process-wide and unguarded: set it before threads use the class. */
#ifndef VARDO_JSON_H
#define VARDO_JSON_H

#include "vardo_export.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class VARDO_API Json {
public:
    enum JsonType {
        JSON_STRING = 0,  // value text between double quotes
        JSON_OBJECT = 1,  // children are the members, rendered in braces
        JSON_ARRAY = 2,   // children are the elements, rendered in brackets
        JSON_NULL = 3,    // "null"
        JSON_NUMBER = 4,  // value text unchanged
        JSON_BOOL = 5,    // value text unchanged ("true" or "false")
    };

    JsonType type;
    std::string key;             // member name inside an object, else empty
    std::string value;           // scalar text; unused by objects and arrays
    std::vector<Json> children;  // members or elements, in order

    /* Error hook: (reporting operation, message, source file name, line of
     * the check). Initially the default handler, which writes
     *   "Json::" function " 原因：" message "\n" "位置：" file ":" line "\n"
     * to standard output and calls exit(-1). Emptying it makes every report
     * throw std::bad_function_call. */
    static std::function<void(const char* function, const std::string& message, const char* file, int line)>
        handle_error;

    // Null node with an empty value (still renders as "null").
    Json();
    // Null node with the value "null".
    Json(std::nullptr_t);
    Json(std::string key, std::nullptr_t);
    // String nodes. A null const char* throws std::logic_error.
    Json(const char* s);
    Json(std::string s);
    Json(std::string key, const char* s);
    Json(std::string key, std::string s);
    // Number node, value formatted with "%d".
    Json(const int& n);
    // Number node, value formatted with "%f" (2.5 gives "2.500000").
    Json(const double& d);
    // Boolean node, value "true" or "false".
    Json(const bool& b);
    Json(std::string key, bool b);
    // A deep copy of j (type, value, children) under the given key.
    Json(std::string key, const Json& j);

    // Nodes are values: copies are deep, destruction frees the subtree.
    Json(const Json&);
    Json(Json&&) noexcept;
    Json& operator=(const Json&);
    Json& operator=(Json&&) noexcept;
    ~Json();

    // Array / object nodes holding copies of the given nodes, in order.
    static Json array(std::string key, const std::vector<Json>& elements);
    static Json array(const std::vector<Json>& elements);
    static Json object(std::string key, const std::vector<Json>& members);
    static Json object(const std::vector<Json>& members);

    // Add copies of nodes as last / first children. The type never changes:
    // appending to a null node gives a null node with children.
    void append(const Json& j);
    void prepend(const Json& j);
    void append_list(const std::vector<Json>& list);

    /* First child whose key equals key byte for byte. When there is none,
     * reports ("get": key " not found!" + this node rendered as by
     * operator<<) and returns null. */
    const Json* get(const std::string& key) const;
    /* Copy of get(key)->value; after get's report a second one
     * ("get_string": key " not found! " + rendering) and "". */
    std::string get_string(const std::string& key) const;
    /* get(key)->value itself; after get's report a second one
     * ("get_inside_string": key " not found!") and a reference to a
     * process-wide empty string. */
    const std::string& get_inside_string(const std::string& key) const;
    /* true for the value "true", false for "false" (whatever the type);
     * anything else is reported ("bool_val": "Invalid bool argument: "
     * value) and gives false. */
    bool bool_val() const;

    /* Text of the node. Scalars: the value (strings in double quotes).
     * Objects and arrays: one line per member / element; object members are
     * indented level + 2 units, array elements level + 1 unit; nl_arr ends
     * the lines of array elements, nl_obj every other line, including the
     * last one of the whole text. A null node with children is reported
     * ("to_json_string": "null 带有children 转成了字符串 (" key "," value ")",
     * nothing after the parenthesis) and renders as "null". */
    std::string to_json_string(const std::string& nl_obj, const std::string& nl_arr, const std::string& unit,
                               const int& level) const;
    // to_json_string("\n", "\n", " ", 0).
    operator std::string() const;

    // unit repeated level times; empty for level <= 0.
    static std::string get_indent(const int& level, const std::string& unit);

    /* Recursive step of the rendering: appends this node at the given level
     * to out. parent is the type of the enclosing node (any type other than
     * object or array marks the top level); an object parent writes the key
     * first; last == false appends "," before the line end. A null node
     * writes "null" and not its children. */
    void append_value_string(std::string& out, const int& level, bool last, const std::string& nl_obj,
                             const std::string& nl_arr, const std::string& unit, Json::JsonType parent) const;
};

// Writes std::string(j) to os.
VARDO_API std::ostream& operator<<(std::ostream& os, const Json& j);

/* Parser.
 *
 * A recursive-descent reader with its own simplifications: scalar texts stay
 * as written (no escape translation, no number conversion); commas between
 * elements and members are optional ([1 2] has two elements); t, f and n
 * stand for true, false and null by their first letter alone (the position
 * moves on by 4, 5 and 4 characters, never beyond the end of the text);
 * numbers are digits with an optional "." and digits, optionally after "-"
 * (no exponent); text after a complete value is not examined.
 *
 * pos is an index into text, advanced by every function; npos or any value
 * at or beyond text.size() means the end of the text, and no function
 * reads beyond it. Every error is reported once through Json::handle_error
 * by the function that meets it and makes every enclosing value fail (an
 * empty optional). Reports:
 *   - a character that cannot start a value, or the end of the text where a
 *     value, a key, a ":" or a closing bracket is expected:
 *     ("parse_json_EX", "json 解析错误! " + text + "\n");
 *   - a string without its closing quote before the end of the text:
 *     ("parse_string", "json 解析错误! " + text + "\n"); the value fails;
 *   - another character where an object expects ":":
 *     ("parse_object", "格式错误！");
 *   - arrays and objects nested more than json_max_depth levels deep
 *     ("parse_array" or "parse_object",
 *      "json 嵌套层数超过 512 层! 位置 " + pos): a bound so that hostile
 *     input cannot exhaust the stack of the parser, the renderer or the
 *     copy and destruction of the tree. */

// Deepest nesting of arrays and objects the parser accepts.
constexpr int json_max_depth = 512;

// Moves pos to the first character at or after pos that is not blank, tab,
// line feed, carriage return, form feed or vertical tab; npos when none.
VARDO_API void skip_whitespace(std::string& text, size_t& pos);
/* Reads a quoted string, pos on the opening quote (not tested). The result
 * runs to the first double quote not preceded by a backslash, escapes kept
 * as written; pos ends past that quote. Without a closing quote: the report
 * above, "" and pos at the end of the text. */
VARDO_API std::string parse_string(std::string& text, size_t& pos);
// Digits, then optionally "." and digits; "" (pos unchanged) when pos is on
// neither. pos ends on the first character not taken (1e5 stops at e).
VARDO_API std::string parse_number(std::string& text, size_t& pos);
// Array at pos (on "["), object at pos (on "{"), any value at pos.
VARDO_API std::optional<Json> parse_array(std::string& text, size_t& pos);
VARDO_API std::optional<Json> parse_object(std::string& text, size_t& pos);
VARDO_API std::optional<Json> parse_json_EX(std::string& text, size_t& pos);
// One value from the start of text.
VARDO_API std::optional<Json> parse_json(const std::string& text);
/* Whole file, read byte-exact, parsed with parse_json. A file that cannot
 * be opened (or is a directory) is reported ("operator()",
 * "找不到文件路径！" + path) and parsed as the empty text, which reports
 * again and gives an empty result. */
VARDO_API std::optional<Json> parse_json_file(std::string& path);
VARDO_API std::optional<Json> parse_json_file(std::string&& path);

/* Erases blanks, tabs and line feeds outside quoted sections, in place.
 * Quotes are counted from the end of the string, so a string with an odd
 * number of double quotes, or with escaped ones, keeps or loses blanks by
 * that count. Carriage returns and other white space stay. */
VARDO_API void handleBlank(std::string& s);

#endif /* VARDO_JSON_H */
