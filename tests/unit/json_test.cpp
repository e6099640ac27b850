// Json: value model, rendering, look-ups, parser, file loading, handleBlank,
// and every report through Json::handle_error.
#include "Json.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Json trees are built by hand or parsed from text, and their rendering, look-ups and error
// reports are compared with exact expected values. Errors leave the library through the
// replaceable Json::handle_error, which the JsonTest fixture points at record, so each test can
// count and read the reports in g_reports. Table tests clear that list before each case where
// counts matter. Trees are mostly compared through their rendered text, often on one line by
// compact.
struct Report {
    std::string function, message, file;
    int line;
};

std::vector<Report> g_reports;

void record(const char* function, const std::string& message, const char* file, int line)
{
    g_reports.push_back({function, message, file, line});
}

// Every test runs with a recording handler that returns, so the reporting
// operation goes on to its "not found" / empty result; the default handler
// is put back afterwards.
class JsonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The current handler must be saved before it is replaced, otherwise TearDown would put
        // record back instead of the default.
        saved_ = Json::handle_error;
        g_reports.clear();
        Json::handle_error = record;
    }
    void TearDown() override { Json::handle_error = saved_; }

    // Has the same signature as record, so either handler can be held or assigned.
    std::function<void(const char*, const std::string&, const char*, int)> saved_;
};

// Rendering without any line end or indent unit: one line, easy to compare.
std::string compact(const Json& j)
{
    // Line ends and indentation vanish, but the commas and the space after a colon stay, as in
    // {"a": 1}.
    return j.to_json_string("", "", "", 0);
}

// ---------------------------------------------------------------- model

TEST_F(JsonTest, ConstructorsSetTypeKeyValueAndRendering)
{
    struct Case {
        const char* what;
        Json node;
        Json::JsonType type;
        std::string key;
        std::string value;
        std::string text;  // std::string(node)
    };
    // Numbers are turned into text when the node is built, so Json(2.5) holds "2.500000" from then
    // on. The two null forms differ in value, empty or "null", yet both render as null. A quote
    // inside a string is written as it is.
    const Case cases[] = {
        {"int", Json(7), Json::JSON_NUMBER, "", "7", "7"},
        {"negative int", Json(-42), Json::JSON_NUMBER, "", "-42", "-42"},
        {"double %f", Json(2.5), Json::JSON_NUMBER, "", "2.500000", "2.500000"},
        {"double rounds to 6 decimals", Json(1.0 / 3.0), Json::JSON_NUMBER, "", "0.333333", "0.333333"},
        {"large double", Json(1e20), Json::JSON_NUMBER, "", "100000000000000000000.000000",
         "100000000000000000000.000000"},
        {"true", Json(true), Json::JSON_BOOL, "", "true", "true"},
        {"false", Json(false), Json::JSON_BOOL, "", "false", "false"},
        {"default is null with empty value", Json(), Json::JSON_NULL, "", "", "null"},
        {"nullptr", Json(nullptr), Json::JSON_NULL, "", "null", "null"},
        {"char* unescaped", Json("a\"b"), Json::JSON_STRING, "", "a\"b", "\"a\"b\""},
        {"std::string", Json(std::string("s t")), Json::JSON_STRING, "", "s t", "\"s t\""},
        {"key + char*", Json("k", "v"), Json::JSON_STRING, "k", "v", "\"v\""},
        {"key + string", Json("k", std::string("v")), Json::JSON_STRING, "k", "v", "\"v\""},
        {"key + bool", Json("k", false), Json::JSON_BOOL, "k", "false", "false"},
        {"key + nullptr", Json("k", nullptr), Json::JSON_NULL, "k", "null", "null"},
        {"key + Json", Json("k", Json(5)), Json::JSON_NUMBER, "k", "5", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.node.type, c.type);
        EXPECT_EQ(c.node.key, c.key);
        EXPECT_EQ(c.node.value, c.value);
        EXPECT_TRUE(c.node.children.empty());
        EXPECT_EQ(std::string(c.node), c.text);
    }
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, NullCharPointerIsRefused)
{
    // A typed pointer is needed to reach the char* constructors; a literal nullptr selects the
    // overload that builds a JSON null.
    const char* none = nullptr;
    EXPECT_THROW(Json{none}, std::logic_error);
    EXPECT_THROW(Json("k", none), std::logic_error);
}

TEST_F(JsonTest, KeyedCopyAndCopiesAreDeep)
{
    // Giving a container a key takes over its type and children and leaves the source tree
    // separate.
    Json inner = Json::array({Json(1), Json::object({Json("x", "y")})});
    Json keyed("list", inner);
    EXPECT_EQ(keyed.type, Json::JSON_ARRAY);
    EXPECT_EQ(keyed.key, "list");
    ASSERT_EQ(keyed.children.size(), 2u);

    Json copy = keyed;
    // The change is made two levels down, where a copy that shared its children would also alter
    // keyed and inner.
    copy.children[1].children[0].value = "changed";
    copy.append(Json(3));
    EXPECT_EQ(keyed.children[1].children[0].value, "y");
    EXPECT_EQ(inner.children[1].children[0].value, "y");
    EXPECT_EQ(keyed.children.size(), 2u);
    EXPECT_EQ(copy.children.size(), 3u);

    Json assigned;
    // Declared first and assigned afterwards so that copy assignment runs, not the copy
    // constructor.
    assigned = keyed;
    EXPECT_EQ(compact(assigned), compact(keyed));
}

TEST_F(JsonTest, BuildersAndModifiers)
{
    Json a = Json::array("arr", {Json(1), Json(2)});
    EXPECT_EQ(a.type, Json::JSON_ARRAY);
    EXPECT_EQ(a.key, "arr");
    Json o = Json::object({Json("k", true)});
    EXPECT_EQ(o.type, Json::JSON_OBJECT);
    EXPECT_EQ(o.key, "");
    EXPECT_EQ(Json::object("obj", {}).key, "obj");
    EXPECT_EQ(Json::array({}).key, "");

    // Each modifier adds at its own end: 0 goes in front of 1 and 2, then 3, 4 and 5 follow in the
    // order given.
    a.prepend(Json(0));
    a.append(Json(3));
    a.append_list({Json(4), Json(5)});
    EXPECT_EQ(compact(a), "[0,1,2,3,4,5]");
    a.append_list({});
    EXPECT_EQ(a.children.size(), 6u);

    Json empty = Json::array({});
    empty.prepend(Json("only"));
    ASSERT_EQ(empty.children.size(), 1u);
    EXPECT_EQ(empty.children[0].value, "only");

    // The type never changes: a null node takes children and stays null.
    Json n(nullptr);
    // Nothing stops a caller from making such a node; the rendering tests below show that its
    // children are then left out.
    n.append(Json(1));
    EXPECT_EQ(n.type, Json::JSON_NULL);
    EXPECT_EQ(n.children.size(), 1u);
}

// ------------------------------------------------------------ rendering

Json example()
{
    return Json::object({Json("a", "x"), Json("b", Json::array({Json(1), Json(2)}))});
}

TEST_F(JsonTest, ExampleRendersAsSevenLines)
{
    // Members sit two units deeper than their object and elements one unit deeper than their
    // array. The array here is at depth two, so 1 and 2 get three spaces and the closing bracket
    // gets two.
    const std::string expected = "{\n"
                                 "  \"a\": \"x\",\n"
                                 "  \"b\": [\n"
                                 "   1,\n"
                                 "   2\n"
                                 "  ]\n"
                                 "}\n";
    Json j = example();
    EXPECT_EQ(std::string(j), expected);
    std::ostringstream os;
    // The bar shows that streaming adds nothing of its own: it lands directly after the final line
    // end.
    os << j << "|";
    EXPECT_EQ(os.str(), expected + "|");
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, RenderingIndentsAndLineEnds)
{
    struct Case {
        const char* what;
        Json node;
        // Line end for objects, line end for arrays and one indent step, in the order
        // to_json_string takes them.
        std::string nl_obj, nl_arr, unit;
        int level;
        std::string text;
    };
    // Different marks for N, A and _ show which setting produced each piece. In the array member
    // row the member is at depth two, so its elements get three marks and its closing bracket two,
    // and N follows the nested bracket. With level 1 the brace gets one tab and the member 1 + 2 =
    // 3.
    const Case cases[] = {
        {"empty object", Json::object({}), "\n", "\n", " ", 0, "{\n}\n"},
        {"empty array", Json::array({}), "\n", "\n", " ", 0, "[\n]\n"},
        {"object in object: members 4 deep", Json::object({Json("o", Json::object({Json("k", Json(1))}))}),
         "\n", "\n", " ", 0, "{\n  \"o\": {\n    \"k\": 1\n  }\n}\n"},
        {"array in array: elements 2 deep", Json::array({Json::array({Json(1)})}), "\n", "\n", " ", 0,
         "[\n [\n  1\n ]\n]\n"},
        {"array line ends are nl_arr, the last one nl_obj", Json::array({Json(1), Json(2)}), "N", "A", "_", 0,
         "[A_1,A_2A]N"},
        {"array member of object", Json::object({Json("a", Json::array({Json(1), Json(2)}))}), "N", "A", "_",
         0, "{N__\"a\": [A___1,A___2A__]N}N"},
        {"level shifts the first line and the closing brace", Json::object({Json("k", "v")}), "\n", "\n",
         "\t", 1, "\t{\n\t\t\t\"k\": \"v\"\n\t}\n"},
        {"scalars ignore layout", Json(5), "\n", "\n", " ", 3, "5"},
        {"strings ignore layout", Json("s"), "\n", "\n", " ", 3, "\"s\""},
        {"keys are not escaped", Json::object({Json("a\"b", nullptr)}), "", "", "", 0, "{\"a\"b\": null}"},
        {"compact mixed", example(), "", "", "", 0, "{\"a\": \"x\",\"b\": [1,2]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.node.to_json_string(c.nl_obj, c.nl_arr, c.unit, c.level), c.text);
    }
    EXPECT_TRUE(g_reports.empty());
}

// Inside a container the dropped child goes unreported; the same node rendered on its own is
// reported, as the next test shows.
TEST_F(JsonTest, NullChildWithChildrenInsideAContainerIsWrittenAsNull)
{
    Json n("n", nullptr);
    n.append(Json(1));
    Json o = Json::object({n});
    EXPECT_EQ(compact(o), "{\"n\": null}");
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, NullNodeWithChildrenIsReportedAndRendersNull)
{
    Json n("k", nullptr);
    n.append(Json(1));
    EXPECT_EQ(std::string(n), "null");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].function, "to_json_string");
    // The brackets hold the node's key and value, here k and null.
    EXPECT_EQ(g_reports[0].message, "null 带有children 转成了字符串 (k,null)");
    EXPECT_EQ(g_reports[0].file, "Json.cpp");
    // Just a positive line number is required, so edits to Json.cpp do not break the test.
    EXPECT_GT(g_reports[0].line, 0);
}

TEST_F(JsonTest, GetIndentRepeatsTheUnit)
{
    EXPECT_EQ(Json::get_indent(0, "ab"), "");
    // A negative count is treated like zero and gives an empty string.
    EXPECT_EQ(Json::get_indent(-2, " "), "");
    EXPECT_EQ(Json::get_indent(3, "ab"), "ababab");
    EXPECT_EQ(Json::get_indent(4, ""), "");
}

// -------------------------------------------------------------- look-ups

TEST_F(JsonTest, GetFindsTheFirstExactKey)
{
    Json o = Json::object({Json("k", "first"), Json("K", "upper"), Json("k", "second")});
    const Json* j = o.get("k");
    ASSERT_NE(j, nullptr);
    // The result points at the child inside the tree, not at a copy, so it must not be used after
    // children is changed or destroyed.
    EXPECT_EQ(j, &o.children[0]);
    EXPECT_EQ(o.get("K")->value, "upper");
    EXPECT_EQ(o.get_string("k"), "first");
    const std::string& inside = o.get_inside_string("k");
    // get_inside_string likewise refers to the child's own value, whereas get_string is checked by
    // content alone.
    EXPECT_EQ(&inside, &o.children[0].value);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, MissingKeysAreReportedByEveryLevel)
{
    Json o = Json::object({Json("a", 1)});
    // Rendered once up front because the messages from get and get_string carry the whole tree
    // after the key.
    const std::string rendered = std::string(o);  // "{\n  \"a\": 1\n}\n"

    EXPECT_EQ(o.get("b"), nullptr);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].function, "get");
    // get puts nothing between the exclamation mark and the tree, while get_string puts a space
    // there.
    EXPECT_EQ(g_reports[0].message, "b not found!" + rendered);
    EXPECT_EQ(g_reports[0].file, "Json.cpp");

    g_reports.clear();
    EXPECT_EQ(o.get_string("b"), "");
    // One failed look-up gives two reports, the inner get first and then its caller. A handler
    // that counts errors sees both.
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].function, "get");
    EXPECT_EQ(g_reports[1].function, "get_string");
    EXPECT_EQ(g_reports[1].message, "b not found! " + rendered);

    g_reports.clear();
    // The caller gets a reference even when the key is missing, and it refers to an empty string.
    const std::string& none = o.get_inside_string("b");
    EXPECT_EQ(none, "");
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].function, "get");
    EXPECT_EQ(g_reports[1].function, "get_inside_string");
    EXPECT_EQ(g_reports[1].message, "b not found!");
    // Each level reports its own position, so the two reports can be told apart.
    EXPECT_NE(g_reports[0].line, g_reports[1].line);

    // A key is a member name, never a prefix or a case variant.
    g_reports.clear();
    EXPECT_EQ(o.get("A"), nullptr);
    EXPECT_EQ(o.get(""), nullptr);
    EXPECT_EQ(g_reports.size(), 2u);
}

TEST_F(JsonTest, BoolValAcceptsExactlyTrueAndFalse)
{
    struct Case {
        Json node;
        bool result;
        bool reported;
    };
    // Only the exact texts true and false are accepted. Json(1) holds "1" and Json() holds an
    // empty value, so both are reported and give false.
    const Case cases[] = {
        {Json(true), true, false},   {Json(false), false, false},
        {Json("true"), true, false},  // the value decides, not the type
        {Json("TRUE"), false, true}, {Json(1), false, true},
        {Json(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node.value);
        // Cleared for each row so that the expected count of 0 or 1 covers this call alone.
        g_reports.clear();
        EXPECT_EQ(c.node.bool_val(), c.result);
        ASSERT_EQ(g_reports.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(g_reports[0].function, "bool_val");
            EXPECT_EQ(g_reports[0].message, "Invalid bool argument: " + c.node.value);
        }
    }
}

TEST_F(JsonTest, EmptiedHandlerMakesReportsThrow)
{
    // Assigning null empties the std::function, and calling an empty one throws. TearDown installs
    // the saved handler again.
    Json::handle_error = nullptr;
    EXPECT_THROW(Json().bool_val(), std::bad_function_call);
    EXPECT_THROW(parse_json("x"), std::bad_function_call);
}

TEST_F(JsonTest, DefaultHandlerPrintsAndEndsTheProcessWith255)
{
    // SetUp has already installed record, which returns, so the default handler must be put back
    // for the process to end.
    Json::handle_error = saved_;
    // The handler writes to standard output; send it to standard error so
    // the death test can match it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Json("TRUE").bool_val();
        },
        ::testing::ExitedWithCode(255),
        "Json::bool_val 原因：Invalid bool argument: TRUE\n位置：Json\\.cpp:[0-9]+\n");
    // The statement runs in a child process, so redirecting its output does not affect this one.
    // The expected text is a regular expression, hence the escaped question mark and dot and the
    // open line number.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            parse_json("?");
        },
        ::testing::ExitedWithCode(255),
        "Json::parse_json_EX 原因：json 解析错误! \\?\n\n位置：JsonParser\\.cpp:[0-9]+\n");
}

// ---------------------------------------------------------------- parser

TEST_F(JsonTest, ParserAcceptsItsGrammar)
{
    struct Case {
        std::string text;
        Json::JsonType type;
        std::string rendered;  // compact(result)
        size_t end;            // pos after parse_json_EX
    };
    // Parsed numbers keep the text as written, so 12.50 stays 12.50 and is not reformatted to six
    // decimals. Success means that a value was read at the start, not that the text was used up:
    // for "1e5" the position stops at 1. For "nil," the four-step move also passes the comma.
    const Case cases[] = {
        {" {\"a\":1}", Json::JSON_OBJECT, "{\"a\": 1}", 8},
        {"12.50", Json::JSON_NUMBER, "12.50", 5},
        {"-12.50", Json::JSON_NUMBER, "-12.50", 6},
        {"7.", Json::JSON_NUMBER, "7.", 2},
        {"1e5", Json::JSON_NUMBER, "1", 1},                  // no exponent: stops on e
        {"-", Json::JSON_NUMBER, "-", 1},                    // a sign alone stays as written
        {"\"a\\nb\"", Json::JSON_STRING, "\"a\\nb\"", 6},    // escapes kept
        {"\"a\\\"b\"", Json::JSON_STRING, "\"a\\\"b\"", 6},  // escaped quote goes on
        {"\"\"", Json::JSON_STRING, "\"\"", 2},
        {"true", Json::JSON_BOOL, "true", 4},
        {"false", Json::JSON_BOOL, "false", 5},
        {"null", Json::JSON_NULL, "null", 4},
        {"nil,", Json::JSON_NULL, "null", 4},  // first letter only, 4 on
        {"t", Json::JSON_BOOL, "true", 1},     // never past the end
        {"fals", Json::JSON_BOOL, "false", 4},
        {"nu", Json::JSON_NULL, "null", 2},
        {"[1 2]", Json::JSON_ARRAY, "[1,2]", 5},  // comma optional
        {"[ ]", Json::JSON_ARRAY, "[]", 3},
        {"{ }", Json::JSON_OBJECT, "{}", 3},
        {"[true,false,null,\"s\",-1]", Json::JSON_ARRAY, "[true,false,null,\"s\",-1]", 24},
        {"{\"a\":1,\"a\":2}", Json::JSON_OBJECT, "{\"a\": 1,\"a\": 2}", 13},  // duplicates kept
        {"{\"a\":1 \"b\":{}}", Json::JSON_OBJECT, "{\"a\": 1,\"b\": {}}", 14},
        {"[[1],{\"k\":[]}]", Json::JSON_ARRAY, "[[1],{\"k\": []}]", 14},
        {"[1] trailing", Json::JSON_ARRAY, "[1]", 3},  // the rest is not examined
        {" \t\r\n\f\v5", Json::JSON_NUMBER, "5", 7},
        {"{ \"k\" : [ 1 , 2 ] , \"m\" : \"v\" }", Json::JSON_OBJECT, "{\"k\": [1,2],\"m\": \"v\"}", 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Json> j = parse_json(c.text);
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ(j->type, c.type);
        EXPECT_EQ(j->key, "");
        EXPECT_EQ(compact(*j), c.rendered);
        // parse_json_EX takes a modifiable string and advances pos, so it gets its own copy of the
        // row's text.
        std::string text = c.text;
        size_t pos = 0;
        ASSERT_TRUE(parse_json_EX(text, pos).has_value());
        EXPECT_EQ(pos, c.end);
    }
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, ParsedMembersCarryTheirKeysAndExactTexts)
{
    std::optional<Json> j = parse_json(" {\"a\":1}");
    ASSERT_TRUE(j);
    ASSERT_EQ(j->children.size(), 1u);
    EXPECT_EQ(j->children[0].key, "a");
    EXPECT_EQ(j->children[0].type, Json::JSON_NUMBER);
    EXPECT_EQ(j->children[0].value, "1");

    // x, two backslashes, quote: the quote follows a backslash, so it does
    // not end the string and the text has no end quote left.
    j = parse_json("{\"s\": \"x\\\\\"}");
    EXPECT_FALSE(j);
}

TEST_F(JsonTest, RenderedDocumentParsesBackToTheSameTree)
{
    // The strings here hold no quotes or backslashes. Rendering does not escape, so a value with a
    // bare quote would not survive the round trip.
    Json doc = Json::object({Json("a", "x"), Json("b", Json::array({Json(1), Json(2.5)})),
                             Json("c", Json::object({Json("t", true), Json("n", nullptr)})),
                             Json("e", Json::array({}))});
    std::optional<Json> back = parse_json(std::string(doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(*back), std::string(doc));
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, ParserErrorsAreReportedOnceAndFail)
{
    struct Case {
        std::string text;
        std::string function;
        std::string message;
    };
    // The message quotes the whole input rather than the part left to read, and ends with a line
    // feed.
    auto unexpected = [](const std::string& t) { return "json 解析错误! " + t + "\n"; };
    // The function column tells which scanner gave up. In {a:1} the letter a is taken as the
    // opening quote, and parse_string then runs to the end without finding a closing one.
    const Case cases[] = {
        // the end of the text where a value is expected
        {"", "parse_json_EX", unexpected("")},
        {" \n ", "parse_json_EX", unexpected(" \n ")},
        {"[", "parse_json_EX", unexpected("[")},
        {"[1,", "parse_json_EX", unexpected("[1,")},
        {"{\"a\":", "parse_json_EX", unexpected("{\"a\":")},
        // ... where a closing bracket is expected
        {"[1", "parse_json_EX", unexpected("[1")},
        {"{\"a\":1", "parse_json_EX", unexpected("{\"a\":1")},
        {"{\"a\":1,", "parse_json_EX", unexpected("{\"a\":1,")},
        // ... where a key or a colon is expected
        {"{", "parse_json_EX", unexpected("{")},
        {"{\"a\"", "parse_json_EX", unexpected("{\"a\"")},
        // a character that starts no value
        {"x", "parse_json_EX", unexpected("x")},
        {"+1", "parse_json_EX", unexpected("+1")},
        {"[1,,2]", "parse_json_EX", unexpected("[1,,2]")},
        {"{\"a\": ]}", "parse_json_EX", unexpected("{\"a\": ]}")},
        // a string without its closing quote
        {"\"abc", "parse_string", unexpected("\"abc")},
        {"\"ab\\\"", "parse_string", unexpected("\"ab\\\"")},
        {"{\"a", "parse_string", unexpected("{\"a")},
        {"{a:1}", "parse_string", unexpected("{a:1}")},  // key quote not tested
        {"[\"x", "parse_string", unexpected("[\"x")},
        // colon missing
        {"{\"a\" 1}", "parse_object", "格式错误！"},
        {"{\"a\":1,\"b\"=2}", "parse_object", "格式错误！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_reports.clear();
        EXPECT_FALSE(parse_json(c.text).has_value());
        // A failure deep inside is reported where it happens and passed up silently: for {"a the
        // enclosing object adds no second report.
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].function, c.function);
        EXPECT_EQ(g_reports[0].message, c.message);
        EXPECT_EQ(g_reports[0].file, "JsonParser.cpp");
        EXPECT_GT(g_reports[0].line, 0);
    }
}

std::string nested_arrays(int depth)
{
    // All opening brackets come first, so the bracket that opens level n is at index n - 1.
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

std::string nested_objects(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i) {
        // Each level adds five characters, which the expected error position below relies on.
        s += "{\"k\":";
    }
    s += "1";
    s += std::string(static_cast<size_t>(depth), '}');
    return s;
}

TEST_F(JsonTest, NestingIsBoundedAt512Levels)
{
    // Exactly the limit must still pass; the cases below go one level beyond it.
    std::optional<Json> deepest = parse_json(nested_arrays(json_max_depth));
    ASSERT_TRUE(deepest);
    // Rendering the deepest tree checks that output copes with the same depth as the parser.
    EXPECT_EQ(std::string(*deepest).size() > 0, true);
    ASSERT_TRUE(parse_json(nested_objects(json_max_depth)));
    EXPECT_TRUE(g_reports.empty());

    struct Case {
        std::string text;
        std::string function;
        std::string message;
    };
    // The position is that of the bracket opening level 513. For arrays that is index 512; for
    // objects, 512 levels of five characters put it at 2560.
    const Case cases[] = {
        {nested_arrays(json_max_depth + 1), "parse_array", "json 嵌套层数超过 512 层! 位置 512"},
        {nested_objects(json_max_depth + 1), "parse_object",
         "json 嵌套层数超过 512 层! 位置 " + std::to_string(5 * json_max_depth)},
        // far beyond any stack: one report, no crash
        {std::string(1000000, '['), "parse_array", "json 嵌套层数超过 512 层! 位置 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        g_reports.clear();
        EXPECT_FALSE(parse_json(c.text));
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].function, c.function);
        EXPECT_EQ(g_reports[0].message, c.message);
    }
}

TEST_F(JsonTest, ScannersStopAtTheEnd)
{
    struct WsCase {
        std::string text;
        size_t from, to;
    };
    // When no other character follows, the position becomes npos, not the text length. Code that
    // runs after skip_whitespace must therefore accept npos, and passing npos in leaves it
    // unchanged.
    const WsCase ws[] = {
        {"  x", 0, 2},
        {"a \t\r\n\f\vb", 1, 7},
        {"x  ", 1, std::string::npos},
        {"", 0, std::string::npos},
        {"ab", std::string::npos, std::string::npos},
    };
    for (const WsCase& c : ws) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        size_t pos = c.from;
        skip_whitespace(t, pos);
        EXPECT_EQ(pos, c.to);
    }

    struct NumCase {
        std::string text;
        size_t from;
        std::string digits;
        size_t to;
    };
    // parse_number takes digits and a point but no sign: "-1" gives empty text and does not move.
    // The parser accepts negative numbers, so the sign is handled before this scanner runs.
    const NumCase nums[] = {
        {"123,", 0, "123", 3},
        {"12.5x", 0, "12.5", 4},
        {".5", 0, ".5", 2},
        {"-1", 0, "", 0},
        {"x1", 0, "", 0},
        {"12", 2, "", 2},
        {"12", std::string::npos, "", std::string::npos},
    };
    for (const NumCase& c : nums) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        size_t pos = c.from;
        EXPECT_EQ(parse_number(t, pos), c.digits);
        EXPECT_EQ(pos, c.to);
    }

    // parse_string: the opening character is not tested; the end of the
    // text is reported and leaves pos at the end.
    std::string t = "'ab\"";
    size_t pos = 0;
    // Index 0 is passed over unread, a and b are taken, and the quote at index 3 ends the string,
    // leaving pos at 4.
    EXPECT_EQ(parse_string(t, pos), "ab");
    EXPECT_EQ(pos, 4u);
    EXPECT_TRUE(g_reports.empty());
    // Both the text length and npos count as the end. Either way pos finishes at the length,
    // unlike skip_whitespace, which leaves npos.
    for (size_t from : {size_t{4}, std::string::npos}) {
        g_reports.clear();
        pos = from;
        EXPECT_EQ(parse_string(t, pos), "");
        EXPECT_EQ(pos, t.size());
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].function, "parse_string");
    }

    // The value-level entry points at the end of the text.
    using Entry = std::optional<Json> (*)(std::string&, size_t&);
    // The three functions share one signature and the same behaviour at the end of the text. The
    // report names parse_json_EX even when parse_array or parse_object was called directly.
    for (Entry f : {Entry{parse_json_EX}, Entry{parse_array}, Entry{parse_object}}) {
        for (size_t from : {t.size(), std::string::npos}) {
            g_reports.clear();
            pos = from;
            EXPECT_FALSE(f(t, pos));
            ASSERT_EQ(g_reports.size(), 1u);
            EXPECT_EQ(g_reports[0].function, "parse_json_EX");
            EXPECT_EQ(g_reports[0].message, "json 解析错误! " + t + "\n");
        }
    }

    // A value read from the middle of a text.
    std::string text = "[1, {\"k\": 2}]";
    // Index 4 is the opening brace. The object is eight characters long, so parsing stops at 12,
    // on the closing bracket of the outer array.
    pos = 4;
    std::optional<Json> member = parse_object(text, pos);
    ASSERT_TRUE(member);
    EXPECT_EQ(compact(*member), "{\"k\": 2}");
    EXPECT_EQ(pos, 12u);
}

// ----------------------------------------------------------- file loading

// A file in the temporary directory, removed when the test ends.
class TempFile {
public:
    // The process id in the name keeps test processes running at the same time from sharing a
    // file. The stream closes when the constructor ends, so the content is written out before a
    // test opens the path.
    TempFile(const std::string& name, const std::string& content)
        : path_(std::filesystem::temp_directory_path() /
                ("vardo_json_" + std::to_string(getpid()) + "_" + name))
    {
        std::ofstream out(path_, std::ios::binary);
        out << content;
    }
    ~TempFile()
    {
        // The error_code form of remove does not throw on a failed removal, which matters in a
        // destructor; the result is ignored.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

TEST_F(JsonTest, FileIsReadByteExactAndParsed)
{
    // CR LF line ends and a tab are white space to the parser; a string
    // holding a CR LF keeps it, so the file is read without translation.
    TempFile f("ok.json", "{\r\n\t\"a\": \"x\r\ny\",\r\n\t\"b\": [1, 2]\r\n}\r\n");
    // A named string selects the lvalue form of parse_json_file; the temporary further down
    // selects the other one.
    std::string path = f.path();
    std::optional<Json> j = parse_json_file(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->get_string("a"), "x\r\ny");
    EXPECT_EQ(compact(*j->get("b")), "[1,2]");

    std::optional<Json> again = parse_json_file(f.path());  // rvalue form
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(*again), std::string(*j));
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(JsonTest, UnreadableFileIsReportedThenParsedAsEmptyText)
{
    TempFile bad("bad.json", "[1,");
    // Adds a suffix to a name that is already specific to this process, so the file should not
    // exist.
    const std::string missing = bad.path() + ".missing";
    // A directory is a path that exists but cannot be read as a file, and it must give the same
    // reports as a missing one.
    const std::string dir = std::filesystem::temp_directory_path().string();
    for (const std::string& path : {missing, dir}) {
        SCOPED_TRACE(path);
        g_reports.clear();
        // The loop variable is const, so a temporary copy is passed.
        EXPECT_FALSE(parse_json_file(std::string(path)));
        ASSERT_EQ(g_reports.size(), 2u);
        // The report comes from a call operator, such as that of a lambda, so this is the name it
        // carries.
        EXPECT_EQ(g_reports[0].function, "operator()");
        EXPECT_EQ(g_reports[0].message, "找不到文件路径！" + path);
        // Loading goes on with empty text after the first report, which is why the parser adds a
        // second one with nothing between its message and the line feed.
        EXPECT_EQ(g_reports[1].function, "parse_json_EX");
        EXPECT_EQ(g_reports[1].message, "json 解析错误! \n");
    }

    // A file that opens but holds a broken document: the parser's report.
    g_reports.clear();
    EXPECT_FALSE(parse_json_file(bad.path()));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].message, "json 解析错误! [1,\n");
}

// ------------------------------------------------------------- handleBlank

TEST_F(JsonTest, HandleBlankRemovesBlanksOutsideQuotes)
{
    struct Case {
        std::string in, out;
    };
    // Spaces, tabs and line feeds are dropped outside quotes, with quotes paired from the end of
    // the text. In the odd row the blank before c is outside and goes, while the one after a lies
    // beyond the single quote, counts as quoted and stays. The escaped row has three quotes, so
    // both of its blanks count as quoted.
    const Case cases[] = {
        {"{ \"a b\": 1}", "{\"a b\":1}"},
        {"[1,\t2,\n3]", "[1,2,3]"},
        {"{\r\n \"k\" :\r\n 2 }", "{\r\"k\":\r2}"},  // CR stays
        {"\f\v", "\f\v"},                            // other white space stays
        {"a \"b c", "a \"bc"},                       // odd count: taken from the end
        {"x \"a\\\" b\"", "x \"a\\\" b\""},          // an escaped quote still counts
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // Works in place, so the row's input is copied first and stays available for the trace.
        handleBlank(s);
        EXPECT_EQ(s, c.out);
    }
}

}  // namespace
