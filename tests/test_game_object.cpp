// The game layer's objects: what they write through the library's encoder,
// what they read back through its parser, and what they refuse to hold.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "kestrelvaunty/game/object.hpp"

namespace kv = kestrelvaunty;

namespace {

struct Written {
    const char* label;
    std::function<kv::Object()> make;
    std::string text;
};

void PrintTo(const Written& w, std::ostream* os)
{
    *os << w.label;
}

class ObjectWrites : public ::testing::TestWithParam<Written> {};

}  // namespace

TEST_P(ObjectWrites, AsTheEncoderWritesAndReadsBackTheSame)
{
    const kv::Object object = GetParam().make();
    EXPECT_EQ(object.encode(), GetParam().text);
    const std::optional<kv::Object> back = kv::Object::parse(object.encode());
    ASSERT_TRUE(back);
    // Numbers come back as written: truncated, and whole ones as integers.
    EXPECT_EQ(back->encode(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, ObjectWrites,
    ::testing::Values(
        Written{"empty", [] { return kv::Object{}; }, "{}"},
        Written{"members_in_order",
                [] {
                    return kv::Object{{"x", 3}, {"name", std::string("alice")}};
                },
                "{\"x\": 3, \"name\": \"alice\"}"},
        Written{"negative_and_limits",
                [] {
                    return kv::Object{{"a", -5}, {"b", INT32_MIN}, {"c", std::uint16_t{65535}}};
                },
                "{\"a\": -5, \"b\": -2147483648, \"c\": 65535}"},
        Written{"booleans",
                [] {
                    return kv::Object{{"t", true}, {"f", false}};
                },
                "{\"t\": true, \"f\": false}"},
        // Two decimals for a plain double, truncated as ftoa does.
        Written{"numbers",
                [] {
                    return kv::Object{{"nb", 25.698}, {"pi", kv::Number{3.14159, 4}}, {"n", kv::Number{5.0, 0}}};
                },
                "{\"nb\": 25.69, \"pi\": 3.1415, \"n\": 5}"},
        Written{"nested",
                [] {
                    return kv::Object{{"vie", 42}, {"pos", kv::Object{{"x", 1}, {"y", kv::Object{{"z", "deep"}}}}}};
                },
                "{\"vie\": 42, \"pos\": {\"x\": 1, \"y\": {\"z\": \"deep\"}}}"},
        Written{"arrays",
                [] {
                    return kv::Object{{"tab", kv::Array{1, 2, 3}},
                                      {"rows", kv::Array{"#.#", "a, b"}},
                                      {"players", kv::Array{kv::Object{{"id", 0}}, kv::Object{{"id", 1}, {"n", "x"}}}},
                                      {"none", kv::Array{}}};
                },
                "{\"tab\": [1, 2, 3], \"rows\": [\"#.#\", \"a, b\"], \"players\": [{\"id\": 0}, {\"id\": 1, \"n\": "
                "\"x\"}], "
                "\"none\": []}"},
        // Outside nested objects and arrays, braces and brackets are plain text.
        Written{"braces_at_the_top",
                [] {
                    return kv::Object{{"t", "{]}"}};
                },
                "{\"t\": \"{]}\"}"},
        Written{"utf8",
                [] {
                    return kv::Object{{"answer", "gagné"}};
                },
                "{\"answer\": \"gagné\"}"}),
    [](const auto& info) { return std::string(info.param.label); });

namespace {

struct Refused {
    const char* label;
    std::function<void()> make;
};

void PrintTo(const Refused& r, std::ostream* os)
{
    *os << r.label;
}

class ObjectRefuses : public ::testing::TestWithParam<Refused> {};

}  // namespace

TEST_P(ObjectRefuses, AtConstructionWithAClearError)
{
    try {
        GetParam().make();
        FAIL() << "accepted";
    } catch (const kv::InvalidValue& e) {
        EXPECT_GT(std::string(e.what()).size(), 20u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Dialect, ObjectRefuses,
                         ::testing::Values(Refused{"double_quote",
                                                   [] {
                                                       kv::Object{{"name", "a\"b"}};
                                                   }},
                                           Refused{"backslash",
                                                   [] {
                                                       kv::Object{{"name", "a\\b"}};
                                                   }},
                                           Refused{"line_break",
                                                   [] {
                                                       kv::Object{{"name", "a\nb"}};
                                                   }},
                                           Refused{"carriage_return",
                                                   [] {
                                                       kv::Object{{"name", "a\rb"}};
                                                   }},
                                           Refused{"nul_byte",
                                                   [] {
                                                       kv::Object{{"name", std::string("a\0b", 3)}};
                                                   }},
                                           Refused{"key_with_quote",
                                                   [] {
                                                       kv::Object{{"na\"me", 1}};
                                                   }},
                                           Refused{"key_with_line_break", [] { kv::Object().set("a\n", 1); }},
                                           Refused{"integer_beyond_32_bits",
                                                   [] {
                                                       kv::Object{{"n", std::int64_t{1} << 31}};
                                                   }},
                                           Refused{"unsigned_beyond_32_bits",
                                                   [] {
                                                       kv::Object{{"n", std::uint32_t{3000000000U}}};
                                                   }},
                                           Refused{"number_at_two_to_31",
                                                   [] {
                                                       kv::Object{{"n", 2147483648.0}};
                                                   }},
                                           // Rounds up to 2^31 in single precision.
                                           Refused{"number_rounding_to_two_to_31",
                                                   [] {
                                                       kv::Object{{"n", 2147483600.0}};
                                                   }},
                                           Refused{"negative_number_too_large",
                                                   [] {
                                                       kv::Object{{"n", -3e9}};
                                                   }},
                                           Refused{"not_a_number",
                                                   [] {
                                                       kv::Object{{"n", std::nan("")}};
                                                   }},
                                           Refused{"infinite",
                                                   [] {
                                                       kv::Object{{"n", std::numeric_limits<double>::infinity()}};
                                                   }},
                                           Refused{"ten_decimals",
                                                   [] {
                                                       kv::Object{{"n", kv::Number{1.0, 10}}};
                                                   }},
                                           Refused{"negative_decimals",
                                                   [] {
                                                       kv::Object{{"n", kv::Number{1.0, -1}}};
                                                   }},
                                           Refused{"brace_in_nested_object",
                                                   [] {
                                                       kv::Object{{"o", kv::Object{{"t", "}"}}}};
                                                   }},
                                           Refused{"brace_in_nested_key",
                                                   [] {
                                                       kv::Object{{"o", kv::Object{{"{", 1}}}};
                                                   }},
                                           Refused{"bracket_in_array_text",
                                                   [] {
                                                       kv::Object{{"a", kv::Array{"x]"}}};
                                                   }},
                                           Refused{"array_in_array",
                                                   [] {
                                                       kv::Object{{"a", kv::Array{kv::Array{1}}}};
                                                   }},
                                           Refused{"array_in_object_in_array",
                                                   [] {
                                                       kv::Object{{"a", kv::Array{kv::Object{{"b", kv::Array{1}}}}}};
                                                   }},
                                           Refused{"brace_in_object_in_array",
                                                   [] {
                                                       kv::Object{{"a", kv::Array{kv::Object{{"b", "{"}}}}};
                                                   }}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ObjectReads, ByWholeKeyWithTheTypeAsked)
{
    const auto object = kv::Object::parse(
        "{\"nameless\": \"mallory\", \"name\": \"alice\", \"dx\": 1, \"half\": 0.5, \"whole\": 2.0, \"big\": 27.8, "
        "\"flag\": true, \"tab\": [1, \"a, b\", {\"k\": 2}], \"obj\": {\"age\": 27}, \"name\": \"second\", "
        "\"raw\": \"a\\b\"}");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->text("name"), "alice");  // the first of that very key
    EXPECT_EQ(object->text("nam"), std::nullopt);
    EXPECT_EQ(object->integer("dx"), 1);
    EXPECT_EQ(object->number("dx"), 1.0);
    EXPECT_EQ(object->integer("half"), std::nullopt);  // not whole
    EXPECT_EQ(object->number("half"), 0.5);
    EXPECT_EQ(object->integer("whole"), 2);
    EXPECT_EQ(object->integer("big"), std::nullopt);
    EXPECT_EQ(object->boolean("flag"), true);
    EXPECT_EQ(object->integer("flag"), std::nullopt);
    EXPECT_EQ(object->text("dx"), std::nullopt);
    EXPECT_EQ(object->integer("name"), std::nullopt);
    EXPECT_EQ(object->integer("absent"), std::nullopt);
    const auto tab = object->array("tab");
    ASSERT_TRUE(tab);
    ASSERT_EQ(tab->size(), 3u);
    EXPECT_EQ((*tab)[0].integer(), 1);
    ASSERT_NE((*tab)[1].text(), nullptr);
    EXPECT_EQ(*(*tab)[1].text(), "a, b");
    ASSERT_NE((*tab)[2].object(), nullptr);
    EXPECT_EQ((*tab)[2].object()->integer("k"), 2);
    EXPECT_EQ(object->object("obj").value_or(kv::Object{}).integer("age"), 27);
    EXPECT_EQ(object->object("tab"), std::nullopt);
    // What a peer sent is read as sent; making a new value of it is checked.
    ASSERT_EQ(object->text("raw"), "a\\b");
    EXPECT_THROW(kv::Object({{"echo", *object->text("raw")}}), kv::InvalidValue);
    // A GET has no parameters: nothing to read.
    EXPECT_TRUE(kv::Object::from_parser(nullptr).empty());
    EXPECT_EQ(kv::Object::parse("{\"age\"}"), std::nullopt);
}
