#include <gtest/gtest.h>

#include <cmath>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this predefined macro, while Clang answers through
// __has_feature; both end in the one switch the tests below look at.
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner #if stands on its own line because a preprocessor without __has_feature could not
// parse the call, even behind a defined() check in the same condition.
#define KV_TEST_ASAN 1
#endif
#endif
#if defined(KV_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

using namespace kestrelvaunty;

namespace {

using kvtest::entries_of;
using kvtest::Entry;
using kvtest::exact_copy;
using kvtest::Parsed;
using kvtest::take;

// A parser record returned by get_object, cleaned and released at the end.
struct ObjectDeleter {
    // Cleaning comes first, since it reads the pointers held in the record that free then gives
    // back. unique_ptr does not call its deleter on null, so a get_object that found nothing needs
    // no check here.
    void operator()(JsonParser* parser) const
    {
        clean_json_parser(parser);
        std::free(parser);
    }
};
using Object = std::unique_ptr<JsonParser, ObjectDeleter>;

// Every key and value slice lies inside the parser's own text.
void expect_slices_inside(const JsonParser& parser)
{
    // strlen needs a live text, so callers first make sure that the parse succeeded; a failed
    // record has a null text.
    const char* begin = parser.text;
    const char* end = begin + std::strlen(begin);
    for (int i = 0; i < parser.count; ++i) {
        EXPECT_GE(parser.keys[i], begin);
        // The end of a slice may equal `end`, the position of the terminator, but not pass it.
        EXPECT_LE(parser.keys[i] + parser.key_lengths[i], end);
        EXPECT_GE(parser.values[i], begin);
        EXPECT_LE(parser.values[i] + parser.value_lengths[i], end);
        // The range check relies on JSON_STRING being the smallest type constant and JSON_OBJECT
        // the largest; a new type outside that range needs a change here.
        EXPECT_GE(parser.types[i], JSON_STRING);
        EXPECT_LE(parser.types[i], JSON_OBJECT);
    }
}

// Every lookup by name gives its absent result.
void expect_absent(const JsonParser& parser, const char* name)
{
    // The trace adds the name to a failure message, as one call of this helper covers nine lookups
    // and the line alone would not tell which name was asked for.
    SCOPED_TRACE(name);
    EXPECT_EQ(get_pos(&parser, name), -1);
    EXPECT_EQ(search_index(&parser, name), -1);
    EXPECT_EQ(get_type(&parser, name), -1);
    EXPECT_EQ(get_value(&parser, name), nullptr);
    EXPECT_EQ(get_number(&parser, name), -1.0);
    EXPECT_EQ(get_integer(&parser, name), -1);
    // 0 is also the answer for a stored false, just as -1 may be a stored number. A caller who
    // must tell absent from present needs get_type or get_pos.
    EXPECT_EQ(get_boolean(&parser, name), 0);
    EXPECT_EQ(get_array(&parser, name), nullptr);
    EXPECT_EQ(get_object(&parser, name), nullptr);
}

// The array holds commas and the nested object repeats the key "age", so a scan that looked inside
// values would count too many members or list "age" twice. The space before the last brace ends
// the number 27.8.
const char* const kWorkedText =
    "{\"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": {\"age\": 27}, \"nb\": 27.8 }";

// Entries stand in text order and the comparison covers that order. Values are raw slices: the
// array and the object keep their brackets and inner spaces, and numbers stay text.
const std::vector<Entry> kWorkedEntries = {
    {"age", JSON_NUMBER, "27"},
    {"test", JSON_BOOLEAN, "true"},
    {"tab", JSON_ARRAY, "[1, 2, 3, 4, 5]"},
    {"obj", JSON_OBJECT, "{\"age\": 27}"},
    {"nb", JSON_NUMBER, "27.8"},
};

// The demonstration's nested encoder text.
std::string encoded_demo()
{
    JsonEncoder inner;
    // An encoder is set up by ini_encoder before the first add call and given back by
    // clean_json_encoder.
    ini_encoder(&inner);
    // The 2 is the number of digits after the point. They are cut and not rounded: 25.698 is read
    // back as 25.69 in ReadsTheEncodersText.
    add_number(&inner, "nb", 2, 25.698);
    add_integer(&inner, "int", 846);
    add_string(&inner, "aze", "rty");
    add_boolean(&inner, "bool", 0);
    // This text is a complete member, key included. The \n is a real line break inside the string
    // value, and the parser hands it back unchanged.
    add_value(&inner, "\"test\": \"aze\nrty\"");
    JsonEncoder outer;
    ini_encoder(&outer);
    add_integer(&outer, "vie", 42);
    add_object(&outer, "obj", inner);
    // The inner encoder is gone before the outer one is encoded, which works only as long as
    // add_object keeps nothing that points into it.
    clean_json_encoder(&inner);
    // take gives nullopt for a null result, and value() then throws, so an encoding that failed
    // cannot pass as an empty text.
    std::string text = take(json_encode(&outer)).value();
    clean_json_encoder(&outer);
    return text;
}

}  // namespace

TEST(JsonParser, WorkedExample)
{
    // Neither the four commas inside the array nor the member of the nested object adds to the
    // estimate, which leaves the five outer members.
    EXPECT_EQ(key_counter(kWorkedText), 5);
    Parsed parsed(kWorkedText);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(entries_of(parsed.parser), kWorkedEntries);
    expect_slices_inside(parsed.parser);
}

TEST(JsonParser, WorkedExampleWithoutSpaces)
{
    Parsed parsed("{\"age\":27,\"test\":true,\"tab\":[1,2,3,4,5],\"obj\":{\"age\":27},\"nb\":27.8}");
    ASSERT_EQ(parsed.result, 0);
    // Only the array and object slices differ, because they are the text's own characters. Keys
    // and plain values come out the same with or without spaces around them, and 27.8 now ends
    // directly at the brace.
    std::vector<Entry> expected = kWorkedEntries;
    expected[2].value = "[1,2,3,4,5]";
    expected[3].value = "{\"age\":27}";
    EXPECT_EQ(entries_of(parsed.parser), expected);
}

TEST(JsonParser, WorkedExampleLookups)
{
    Parsed parsed(kWorkedText);
    ASSERT_EQ(parsed.result, 0);
    const JsonParser* p = &parsed.parser;

    struct IntCase {
        const char* lookup_name;
        int (*lookup)(const JsonParser*, const char*);
        const char* name;
        int expected;
    };
    const IntCase int_cases[] = {
        {"get_integer", get_integer, "nb", 27},  // the leading integer of 27.8
        {"get_integer", get_integer, "age", 27},
        {"get_integer", get_integer, "t", -1},  // "test" comes first: a boolean
        {"get_integer", get_integer, "test", -1},
        {"get_boolean", get_boolean, "test", 1},
        {"get_boolean", get_boolean, "tab", 0},  // an array
        {"get_pos", get_pos, "a", 0},            // prefix of "age"
        {"get_pos", get_pos, "", 0},             // the empty name matches entry 0
        {"get_pos", get_pos, "nb", 4},
        {"get_pos", get_pos, "Age", -1},   // case-sensitive
        {"get_pos", get_pos, "ages", -1},  // runs into the key's closing quote
        {"get_pos", get_pos, "age\"", 0},  // ...unless the name goes on with it
        {"search_index", search_index, "obj", 3},
        {"search_index", search_index, "zzz", -1},
        {"get_type", get_type, "age", JSON_NUMBER},
        {"get_type", get_type, "test", JSON_BOOLEAN},
        {"get_type", get_type, "tab", JSON_ARRAY},
        {"get_type", get_type, "obj", JSON_OBJECT},
        {"get_type", get_type, "missing", -1},
    };
    for (const IntCase& c : int_cases) {
        SCOPED_TRACE(::testing::Message() << c.lookup_name << " \"" << c.name << "\"");
        EXPECT_EQ(c.lookup(p, c.name), c.expected);
    }

    struct TextCase {
        const char* lookup_name;
        char* (*lookup)(const JsonParser*, const char*);
        const char* name;
        std::optional<std::string> expected;
    };
    const TextCase text_cases[] = {
        {"get_array", get_array, "tab", "[1, 2, 3, 4, 5]"}, {"get_array", get_array, "age", std::nullopt},
        {"get_value", get_value, "obj", "{\"age\": 27}"},   {"get_value", get_value, "test", "true"},
        {"get_value", get_value, "missing", std::nullopt},
    };
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(::testing::Message() << c.lookup_name << " \"" << c.name << "\"");
        EXPECT_EQ(take(c.lookup(p, c.name)), c.expected);
    }

    EXPECT_DOUBLE_EQ(get_number(p, "nb"), 27.8);
    EXPECT_DOUBLE_EQ(get_number(p, "age"), 27.0);
    EXPECT_EQ(get_number(p, "test"), -1.0);

    EXPECT_EQ(key_index(p, 5), nullptr);  // index == count
    EXPECT_EQ(get_index(p, 5), nullptr);
    EXPECT_EQ(key_index(p, -1), nullptr);
    EXPECT_EQ(get_index(p, -1), nullptr);
    EXPECT_EQ(take(key_index(p, 4)), "nb");

    Object object(get_object(p, "obj"));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(entries_of(*object), (std::vector<Entry>{{"age", JSON_NUMBER, "27"}}));
    EXPECT_EQ(get_object(p, "tab"), nullptr);
    EXPECT_EQ(get_object(p, "missing"), nullptr);

    // The lookups left the parser as it was.
    EXPECT_EQ(entries_of(*p), kWorkedEntries);
}

TEST(JsonParser, ReadsTheEncodersText)
{
    const std::string text = encoded_demo();
    Parsed parsed(text);
    ASSERT_EQ(parsed.result, 0);
    // The five inner members stay inside the slice of "obj" and do not become entries of the outer
    // record. The ASSERT also guards the [0] on the next line.
    ASSERT_EQ(parsed.parser.count, 2);
    EXPECT_EQ(entries_of(parsed.parser)[0], (Entry{"vie", JSON_NUMBER, "42"}));
    EXPECT_EQ(get_type(&parsed.parser, "obj"), JSON_OBJECT);

    Object object(get_object(&parsed.parser, "obj"));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(entries_of(*object), (std::vector<Entry>{
                                       {"nb", JSON_NUMBER, "25.69"},
                                       {"int", JSON_NUMBER, "846"},
                                       {"aze", JSON_STRING, "rty"},
                                       {"bool", JSON_BOOLEAN, "false"},
                                       {"test", JSON_STRING, "aze\nrty"},
                                   }));
    EXPECT_DOUBLE_EQ(get_number(object.get(), "nb"), 25.69);
    // An absent name would give 0 too; the entry list above is what shows that "bool" is there and
    // holds false.
    EXPECT_EQ(get_boolean(object.get(), "bool"), 0);
}

TEST(JsonParser, ReadsBackEveryEncoderType)
{
    JsonEncoder inner;
    ini_encoder(&inner);
    add_integer(&inner, "x", -3);
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_string(&encoder, "s", "text");
    // One digit after the point is asked for, and -0.5 keeps its sign although its whole part is
    // zero.
    add_number(&encoder, "n", 1, -0.5);
    add_integer(&encoder, "i", -7);
    add_boolean(&encoder, "b", 1);
    add_array(&encoder, "tab", "[1, 2, 3, 4, 5]");
    add_object(&encoder, "o", inner);
    // One call adds two members here, so seven add calls come back as eight entries.
    add_node(&encoder, "\"raw\": 5, \"more\": false");
    const std::string text = take(json_encode(&encoder)).value();
    // Both encoders are cleaned after json_encode, and the text has already been moved into a
    // std::string by then.
    clean_json_encoder(&encoder);
    clean_json_encoder(&inner);

    Parsed parsed(text);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(entries_of(parsed.parser), (std::vector<Entry>{
                                             {"s", JSON_STRING, "text"},
                                             {"n", JSON_NUMBER, "-0.5"},
                                             {"i", JSON_NUMBER, "-7"},
                                             {"b", JSON_BOOLEAN, "true"},
                                             {"tab", JSON_ARRAY, "[1, 2, 3, 4, 5]"},
                                             {"o", JSON_OBJECT, "{\"x\": -3}"},
                                             {"raw", JSON_NUMBER, "5"},
                                             {"more", JSON_BOOLEAN, "false"},
                                         }));
}

TEST(JsonParser, EmptyObjectsHaveNoEntries)
{
    // An empty text is a valid object with no members, and the first '}' ends the scan, so the "a"
    // behind it in the last text is not found.
    for (const char* text : {"{}", "", "}", "}\"a\": 1"}) {
        SCOPED_TRACE(text);
        Parsed parsed(text);
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.parser.count, 0);
        // The empty name would match entry 0 by prefix if there were one, so this shows that the
        // lookups heed count before they compare anything.
        expect_absent(parsed.parser, "");
        expect_absent(parsed.parser, "a");
        EXPECT_EQ(key_index(&parsed.parser, 0), nullptr);
        EXPECT_EQ(get_index(&parsed.parser, 0), nullptr);
    }
}

// How the lenient scan splits texts, and what the pre-pass estimated for them.
TEST(JsonParser, TextShapes)
{
    struct Case {
        const char* why;
        const char* text;
        int estimate;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"no outer braces", "\"test\": true", 1, {{"test", JSON_BOOLEAN, "true"}}},
        {"first '}' ends the object", "{\"age\": 27} {\"nb\": 1}", 1, {{"age", JSON_NUMBER, "27"}}},
        {"'}' inside a string",
         "{\"test\": \"}\", \"nb\": 27.8}",
         1,
         {{"test", JSON_STRING, "}"}, {"nb", JSON_NUMBER, "27.8"}}},
        {"',' inside a string", "{\"test\": \"a,b\"}", 2, {{"test", JSON_STRING, "a,b"}}},
        {"second key replaces the first", "{\"test\" \"nb\": 27.8}", 1, {{"nb", JSON_NUMBER, "27.8"}}},
        {"number before the brace", "{\"nb\": 27.8}", 1, {{"nb", JSON_NUMBER, "27.8"}}},
        {"line break does not end a number", "{\"nb\": 27.8\n}", 1, {{"nb", JSON_NUMBER, "27.8\n"}}},
        {"spaces after ':'", "{\"nb\":     -5 }", 1, {{"nb", JSON_NUMBER, "-5"}}},
        {"only the first letter of a literal",
         "{\"b\": tree, \"f\": fxxxx}",
         2,
         {{"b", JSON_BOOLEAN, "tree"}, {"f", JSON_BOOLEAN, "fxxxx"}}},
        {"nested objects balance",
         "{\"obj\": {\"age\": {\"nb\": 1}}, \"test\": true}",
         2,
         {{"obj", JSON_OBJECT, "{\"age\": {\"nb\": 1}}"}, {"test", JSON_BOOLEAN, "true"}}},
        {"nested arrays end at the first ']'", "{\"tab\": [[1, 2], 3]}", 1, {{"tab", JSON_ARRAY, "[[1, 2]"}}},
        {"empty array and object", "{\"a\": [], \"o\": {}}", 2, {{"a", JSON_ARRAY, "[]"}, {"o", JSON_OBJECT, "{}"}}},
        {"a '{' in a nested string swallows the rest",
         "{\"o\": {\"s\": \"{\"}, \"x\": 1}",
         1,
         {{"o", JSON_OBJECT, "{\"s\": \"{\"}, \"x\": 1}"}}},
        {"backslash is ordinary", "{\"k\\\": \"v\\\"}", 1, {{"k\\", JSON_STRING, "v\\"}}},
        {"stray characters between members",
         "{x \"a\": 1,\t\n; \"b\": 2}",
         2,
         {{"a", JSON_NUMBER, "1"}, {"b", JSON_NUMBER, "2"}}},
        {"members without commas", "{\"a\": 1 \"b\": 2}", 1, {{"a", JSON_NUMBER, "1"}, {"b", JSON_NUMBER, "2"}}},
        {"empty key and value", "{\"\": \"\"}", 1, {{"", JSON_STRING, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(key_counter(exact_copy(c.text).get()), c.estimate);
        Parsed parsed(c.text);
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(entries_of(parsed.parser), c.entries);
        expect_slices_inside(parsed.parser);
    }
}

TEST(JsonParser, LookupsByPrefixTakeTheFirstMatch)
{
    Parsed parsed("{\"nb\": 1, \"n\": \"two\", \"s\": \"x\", \"o\": {\"in\": true}}");
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(get_pos(&parsed.parser, "n"), 0);
    EXPECT_EQ(get_integer(&parsed.parser, "n"), 1);
    EXPECT_EQ(take(get_value(&parsed.parser, "n")), "1");
    EXPECT_EQ(take(get_index(&parsed.parser, 2)), "x");               // quotes dropped
    EXPECT_EQ(take(get_index(&parsed.parser, 3)), "{\"in\": true}");  // braces kept
    // A typed lookup decides on the first match and does not look further.
    Parsed shadowed("{\"ab\": true, \"a\": 5}");
    ASSERT_EQ(shadowed.result, 0);
    EXPECT_EQ(get_integer(&shadowed.parser, "a"), -1);
    EXPECT_EQ(get_number(&shadowed.parser, "a"), -1.0);
    EXPECT_EQ(get_integer(&shadowed.parser, "a\""), 5);
}

TEST(JsonParser, LookupsByWholeNameMatchOnlyTheSameKey)
{
    // A decoy whose key begins with the name comes first, as a player could
    // send it: the prefix lookups find the decoy, the exact ones do not.
    Parsed parsed("{\"nameless_decoy\": \"mallory\", \"name\": \"alice\", \"n\": 7, \"nb\": 2.5, "
                  "\"on\": true, \"off\": false, \"tab\": [1], \"name\": \"second\"}");
    ASSERT_EQ(parsed.result, 0);
    const JsonParser* p = &parsed.parser;
    EXPECT_EQ(take(get_value(p, "name")), "mallory");
    EXPECT_EQ(take(get_string_exact(p, "name")), "alice");  // the first exact match decides
    EXPECT_EQ(take(get_value_exact(p, "tab")), "[1]");

    // Each row gives the answer of every exact lookup for one name, so lookups of the wrong type
    // are covered as well: -1, -1.0, 0 or nullopt although the key exists. "off" gives 0 both as a
    // stored false and as a default.
    struct Case {
        const char* name;
        int pos;
        int type;
        std::optional<std::string> string;
        int integer;
        double number;
        int boolean;
    };
    const Case cases[] = {
        {"name", 1, JSON_STRING, "alice", -1, -1.0, 0},
        {"n", 2, JSON_NUMBER, std::nullopt, 7, 7.0, 0},
        {"nb", 3, JSON_NUMBER, std::nullopt, 2, 2.5, 0},
        {"on", 4, JSON_BOOLEAN, std::nullopt, -1, -1.0, 1},
        {"off", 5, JSON_BOOLEAN, std::nullopt, -1, -1.0, 0},
        {"tab", 6, JSON_ARRAY, std::nullopt, -1, -1.0, 0},
        {"nam", -1, -1, std::nullopt, -1, -1.0, 0},    // a prefix of a key only
        {"names", -1, -1, std::nullopt, -1, -1.0, 0},  // longer than every key
        {"Name", -1, -1, std::nullopt, -1, -1.0, 0},   // case matters
        {"", -1, -1, std::nullopt, -1, -1.0, 0},       // no key is empty here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_pos_exact(p, c.name), c.pos);
        EXPECT_EQ(get_type_exact(p, c.name), c.type);
        // get_string_exact answers only for string values. "tab" gives nullopt here, while
        // get_value_exact above returned its slice "[1]".
        EXPECT_EQ(take(get_string_exact(p, c.name)), c.string);
        EXPECT_EQ(get_integer_exact(p, c.name), c.integer);
        EXPECT_EQ(get_number_exact(p, c.name), c.number);
        EXPECT_EQ(get_boolean_exact(p, c.name), c.boolean);
    }

    // An empty key is found by the empty name; a GET's null parser holds nothing.
    Parsed empty_key("{\"\": 1}");
    ASSERT_EQ(empty_key.result, 0);
    EXPECT_EQ(get_pos_exact(&empty_key.parser, ""), 0);
    // The exact lookups accept a null parser and give their absent results, so such a caller needs
    // no check of its own.
    EXPECT_EQ(get_pos_exact(nullptr, "name"), -1);
    EXPECT_EQ(get_type_exact(nullptr, "name"), -1);
    EXPECT_EQ(take(get_string_exact(nullptr, "name")), std::nullopt);
    EXPECT_EQ(get_integer_exact(nullptr, "name"), -1);
}

TEST(JsonParser, NumberConversions)
{
    struct Case {
        const char* slice;
        double number;
        int integer;
    };
    const Case cases[] = {
        {"27.8", 27.8, 27},
        {"-2.5", -2.5, -2},
        {"0", 0.0, 0},
        {"-1", -1.0, -1},  // reads as absent, but get_type tells them apart
        {"12abc", 12.0, 12},
        {"-", 0.0, 0},       // no number at all
        {"1e3", 1000.0, 1},  // strtol stops at the 'e', and 1000 is within int
        {"2147483647", 2147483647.0, 2147483647},
        {"-2147483648", -2147483648.0, -2147483647 - 1},
        // Beyond int: the nearer bound, never another number.
        {"2147483648", 2147483648.0, 2147483647},
        {"4294967297", 4294967297.0, 2147483647},
        {"-2147483649", -2147483649.0, -2147483647 - 1},
        {"-4294967297", -4294967297.0, -2147483647 - 1},
        {"99999999999999999999999", 1e23, 2147483647},  // beyond long too
        {"2147483648.5", 2147483648.5, 2147483647},
        {"1e300", 1e300, 2147483647},
        {"-1e300", -1e300, -2147483647 - 1},
        {"2.5e9", 2.5e9, 2147483647},
        {"-3E10", -3e10, -2147483647 - 1},
        {"1e999", HUGE_VAL, 2147483647},
        {"0x100000000", 4294967296.0, 2147483647},  // strtod reads hexadecimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slice);
        Parsed parsed(std::string("{\"v\": ") + c.slice + "}");
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(get_type(&parsed.parser, "v"), JSON_NUMBER);
        EXPECT_DOUBLE_EQ(get_number(&parsed.parser, "v"), c.number);
        EXPECT_EQ(get_integer(&parsed.parser, "v"), c.integer);
        EXPECT_EQ(get_integer_exact(&parsed.parser, "v"), c.integer);
    }
}

// get_number reads short plain decimals itself and leaves everything else to
// strtod: both must give the very same double for every slice.
TEST(JsonParser, NumbersReadAsStrtodReadsThem)
{
    std::vector<std::string> slices = {
        "27.8",
        "0.1",
        "0.29",
        "-0",
        "-0.0",
        "007",
        "1.",
        "-.5",
        "25.69",
        "123456789012345",
        "1234567890123456",
        "0.000000000000001",
        "0.0000000000000001",
        "9007199254740993",
        "999999999999999.9",
        "1.5e3",
        "1E",
        "0x1A",
        "-inf",
        "12abc",
        "1.2.3",
        "-",
        "3.14159265358979",
        "100000000000000000000",
        "27.8\n",
        "0.123456789012345",
        "-99.99",
    };
    std::mt19937 random(7);
    for (int i = 0; i < 2000; i++) {
        std::string text = random() % 2 ? "-" : "";
        const int whole = 1 + static_cast<int>(random() % 9);
        const int fraction = static_cast<int>(random() % 12);
        for (int d = 0; d < whole; d++) {
            text += static_cast<char>('0' + random() % 10);
        }
        if (fraction > 0) {
            text += '.';
            for (int d = 0; d < fraction; d++) {
                text += static_cast<char>('0' + random() % 10);
            }
        }
        slices.push_back(text);
    }
    for (const std::string& slice : slices) {
        SCOPED_TRACE(slice);
        Parsed parsed("{\"v\": " + slice + "}");
        ASSERT_EQ(parsed.result, 0);
        const double expected = std::strtod(slice.c_str(), nullptr);
        const double got = get_number(&parsed.parser, "v");
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
    }
}

// A cleaned parse's memory may serve the thread's next parse: parses in a row,
// of growing and shrinking sizes, and parses alive at the same time, must
// each keep their own entries.
TEST(JsonParser, ParsesInARowKeepTheirOwnEntries)
{
    const std::string small = "{\"x\": 3, \"y\": 4}";
    std::string large = "{";
    for (int i = 0; i < 60; i++) {
        // The separator goes in front of each member but the first, giving {"k0": 0, "k1": 1, ...}
        // up to "k59": 59.
        large += (i > 0 ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    }
    large += "}";
    // The order makes the parse grow after a small text, shrink after the large one, repeat the
    // same size and grow again, so a kept block is met by texts both larger and smaller than its
    // last one.
    const std::string* const texts[] = {&small, &large, &small, &small, &large};
    for (const std::string* text : texts) {
        JsonParser parser;
        ASSERT_EQ(json_parse(&parser, text->c_str()), 0);
        // Entries left over from an earlier parse in the same memory would show up in the count or
        // in the last member's value.
        EXPECT_EQ(parser.count, text == &small ? 2 : 60);
        EXPECT_EQ(get_integer(&parser, text == &small ? "y" : "k59"), text == &small ? 4 : 59);
        clean_json_parser(&parser);
    }
    JsonParser first;
    JsonParser second;
    ASSERT_EQ(json_parse(&first, small.c_str()), 0);
    clean_json_parser(&first);
    ASSERT_EQ(json_parse(&first, "{\"a\": 1}"), 0);
    // `first` is still alive and may hold the block kept from the parse before. `second` must get
    // memory of its own, or it would overwrite the text of `first`.
    ASSERT_EQ(json_parse(&second, "{\"b\": 2}"), 0);
    EXPECT_NE(first.text, second.text);
    EXPECT_EQ(get_integer(&first, "a"), 1);
    EXPECT_EQ(get_integer(&second, "b"), 2);
    clean_json_parser(&first);
    clean_json_parser(&second);
}

TEST(JsonParser, NestedObjects)
{
    Parsed parsed("{\"obj\": {\"age\": {\"nb\": 1}}, \"bad\": {\"k\" 1}, \"test\": true}");
    ASSERT_EQ(parsed.result, 0);
    Object obj(get_object(&parsed.parser, "obj"));
    ASSERT_NE(obj, nullptr);
    // A record from get_object can be searched like any other, so deeper levels are reached one
    // call at a time.
    Object age(get_object(obj.get(), "age"));
    ASSERT_NE(age, nullptr);
    EXPECT_EQ(get_integer(age.get(), "nb"), 1);
    // The slice parses on its own, where the key is left pending.
    EXPECT_EQ(get_type(&parsed.parser, "bad"), JSON_OBJECT);
    // Null from get_object thus has three causes: no such name, a value of another type, or an
    // object slice whose own parse fails. The outer parse accepts the last one because it only
    // balances the braces.
    EXPECT_EQ(get_object(&parsed.parser, "bad"), nullptr);
}

// Each failure leaves the record holding nothing.
TEST(JsonParser, Failures)
{
    struct Case {
        const char* why;
        const char* text;
    };
    // In the case with '}' in a nested string, the value ends early as {"s": "} and the rest is
    // scanned as members: "}, " becomes a key, the x is passed over, and the next quote opens a
    // key that is never closed. A number is complete only at a terminator, which is why a text may
    // end right after true but not after 27.
    const Case cases[] = {
        {"':' without a key", "{: 27}"},
        {"':' after a complete member", "{\"a\": 1, : 2}"},
        {"key pending at '}'", "{\"age\"}"},
        {"digits skipped, key pending", "{\"age\" 27}"},
        {"key pending at the end", "{\"age\""},
        {"null is not a value", "{\"a\": null}"},
        {"tab after ':'", "{\"a\":\t1}"},
        {"line break after ':'", "{\"a\":\n1}"},
        {"unknown value", "{\"a\": x}"},
        {"end right after ':'", "{\"a\":"},
        {"end after ':' and spaces", "{\"a\":   "},
        {"end inside a key", "{\"ab"},
        {"end inside a string", "{\"a\": \"xy"},
        {"number without terminator", "{\"nb\": 27.8"},
        {"number at the end without braces", "\"age\": 27"},
        {"short true", "{\"a\": tru"},
        {"short false", "{\"a\": fals"},
        {"array without ']'", "{\"a\": [1, 2"},
        {"unbalanced object", "{\"a\": {\"b\": {\"c\": 1}"},
        {"unbalanced nested '{'", "{\"a\": {{{{{{"},
        {"'}' in a nested string", "{\"o\": {\"s\": \"}\"}, \"x\": 1}"},
        {"'{' in a nested string", "{\"o\": {\"s\": \"{\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        JsonParser parser;
        // A field that json_parse left unwritten on failure would still hold these bytes and fail
        // the checks below. The caller need not clear a record before parsing into it.
        std::memset(&parser, 0xAB, sizeof parser);  // a record that held garbage
        EXPECT_EQ(json_parse(&parser, exact_copy(c.text).get()), -1);
        EXPECT_EQ(parser.text, nullptr);
        EXPECT_EQ(parser.count, 0);
        EXPECT_EQ(parser.keys, nullptr);
        EXPECT_EQ(parser.values, nullptr);
        EXPECT_EQ(parser.key_lengths, nullptr);
        EXPECT_EQ(parser.value_lengths, nullptr);
        EXPECT_EQ(parser.types, nullptr);
    }
}

TEST(JsonParser, RecordIsReusableAfterClean)
{
    JsonParser parser;
    ASSERT_EQ(json_parse(&parser, kWorkedText), 0);
    // json_parse takes whatever the record contains as garbage, so it cannot release an earlier
    // parse; parsing again without this call would lose the first one's memory.
    clean_json_parser(&parser);
    ASSERT_EQ(json_parse(&parser, "{\"x\": \"y\"}"), 0);
    EXPECT_EQ(entries_of(parser), (std::vector<Entry>{{"x", JSON_STRING, "y"}}));
    clean_json_parser(&parser);
}

TEST(JsonParser, ParseErrorReleasesEverything)
{
    JsonParser parser;
    ASSERT_EQ(json_parse(&parser, kWorkedText), 0);
    // parse_error both releases the record and gives the -1 that a failed parse returns. No clean
    // call follows it here.
    EXPECT_EQ(parse_error(&parser), -1);  // the leak checker sees the rest
    EXPECT_EQ(parser.text, nullptr);
    EXPECT_EQ(parser.count, 0);
}

TEST(KeyCounter, Estimates)
{
    struct Case {
        const char* text;
        int expected;
    };
    // Bare commas do not count: "{,,,\"a\"" gives 1. A skip that finds no closing bracket runs to
    // the end of the text, so what stands before it still counts, but nothing after it does.
    const Case cases[] = {
        {"", 0},
        {"}", 0},
        {"{}", 0},
        {"} \"a\": 1", 0},
        {kWorkedText, 5},
        {"{\"a\": {\"b\": 1, \"c\": 2}, \"d\": 3}", 2},  // nested members skipped
        {"{\"a\": [\"x\", \"y\"], \"b\": 2}", 2},
        {"{\"a\": {\"b\": 1", 1},  // the skip runs into the end
        {"{\"a\": [1, 2", 1},
        // The skip ends at the '}' in the string; the object's own '}' stops.
        {"{\"a\": {\"s\": \"}\"}, \"b\": {}, \"c\": 3}", 1},
        {"{\"a\": \"[\", \"b\": 1, \"c\": 2}", 1},  // '[' in a string starts a skip
        {"\"x\": 1, \"y\": 2", 2},
        {"{,,,\"a\"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(key_counter(exact_copy(c.text).get()), c.expected);
    }
}

TEST(SkipObjectAndArray, Offsets)
{
    struct Case {
        int (*skip)(const char*);
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {skip_object, "{}", 1},
        {skip_object, "{{}}", 3},
        {skip_object, "{\"a\": {\"b\": 1}} tail", 14},
        {skip_object, "{\"s\": \"}\"}", 7},  // braces count inside strings
        {skip_object, "{", 1},               // the end of the text
        {skip_object, "{{}", 3},
        {skip_object, "", 0},
        {skip_array, "[]", 1},
        {skip_array, "[[1], 2]", 3},  // no nesting
        {skip_array, "[1, 2", 5},
        {skip_array, "[", 1},
        {skip_array, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.skip(exact_copy(c.text).get()), c.expected);
    }
}

namespace {

// A parser record over one-entry arrays, for the scan steps alone.
struct OneSlot {
    // The arrays start with values that a recorded entry would replace: pointers to this empty
    // text and lengths and types of -7. A step that fails can so be seen to have written nothing.
    char text[1] = {'\0'};
    char* keys[1] = {text};
    char* values[1] = {text};
    int32_t key_lengths[1] = {-7};
    int32_t value_lengths[1] = {-7};
    int32_t types[1] = {-7};
    // The initializer depends on the order of JsonParser's fields. The pointers lead into this
    // same object, so a copied OneSlot would still write to the first one, and the record must not
    // go to clean_json_parser, as nothing in it comes from the heap.
    JsonParser parser{text, 0, keys, values, key_lengths, value_lengths, types};
};

}  // namespace

TEST(ScanSteps, ParseKey)
{
    struct Case {
        const char* text;
        int expected;
        const char* key;
    };
    const Case cases[] = {
        {"\"abc\": 1", 4, "abc"}, {"\"\"", 1, ""}, {"\"a\\\"", 3, "a\\"}, {"\"abc", -1, nullptr}, {"\"", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OneSlot slot;
        auto text = exact_copy(c.text);
        EXPECT_EQ(parse_key(&slot.parser, 0, text.get()), c.expected);
        if (c.key == nullptr) {
            EXPECT_EQ(slot.keys[0], slot.text);  // nothing recorded
            EXPECT_EQ(slot.key_lengths[0], -7);
        } else {
            EXPECT_EQ(slot.keys[0], text.get() + 1);
            EXPECT_EQ(std::string(slot.keys[0], static_cast<size_t>(slot.key_lengths[0])), c.key);
        }
    }
}

TEST(ScanSteps, ParseVal)
{
    struct Case {
        const char* text;
        int expected;
        int type;
        const char* slice;
    };
    // The result is the offset of the value's last character, which makes 0 valid for a single
    // digit and leaves -1 for failure. A number's terminator is not part of it: "27," gives 1, so
    // the comma or brace is still there for the scan. Unlike numbers, true and false end after
    // their fixed number of letters and need nothing behind them.
    const Case cases[] = {
        {"\"ab\", ", 3, JSON_STRING, "ab"},
        {"\"\"", 1, JSON_STRING, ""},
        {"27,", 1, JSON_NUMBER, "27"},
        {"-1}", 1, JSON_NUMBER, "-1"},
        {"3 ", 0, JSON_NUMBER, "3"},
        {"true", 3, JSON_BOOLEAN, "true"},
        {"false,", 4, JSON_BOOLEAN, "false"},
        {"[1]", 2, JSON_ARRAY, "[1]"},
        {"{}", 1, JSON_OBJECT, "{}"},
        {"{\"a\": {}}", 8, JSON_OBJECT, "{\"a\": {}}"},
        // The text ends inside the value, or it is not a value.
        {"\"ab", -1, 0, nullptr},
        {"\"", -1, 0, nullptr},
        {"27", -1, 0, nullptr},
        {"-", -1, 0, nullptr},
        {"t", -1, 0, nullptr},
        {"tru", -1, 0, nullptr},
        {"f", -1, 0, nullptr},
        {"fals", -1, 0, nullptr},
        {"[1", -1, 0, nullptr},
        {"[", -1, 0, nullptr},
        {"{", -1, 0, nullptr},
        {"{{}", -1, 0, nullptr},
        {"null", -1, 0, nullptr},
        {"\t1,", -1, 0, nullptr},
        {"", -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OneSlot slot;
        auto text = exact_copy(c.text);
        EXPECT_EQ(parse_val(&slot.parser, 0, text.get()), c.expected);
        if (c.slice == nullptr) {
            EXPECT_EQ(slot.types[0], -7);  // nothing recorded
            EXPECT_EQ(slot.values[0], slot.text);
        } else {
            EXPECT_EQ(slot.types[0], c.type);
            // Slices have no terminator of their own, so the string is built from the recorded
            // length. For a string value both quotes are left out, and the slice is two shorter
            // than what was scanned.
            EXPECT_EQ(std::string(slot.values[0], static_cast<size_t>(slot.value_lengths[0])), c.slice);
        }
    }
}

// Texts the pre-pass under-counts make the arrays grow, many times over.
TEST(JsonParser, ArraysGrowWhenThePrePassUnderCounts)
{
    struct Case {
        const char* why;
        std::string first;
        const char* separator;
    };
    const Case cases[] = {
        {"a '}' in the first string stops the pre-pass", "\"first\": \"}\"", ", "},
        {"members without commas count once", "\"first\": 0", " "},
    };
    // The number includes the first member, so the loops start at 1 and the key "k" + i stands at
    // index i.
    constexpr int kMembers = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text = "{" + c.first;
        for (int i = 1; i < kMembers; ++i) {
            // The inner parentheses make the sum on the right a std::string first; without them
            // two character pointers would be added, which does not compile.
            text += c.separator + ("\"k" + std::to_string(i) + "\": " + std::to_string(i));
        }
        text += "}";
        // An estimate of 1 against 3000 members confirms that the text really forces the arrays to
        // grow.
        EXPECT_EQ(key_counter(exact_copy(text).get()), 1);

        Parsed parsed(text);
        ASSERT_EQ(parsed.result, 0);
        ASSERT_EQ(parsed.parser.count, kMembers);
        expect_slices_inside(parsed.parser);
        for (int i = 1; i < kMembers; ++i) {
            const std::string key = "k" + std::to_string(i);
            EXPECT_EQ(take(key_index(&parsed.parser, i)), key);
            // The added quote pins the match to the end of the key, so "k1" cannot be answered by
            // "k10".
            EXPECT_EQ(get_integer(&parsed.parser, (key + "\"").c_str()), i);
        }
    }
}

// Cut anywhere (inside a key, right after ':', inside a value), a text never
// makes the parse read past its end, and what it records is a prefix of the
// entries of the whole text.
TEST(JsonParserRobustness, TruncatedTexts)
{
    const std::string texts[] = {
        kWorkedText,
        "{\"age\":27,\"test\":true,\"tab\":[1,2,3,4,5],\"obj\":{\"age\":27},\"nb\":27.8}",
        encoded_demo(),
        "{\"s\": \"a}b,c\", \"f\": false, \"n\": -12 }",
    };
    for (const std::string& text : texts) {
        Parsed whole(text);
        ASSERT_EQ(whole.result, 0);
        const std::vector<Entry> all = entries_of(whole.parser);
        for (size_t cut = 0; cut < text.size(); ++cut) {
            const std::string prefix = text.substr(0, cut);
            SCOPED_TRACE(prefix);
            // The result does not matter here; the call only has to stay within the shortened
            // text.
            key_counter(exact_copy(prefix).get());
            Parsed parsed(prefix);
            // A cut may fail or succeed. After {"age": 27, the parse ends well with one entry,
            // since the outer brace is not required, but after {"age": 27 the number has no
            // terminator.
            if (parsed.result != 0) {
                EXPECT_EQ(parsed.result, -1);
                continue;
            }
            const std::vector<Entry> entries = entries_of(parsed.parser);
            // This has to come before std::equal, which takes the length from the first range and
            // would read past `all` if there were more entries than in the whole text.
            ASSERT_LE(entries.size(), all.size());
            EXPECT_TRUE(std::equal(entries.begin(), entries.end(), all.begin()));
        }
    }
}

TEST(JsonParserRobustness, ArbitraryBytes)
{
    // Mostly the characters the scan reacts to, plus any other byte.
    const std::string alphabet = "{}[]\"\"\"::,,  tf-19n\t\n\\x";
    // The fixed seed repeats the same texts from run to run with one standard library; the
    // distributions below may draw differently with another.
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> length(0, 48);
    // The upper bound is included and lies one past the last index of the alphabet. That extra
    // value selects a random byte instead.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size());
    // 0 is left out because it would end the C string early, and text.size() would no longer be
    // its length.
    std::uniform_int_distribution<int> any_byte(1, 255);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        for (size_t n = length(random); n > 0; --n) {
            const size_t i = pick(random);
            text += i < alphabet.size() ? alphabet[i] : static_cast<char>(any_byte(random));
        }
        SCOPED_TRACE(text);
        key_counter(exact_copy(text).get());
        // The skip functions are meant to start on their own opening bracket, so each is tried
        // only on a text that begins with it. An unclosed bracket gives an offset equal to the
        // text's size, which the check allows.
        if (!text.empty() && (text[0] == '{' || text[0] == '[')) {
            auto copy = exact_copy(text);
            const int offset = text[0] == '{' ? skip_object(copy.get()) : skip_array(copy.get());
            ASSERT_LE(static_cast<size_t>(offset), text.size());
        }
        Parsed parsed(text);
        if (parsed.result != 0) {
            ASSERT_EQ(parsed.result, -1);
            continue;
        }
        expect_slices_inside(parsed.parser);
        // The lookups stay inside the text too, whatever the entries hold.
        for (int i = 0; i < parsed.parser.count; ++i) {
            // The lookups below go by prefix and may land on an earlier entry than i. Their
            // results are not compared; what counts is that they run on odd entries.
            const std::string key = take(key_index(&parsed.parser, i)).value();
            get_number(&parsed.parser, key.c_str());
            get_integer(&parsed.parser, key.c_str());
            get_boolean(&parsed.parser, key.c_str());
            // get_array gives null for values of other types, and free accepts null.
            std::free(get_array(&parsed.parser, key.c_str()));
            // The name matches through the key's closing quote and then goes on, so the comparison
            // continues into the text behind the key and must stop where that text ends.
            std::free(get_value(&parsed.parser, (key + "\"longer than the key").c_str()));
            if (JsonParser* object = get_object(&parsed.parser, key.c_str())) {
                expect_slices_inside(*object);
                clean_json_parser(object);
                std::free(object);
            }
        }
    }
}

// A cleaned parse leaves its block to the next parse on the same thread, in
// every build. The empty text needs the smallest block there is, so it is
// always served from the kept one when there is one.
TEST(JsonParserKeptBlock, ServesTheThreadsNextParse)
{
    JsonParser parser;
    ASSERT_EQ(json_parse(&parser, ""), 0);
    clean_json_parser(&parser);
    ASSERT_EQ(json_parse(&parser, ""), 0);
    // The address is noted while the parse is alive. After the clean it is only compared or asked
    // about, and nothing is read through it.
    const char* kept_text = parser.text;
    clean_json_parser(&parser);
#if defined(KV_TEST_ASAN)
    // Waiting, the block is poisoned; taken again, the bytes asked for are not.
    EXPECT_TRUE(__asan_address_is_poisoned(kept_text));
#endif
    ASSERT_EQ(json_parse(&parser, ""), 0);
    EXPECT_EQ(parser.text, kept_text);
#if defined(KV_TEST_ASAN)
    EXPECT_FALSE(__asan_address_is_poisoned(parser.text));
#endif
    clean_json_parser(&parser);
}

#if defined(KV_TEST_ASAN)

// The same path as in release builds, and a read through a cleaned record
// is still caught although its block is not back with the allocator.
TEST(JsonParserKeptBlock, ReadingAfterCleanIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JsonParser parser;
    JsonParser empty;
    ASSERT_EQ(json_parse(&parser, "{\"a\": 1}"), 0);
    ASSERT_EQ(json_parse(&empty, ""), 0);  // takes the kept block, if any
    const JsonParser stale = parser;
    clean_json_parser(&parser);  // kept
    clean_json_parser(&empty);   // freed: a block is kept already
    ASSERT_TRUE(__asan_address_is_poisoned(stale.text));
    EXPECT_DEATH(
        {
            const volatile char* text = stale.text;
            [[maybe_unused]] const char first = text[0];
        },
        "use-after-poison");
    EXPECT_DEATH({ [[maybe_unused]] const volatile int32_t length = stale.key_lengths[0]; }, "use-after-poison");
}

// A kept block is reachable from its thread's storage, so the leak checker
// does not count it, whether that thread is still running or not.
TEST(JsonParserKeptBlock, IsNoLeak)
{
    // The records are emptied, so that they point at nothing afterwards.
    JsonParser parser;
    ASSERT_EQ(json_parse(&parser, "{\"main\": 1}"), 0);
    clean_json_parser(&parser);
    parser = JsonParser{};

    // `lock` guards both flags. The other thread reports `parsed` and then stays alive until
    // `leave`, so that the first leak check runs while its storage still exists.
    std::mutex lock;
    std::condition_variable changed;
    bool parsed = false;
    bool leave = false;
    std::thread other([&] {
        JsonParser own;
        // The thread goes on to set `parsed` whether or not the parse worked; leaving early would
        // let the main thread wait for ever.
        if (json_parse(&own, "{\"other\": 2}") == 0) {
            clean_json_parser(&own);
        }
        own = JsonParser{};
        std::unique_lock<std::mutex> guard(lock);
        parsed = true;
        changed.notify_all();
        // Waiting releases the lock, which lets the main thread see `parsed`. The predicate covers
        // spurious wake-ups.
        changed.wait(guard, [&] { return leave; });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return parsed; });
    }
    // The recoverable check returns non-zero on a leak and lets the process go on. It looks at the
    // whole process, so leaks from earlier tests in the same run would count too. An ASSERT that
    // returned here would destroy a joinable thread and end the program.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    {
        std::lock_guard<std::mutex> guard(lock);
        leave = true;
        changed.notify_all();
    }
    // Once joined, the thread and its storage are gone, and the second check covers what became of
    // the block it had kept.
    other.join();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

#endif
