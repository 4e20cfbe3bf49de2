#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvaunty/json/json_encoder.hpp"
#include "support/capture.hpp"

using namespace kestrelvaunty;

namespace {

// An encoder cleaned when the test ends.
struct Encoder {
    JsonEncoder e;
    Encoder() { ini_encoder(&e); }
    ~Encoder() { clean_json_encoder(&e); }
    // A copy would share the same chain of nodes, and both destructors would then release it.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::string text() const
    {
        char* encoded = json_encode(&e);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be
        // used in a function returning a string. The explicit null test below therefore has to
        // stop the copy.
        EXPECT_NE(encoded, nullptr);
        if (encoded == nullptr) {
            return {};
        }
        std::string content(encoded);
        std::free(encoded);
        return content;
    }

    // The fragments from `first` along `next`, checking the back links.
    std::vector<std::string> fragments() const
    {
        std::vector<std::string> texts;
        // Starts as null so that the first node is required to have a null `prev`.
        const EncoderNode* previous = nullptr;
        for (const EncoderNode* node = e.first; node != nullptr; node = node->next) {
            EXPECT_EQ(node->prev, previous);
            texts.emplace_back(node->text);
            previous = node;
        }
        // After the walk `previous` is the final node reached, or null for an empty chain, so this
        // one check covers both cases.
        EXPECT_EQ(e.last, previous);
        return texts;
    }
};

// Builds the first encoder of the demonstration.
void add_demo_members(JsonEncoder* encoder)
{
    // The decimal count comes before the value. Extra digits are cut off, not rounded: 25.698 with
    // 2 decimals gives 25.69.
    add_number(encoder, "nb", 2, 25.698);
    add_integer(encoder, "int", 846);
    add_string(encoder, "aze", "rty");
    add_boolean(encoder, "bool", 0);
    // The fragment is taken as a complete member, key included, and its newline reaches the output
    // as a raw byte.
    add_value(encoder, "\"test\": \"aze\nrty\"");
}

const char* const kDemoText =
    "{\"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, \"test\": \"aze\nrty\"}";

}  // namespace

TEST(JsonEncoder, EmptyEncoderEncodesToBraces)
{
    Encoder encoder;
    EXPECT_EQ(encoder.e.first, nullptr);
    EXPECT_EQ(encoder.e.last, nullptr);
    // Zero although the text "{}" has two characters: the braces enter the count with the first
    // counted member.
    EXPECT_EQ(encoder.e.length, 0);
    EXPECT_EQ(encoder.text(), "{}");
}

TEST(JsonEncoder, DemonstrationFragmentsAndRunningLength)
{
    // One add call, the fragment it should leave at the end of the chain, and the total `length`
    // once it has run.
    struct Step {
        std::function<void(JsonEncoder*)> add;
        const char* fragment;
        int32_t length_after;
    };
    // Each member adds its fragment size plus 2. For the first, the 2 pays for the braces: 11 + 2
    // = 13. For later ones it pays for the ", " before them: 13 + 10 + 2 = 25, then 25 + 12 + 2 =
    // 39, 39 + 13 + 2 = 54 and 54 + 17 + 2 = 73.
    const Step steps[] = {
        {[](JsonEncoder* e) { add_number(e, "nb", 2, 25.698); }, "\"nb\": 25.69", 13},
        {[](JsonEncoder* e) { add_integer(e, "int", 846); }, "\"int\": 846", 25},
        {[](JsonEncoder* e) { add_string(e, "aze", "rty"); }, "\"aze\": \"rty\"", 39},
        {[](JsonEncoder* e) { add_boolean(e, "bool", 0); }, "\"bool\": false", 54},
        {[](JsonEncoder* e) { add_value(e, "\"test\": \"aze\nrty\""); }, "\"test\": \"aze\nrty\"", 73},
    };
    Encoder encoder;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fragment);
        step.add(&encoder.e);
        // Ends the test here on null, since the next line dereferences `last`.
        ASSERT_NE(encoder.e.last, nullptr);
        EXPECT_STREQ(encoder.e.last->text, step.fragment);
        EXPECT_EQ(encoder.e.length, step.length_after);
    }
    const std::string text = encoder.text();
    EXPECT_EQ(text, kDemoText);
    EXPECT_EQ(text.size(), 73u);
}

TEST(JsonEncoder, NestedObjectIsTheInnerText)
{
    Encoder inner;
    add_demo_members(&inner.e);
    // Snapshot taken before nesting, to compare with the chain afterwards.
    const std::vector<std::string> inner_fragments = inner.fragments();

    Encoder outer;
    add_integer(&outer.e, "vie", 42);
    add_object(&outer.e, "obj", inner.e);
    const std::string expected = std::string("{\"vie\": 42, \"obj\": ") + kDemoText + "}";
    EXPECT_EQ(outer.text(), expected);
    // 19 characters up to the nested object, 73 for the object and 1 for the closing brace.
    EXPECT_EQ(expected.size(), 93u);
    EXPECT_EQ(outer.e.length, 93);

    // The inner encoder was only read, and later members stay its own.
    EXPECT_EQ(inner.fragments(), inner_fragments);
    EXPECT_EQ(inner.e.length, 73);
    add_integer(&inner.e, "late", 1);
    // The outer member holds its own text, so emptying the inner encoder must not change it. The
    // wrapper's destructor cleans this encoder a second time, which relies on cleaning an already
    // emptied one being harmless.
    clean_json_encoder(&inner.e);
    EXPECT_EQ(outer.text(), expected);
}

TEST(JsonEncoder, ServerReplies)
{
    Encoder reply;
    add_integer(&reply.e, "code", 200);
    add_string(&reply.e, "etat", "ok");
    EXPECT_EQ(reply.text(), "{\"code\": 200, \"etat\": \"ok\"}");
    EXPECT_EQ(reply.e.length, 27);

    Encoder error_reply;
    add_string(&error_reply.e, "statut", "400");
    add_string(&error_reply.e, "message", "Bad Request");
    EXPECT_EQ(error_reply.text(), "{\"statut\": \"400\", \"message\": \"Bad Request\"}");
}

// One member each: the value text of every add operation. Every fragment is
// counted, so `length` is the text's length.
TEST(JsonEncoder, MemberValueTexts)
{
    struct Case {
        const char* name;
        std::function<void(JsonEncoder*)> add;
        const char* expected;
    };
    const Case cases[] = {
        {"boolean 2", [](JsonEncoder* e) { add_boolean(e, "b", 2); }, "{\"b\": true}"},
        {"boolean -1", [](JsonEncoder* e) { add_boolean(e, "b", -1); }, "{\"b\": true}"},
        {"boolean 0", [](JsonEncoder* e) { add_boolean(e, "b", 0); }, "{\"b\": false}"},
        {"integer 0", [](JsonEncoder* e) { add_integer(e, "i", 0); }, "{\"i\": 0}"},
        {"integer -5", [](JsonEncoder* e) { add_integer(e, "i", -5); }, "{\"i\": -5}"},
        {"integer min", [](JsonEncoder* e) { add_integer(e, "i", std::numeric_limits<int32_t>::min()); },
         "{\"i\": -2147483648}"},
        {"integer max", [](JsonEncoder* e) { add_integer(e, "i", std::numeric_limits<int32_t>::max()); },
         "{\"i\": 2147483647}"},
        {"number 0 decimals", [](JsonEncoder* e) { add_number(e, "n", 0, 5.0); }, "{\"n\": 5}"},
        {"number negative", [](JsonEncoder* e) { add_number(e, "n", 2, -2.5); }, "{\"n\": -2.50}"},
        {"number 9 decimals", [](JsonEncoder* e) { add_number(e, "n", 9, 0.5); }, "{\"n\": 0.500000000}"},
        {"number just below 2^31 in single precision", [](JsonEncoder* e) { add_number(e, "n", 0, 2147483520.0); },
         "{\"n\": 2147483520}"},
        {"number 50 decimals", [](JsonEncoder* e) { add_number(e, "n", 50, -2147483520.0); },
         "{\"n\": -2147483520.000000000}"},
        {"string raw", [](JsonEncoder* e) { add_string(e, "s", "a\"b\\c\nd"); }, "{\"s\": \"a\"b\\c\nd\"}"},
        {"string empty", [](JsonEncoder* e) { add_string(e, "", ""); }, "{\"\": \"\"}"},
        {"array", [](JsonEncoder* e) { add_array(e, "tab", "[1, 2, 3, 4, 5]"); }, "{\"tab\": [1, 2, 3, 4, 5]}"},
        {"empty object",
         [](JsonEncoder* e) {
             JsonEncoder empty;
             ini_encoder(&empty);
             add_object(e, "obj", empty);
         },
         "{\"obj\": {}}"},
        {"value", [](JsonEncoder* e) { add_value(e, "anything, really"); }, "{anything, really}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder;
        c.add(&encoder.e);
        const std::string text = encoder.text();
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(encoder.e.length, static_cast<int32_t>(text.size()));
    }
}

// Numbers that ftoa would write as another number are refused: the member
// is left out with one report, and the encoder goes on as before.
TEST(JsonEncoder, NumbersThatFtoaCannotWriteAreRefusedWithAReport)
{
    const double cases[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        1e300,
        -1e300,
        2147483648.0,
        -2147483648.0,
        2147483600.0,  // rounds to 2^31 in single precision
        3.5e38,        // beyond float's range: narrowing it must not be undefined behaviour
    };
    const std::regex report("Erreur dans le fichier json_encoder\\.cpp ligne [0-9]+, Nombre hors de ce que le JSON "
                            "écrit \\(NaN, infini ou valeur absolue d'au moins 2\\^31 en simple précision\\), "
                            "membre non ajouté\n");
    for (const double value : cases) {
        SCOPED_TRACE(value);
        Encoder encoder;
        add_integer(&encoder.e, "a", 1);
        kvtest::FdCapture errors(2);
        add_number(&encoder.e, "n", 2, value);
        EXPECT_TRUE(std::regex_match(errors.finish(), report));
        add_integer(&encoder.e, "b", 2);
        const std::string text = encoder.text();
        EXPECT_EQ(text, "{\"a\": 1, \"b\": 2}");
        EXPECT_EQ(encoder.e.length, static_cast<int32_t>(text.size()));
    }
}

TEST(JsonEncoder, MembersKeepTheirOrderAndRepeatedKeys)
{
    Encoder encoder;
    add_integer(&encoder.e, "k", 1);
    add_string(&encoder.e, "a", "x");
    add_integer(&encoder.e, "k", 2);
    // A repeated key is appended as a new member; it neither replaces nor moves the earlier one.
    EXPECT_EQ(encoder.fragments(), (std::vector<std::string>{"\"k\": 1", "\"a\": \"x\"", "\"k\": 2"}));
    EXPECT_EQ(encoder.text(), "{\"k\": 1, \"a\": \"x\", \"k\": 2}");
}

TEST(JsonEncoder, CopiesTheCallersStrings)
{
    char key[] = "key";
    char value[] = "value";
    char fragment[] = "\"f\": 1";
    Encoder encoder;
    add_string(&encoder.e, key, value);
    add_value(&encoder.e, fragment);
    // Overwrites a character in each caller buffer after the adds. Index 1 of the fragment is the
    // letter f, just past the opening quote, so a stored pointer would show up as X in the text.
    key[0] = value[0] = fragment[1] = 'X';
    EXPECT_EQ(encoder.text(), "{\"key\": \"value\", \"f\": 1}");
}

TEST(JsonEncoder, EncodingTwiceGivesSeparateEqualTexts)
{
    Encoder encoder;
    add_demo_members(&encoder.e);
    char* first = json_encode(&encoder.e);
    char* second = json_encode(&encoder.e);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Compares addresses: each call must return its own buffer, or the two frees below would
    // release the same one twice.
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, second);
    std::free(first);
    std::free(second);
    // Encoding must leave the chain and the count as they were.
    EXPECT_EQ(encoder.fragments().size(), 5u);
    EXPECT_EQ(encoder.e.length, 73);
}

TEST(JsonEncoder, CleanEmptiesAndAllowsReuse)
{
    Encoder encoder;
    add_demo_members(&encoder.e);
    clean_json_encoder(&encoder.e);
    EXPECT_EQ(encoder.e.first, nullptr);
    EXPECT_EQ(encoder.e.last, nullptr);
    EXPECT_EQ(encoder.e.length, 0);
    EXPECT_EQ(encoder.text(), "{}");

    add_integer(&encoder.e, "alone", 1);
    EXPECT_EQ(encoder.text(), "{\"alone\": 1}");
    // The fragment has 10 characters, plus 2 for the braces, as for the first member of a fresh
    // encoder.
    EXPECT_EQ(encoder.e.length, 12);
}

// add_node fragments are not counted, yet the text must hold them whole.
TEST(JsonEncoder, UncountedNodesAreStillEncoded)
{
    Encoder mixed;
    add_integer(&mixed.e, "a", 1);
    add_node(&mixed.e, "\"raw\": [1, 2, 3]");
    add_string(&mixed.e, "b", "x");
    // 6 + 2 for the first member and 8 + 2 for the last. The raw node between them adds neither
    // its text nor its separator.
    EXPECT_EQ(mixed.e.length, 8 + 10);
    EXPECT_EQ(mixed.text(), "{\"a\": 1, \"raw\": [1, 2, 3], \"b\": \"x\"}");

    Encoder only_nodes;
    add_node(&only_nodes.e, "\"x\": 1");
    add_node(&only_nodes.e, "\"a long uncounted member\": \"whose text is far longer than length says\"");
    // With a count of 0, a buffer sized from `length` could not hold the text, so the size has to
    // come from walking the chain.
    EXPECT_EQ(only_nodes.e.length, 0);
    EXPECT_EQ(only_nodes.text(),
              "{\"x\": 1, \"a long uncounted member\": \"whose text is far longer than length says\"}");

    // Nesting an encoder holding such nodes sizes the member from the chain too.
    Encoder outer;
    add_object(&outer.e, "in", only_nodes.e);
    EXPECT_EQ(outer.text(),
              "{\"in\": {\"x\": 1, \"a long uncounted member\": \"whose text is far longer than length says\"}}");
}

TEST(JsonEncoder, LengthTracksManyCountedMembers)
{
    Encoder encoder;
    for (int i = 0; i < 1000; ++i) {
        const std::string key = "k" + std::to_string(i);
        switch (i % 4) {
        case 0:
            add_integer(&encoder.e, key.c_str(), i * 7919);
            break;
        case 1:
            add_number(&encoder.e, key.c_str(), i % 10, i / 3.0);
            break;
        case 2:
            add_string(&encoder.e, key.c_str(), key.c_str());
            break;
        default:
            add_boolean(&encoder.e, key.c_str(), i % 3);
            break;
        }
    }
    EXPECT_EQ(encoder.fragments().size(), 1000u);
    EXPECT_EQ(encoder.e.length, static_cast<int32_t>(encoder.text().size()));
}

TEST(JsonEncoder, FramedTextsSurroundTheObject)
{
    // The texts placed around the object, and whether the encoder is left without members.
    struct Case {
        const char* before;
        const char* after;
        bool empty;
        const char* expected;
    };
    const Case cases[] = {
        {"", "\n", false, "{\"code\": 200, \"etat\": \"ok\"}\n"},
        {"POST test\n", "\n", false, "POST test\n{\"code\": 200, \"etat\": \"ok\"}\n"},
        {"", "", false, "{\"code\": 200, \"etat\": \"ok\"}"},
        {"x ", "\n", true, "x {}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        JsonEncoder encoder;
        ini_encoder(&encoder);
        if (!c.empty) {
            add_integer(&encoder, "code", 200);
            add_string(&encoder, "etat", "ok");
        }
        // The surrounding texts are copied as given, with no separator added: "x " and a newline
        // around an empty encoder give "x {}" and the newline.
        char* text = json_encode_framed(&encoder, c.before, c.after);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        std::free(text);
        clean_json_encoder(&encoder);
    }
}

TEST(JsonEncoder, FramedTextHoldsUncountedFragments)
{
    // `length` leaves add_node fragments out: the text must still be whole,
    // whether the uncounted fragment comes first, between or alone.
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_node(&encoder, "\"long\": \"an uncounted fragment longer than the rest\"");
    add_integer(&encoder, "a", 1);
    add_node(&encoder, "\"b\": 2");
    char* text = json_encode_framed(&encoder, "head\n", "\n");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "head\n{\"long\": \"an uncounted fragment longer than the rest\", \"a\": 1, \"b\": 2}\n");
    std::free(text);
    clean_json_encoder(&encoder);

    // The same variable is initialised again after cleaning and starts a new chain.
    ini_encoder(&encoder);
    add_node(&encoder, "\"only\": true");
    text = json_encode(&encoder);
    EXPECT_STREQ(text, "{\"only\": true}");
    std::free(text);
    clean_json_encoder(&encoder);
}

TEST(JsonEncoder, DeleteNodeReleasesOnlyTheText)
{
    JsonEncoder encoder;
    ini_encoder(&encoder);
    add_integer(&encoder, "a", 1);
    add_integer(&encoder, "b", 2);
    // Both nodes are kept by address, because the checks and the manual unlinking below need them
    // after the text is released.
    EncoderNode* first = encoder.first;
    EncoderNode* second = encoder.last;

    // Releases the text but neither the node nor its links, so the node can still be read here and
    // has to be freed separately.
    delete_node(second);  // the leak checker tells whether the text went
    EXPECT_EQ(second->prev, first);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(encoder.last, second);

    // The node must not be reached again through the encoder: unlink it by
    // hand before cleaning.
    std::free(second);
    // Cleaning follows `next`, so a link left in place would lead it into the freed node.
    first->next = nullptr;
    // Keeps both ends of the chain in agreement: the node whose `next` is null must be the one
    // `last` points to.
    encoder.last = first;
    clean_json_encoder(&encoder);
}
