// The JSON encoder driven by a stream of add operations with arbitrary keys,
// values, counts of decimals and numbers. The target builds the expected
// fragments itself and checks json_encode, `length`, the chain, and, where the
// parser's conditions hold, that the parser reads the members back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kv = kestrelvaunty;

namespace {

// Limits one call of build, not the whole input: each nested object gets its own 24 operations on
// top of its parent's.
constexpr int kMaxOperations = 24;
// The outermost encoder is at depth 0. An object added at depth 2 is no longer filled, so it stays
// empty and is written as "{}".
constexpr int kMaxDepth = 2;
constexpr size_t kMaxText = 48;

// One member as the parser should read it back.
struct Member {
    std::string key;
    int type;
    // A string's slice leaves out its quotes, while an array or object keeps its brackets or
    // braces, as get_index returns them.
    std::string slice;
};

// What an encoder should hold.
struct Expected {
    std::vector<std::string> fragments;
    int32_t length = 0;
    // False once add_node has added a fragment, since such text appears in the output but not in
    // the length.
    bool all_counted = true;
    // The parser reads the text back member for member (no raw fragment, no
    // quote in keys or strings, arrays that end at their first ']', nested
    // objects that are themselves readable and brace-free).
    bool readable = true;
    // No brace in any key, string or array text: the object text balances on
    // its own braces, as a nested object's text must.
    bool brace_free = true;
    // Holds keyed members only, so it matches fragments one for one just while no raw fragment was
    // added.
    std::vector<Member> members;

    std::string text() const
    {
        // Fragments are joined as they are. With none the text is "{}", and an empty fragment
        // still takes its separator.
        std::string out = "{";
        for (size_t i = 0; i < fragments.size(); ++i) {
            out += (i == 0 ? "" : ", ") + fragments[i];
        }
        return out + "}";
    }
};

bool has(const std::string& text, const char* chars)
{
    return text.find_first_of(chars) != std::string::npos;
}

// A C string from the input: its bytes up to the first NUL.
std::string consume_text(FuzzedDataProvider& input)
{
    std::string text = input.ConsumeRandomLengthString(kMaxText);
    // The encoder takes C strings, so the model's copy is cut at the first NUL too; otherwise the
    // two would hold different texts.
    text.resize(std::strlen(text.c_str()));
    return text;
}

double consume_double(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
        const auto bits = input.ConsumeIntegral<uint64_t>();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 1: {
        const auto bits = input.ConsumeIntegral<uint32_t>();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return static_cast<double>(value);
    }
    case 2: {
        static const double special[] = {
            0.0,
            -0.0,
            std::nan(""),
            -std::nan(""),
            HUGE_VAL,
            -HUGE_VAL,
            1e300,
            -1e300,
            1e-300,
            3.4028235677973366e38,  // just above FLT_MAX, still rounds to it
            3.5e38,
            2147483648.0,
            2147483647.0,
            -2147483649.0,
            25.698,
            0.29,
        };
        return special[input.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    }
    default:
        return static_cast<double>(input.ConsumeIntegralInRange(-100000000, 100000000)) /
               std::pow(10.0, input.ConsumeIntegralInRange(0, 8));
    }
}

// The number text of add_number: ftoa of the value in single precision;
// nothing for a value that ftoa cannot write as itself, which add_number
// refuses (NaN, infinities, magnitudes of 2^31 or more).
std::optional<std::string> number_text(int decimals, double value)
{
    // Narrowing a double beyond float's range is undefined.
    if (std::isnan(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    const auto single = static_cast<float>(value);
    if (!(std::fabs(single) < 2147483648.0f)) {
        return std::nullopt;
    }
    char buffer[24];
    kv::ftoa(buffer, decimals, single);
    return buffer;
}

std::string quoted(const std::string& key)
{
    // Nothing is escaped: a quote inside the key lands in the text as it is, which is why
    // add_member marks such a key unreadable.
    return "\"" + key + "\": ";
}

void append(Expected* e, const std::string& fragment, bool counted)
{
    e->fragments.push_back(fragment);
    if (counted) {
        // The extra 2 pays for separators and outer braces: n fragments need 2 * (n - 1) bytes of
        // ", " and 2 of braces, so 2 * n in all. The one fragment "a": 1 has 6 bytes and gives
        // length 8, the size of {"a": 1}.
        e->length += static_cast<int32_t>(fragment.size() + 2);
    } else {
        e->all_counted = false;
    }
}

void add_member(Expected* e, const std::string& key, const std::string& value_text, int type, const std::string& slice)
{
    append(e, quoted(key) + value_text, true);
    e->members.push_back({key, type, slice});
    if (has(key, "\"")) {
        e->readable = false;
    }
    if (has(key, "{}")) {
        e->brace_free = false;
    }
}

void check_encoder(const kv::JsonEncoder* encoder, const Expected& e);

void build(kv::JsonEncoder* encoder, Expected* e, FuzzedDataProvider& input, int depth)
{
    for (int op = 0; op < kMaxOperations && input.remaining_bytes() > 0; ++op) {
        const int operation = input.ConsumeIntegralInRange(0, 10);
        switch (operation) {
        case 0: {
            const std::string key = consume_text(input);
            const std::string value = consume_text(input);
            kv::add_string(encoder, key.c_str(), value.c_str());
            add_member(e, key, "\"" + value + "\"", kv::JSON_STRING, value);
            if (has(value, "\"")) {
                e->readable = false;
            }
            if (has(value, "{}")) {
                e->brace_free = false;
            }
            break;
        }
        case 1: {
            const std::string key = consume_text(input);
            const int decimals =
                input.ConsumeBool() ? input.ConsumeIntegralInRange(-2, 12) : input.ConsumeIntegral<int>();
            const double value = consume_double(input);
            kv::add_number(encoder, key.c_str(), decimals, value);
            if (const std::optional<std::string> number = number_text(decimals, value)) {
                add_member(e, key, *number, kv::JSON_NUMBER, *number);
            }
            break;
        }
        case 2: {
            const std::string key = consume_text(input);
            const auto value = input.ConsumeIntegral<int32_t>();
            kv::add_integer(encoder, key.c_str(), value);
            add_member(e, key, std::to_string(value), kv::JSON_NUMBER, std::to_string(value));
            break;
        }
        case 3: {
            const std::string key = consume_text(input);
            const int flag = input.ConsumeBool() ? input.ConsumeIntegralInRange(-1, 2) : input.ConsumeIntegral<int>();
            kv::add_boolean(encoder, key.c_str(), flag);
            const std::string value = flag != 0 ? "true" : "false";
            add_member(e, key, value, kv::JSON_BOOLEAN, value);
            break;
        }
        case 4: {
            const std::string key = consume_text(input);
            std::string array = consume_text(input);
            if (input.ConsumeBool()) {
                // Help the fuzzer to arrays that the parser reads back.
                std::erase(array, ']');
                array = "[" + array + "]";
            }
            kv::add_array(encoder, key.c_str(), array.c_str());
            add_member(e, key, array, kv::JSON_ARRAY, array);
            if (array.empty() || array[0] != '[' || array.find(']') != array.size() - 1) {
                e->readable = false;
            }
            if (has(array, "{}")) {
                e->brace_free = false;
            }
            break;
        }
        case 5: {
            const std::string key = consume_text(input);
            kv::JsonEncoder inner;
            kv::ini_encoder(&inner);
            Expected inner_expected;
            if (depth < kMaxDepth) {
                build(&inner, &inner_expected, input, depth + 1);
            }
            const std::string inner_text = inner_expected.text();
            kv::add_object(encoder, key.c_str(), inner);
            add_member(e, key, inner_text, kv::JSON_OBJECT, inner_text);
            if (!inner_expected.readable || !inner_expected.brace_free) {
                e->readable = false;
            }
            if (!inner_expected.brace_free) {
                e->brace_free = false;
            }
            // The inner encoder is only read: it is still whole, and what is
            // added to it now stays out of the outer object.
            check_encoder(&inner, inner_expected);
            kv::add_integer(&inner, "late", 1);
            kv::clean_json_encoder(&inner);
            break;
        }
        case 6:
        case 7: {
            const std::string fragment = consume_text(input);
            const bool counted = operation == 6;
            (counted ? kv::add_value : kv::add_node)(encoder, fragment.c_str());
            append(e, fragment, counted);
            e->readable = false;
            if (has(fragment, "{}")) {
                e->brace_free = false;
            }
            break;
        }
        case 8:
            check_encoder(encoder, *e);
            break;
        case 9:
            kv::clean_json_encoder(encoder);
            KVF_CHECK(encoder->first == nullptr && encoder->last == nullptr && encoder->length == 0,
                      "clean_json_encoder left the encoder non-empty");
            *e = Expected{};
            break;
        default:
            if (e->fragments.empty()) {
                // ini_encoder on an empty encoder forgets nothing.
                kv::ini_encoder(encoder);
            }
            break;
        }
    }
}

void check_encoder(const kv::JsonEncoder* encoder, const Expected& e)
{
    const std::string expected = e.text();
    char* text = kv::json_encode(encoder);
    KVF_CHECK(text != nullptr, "json_encode returned null");
    KVF_CHECK(expected == text, "json_encode gave\n  \"%s\"\n  expected\n  \"%s\"",
              kvfuzz::printable(text, std::strlen(text)).c_str(), kvfuzz::printable(expected).c_str());
    char* again = kv::json_encode(encoder);
    KVF_CHECK(again != text && std::strcmp(again, text) == 0, "a second json_encode differs");
    std::free(again);

    KVF_CHECK(encoder->length == e.length, "length %d, expected %d", encoder->length, e.length);
    if (e.all_counted && !e.fragments.empty()) {
        KVF_CHECK(encoder->length == static_cast<int32_t>(std::strlen(text)), "length %d, text of %zu bytes",
                  encoder->length, std::strlen(text));
    }

    // The chain, both ways.
    const kv::EncoderNode* previous = nullptr;
    size_t index = 0;
    for (const kv::EncoderNode* node = encoder->first; node != nullptr; node = node->next, ++index) {
        KVF_CHECK(index < e.fragments.size(), "the chain holds more than %zu nodes", e.fragments.size());
        KVF_CHECK(node->prev == previous, "node %zu: prev is not the node before it", index);
        KVF_CHECK(e.fragments[index] == node->text, "node %zu holds \"%s\"", index,
                  kvfuzz::printable(node->text, std::strlen(node->text)).c_str());
        previous = node;
    }
    KVF_CHECK(index == e.fragments.size(), "the chain holds %zu nodes, expected %zu", index, e.fragments.size());
    KVF_CHECK(encoder->last == previous, "last is not the chain's last node");

    if (e.readable) {
        kv::JsonParser parser;
        KVF_CHECK(kv::json_parse(&parser, text) == 0, "the parser cannot read back \"%s\"",
                  kvfuzz::printable(text, std::strlen(text)).c_str());
        KVF_CHECK(parser.count == static_cast<int32_t>(e.members.size()), "read back %d members of %zu from \"%s\"",
                  parser.count, e.members.size(), kvfuzz::printable(text, std::strlen(text)).c_str());
        for (size_t i = 0; i < e.members.size(); ++i) {
            char* key = kv::key_index(&parser, static_cast<int>(i));
            char* value = kv::get_index(&parser, static_cast<int>(i));
            KVF_CHECK(e.members[i].key == key && e.members[i].slice == value && parser.types[i] == e.members[i].type,
                      "member %zu read back as \"%s\": \"%s\" (type %d) from \"%s\"", i,
                      kvfuzz::printable(key, std::strlen(key)).c_str(),
                      kvfuzz::printable(value, std::strlen(value)).c_str(), parser.types[i],
                      kvfuzz::printable(text, std::strlen(text)).c_str());
            std::free(key);
            std::free(value);
        }
        kv::clean_json_parser(&parser);
    }
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    Expected expected;
    build(&encoder, &expected, input, 0);
    // Checks the final state whatever the last operation was, since the input need not contain a
    // check of its own.
    check_encoder(&encoder, expected);
    kv::clean_json_encoder(&encoder);
    return 0;
}
