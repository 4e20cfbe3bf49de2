// Inputs from the fuzz targets (fuzz/), kept as named cases: the edges of the
// parser's scan, ftoa outside its domain in the smallest buffer it may be
// given, encoder texts that the parser must read back, requests at the limits
// of one read, and datagrams longer than the responder reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/discovery.hpp"
#include "support/json.hpp"
#include "support/launch.hpp"
#include "support/net.hpp"
#include "support/text.hpp"

namespace kv = kestrelvaunty;
using namespace std::chrono_literals;

namespace {

using kvtest::Parsed;
using kvtest::take;

std::string type_name(int type)
{
    switch (type) {
    case kv::JSON_STRING:
        return "string";
    case kv::JSON_NUMBER:
        return "number";
    case kv::JSON_BOOLEAN:
        return "boolean";
    case kv::JSON_ARRAY:
        return "array";
    case kv::JSON_OBJECT:
        return "object";
    default:
        return "type " + std::to_string(type);
    }
}

// "key|type|slice" for every entry.
std::vector<std::string> entries_of(const kv::JsonParser& parser)
{
    std::vector<std::string> entries;
    for (const kvtest::Entry& entry : kvtest::entries_of(parser)) {
        entries.push_back(entry.key + "|" + type_name(entry.type) + "|" + entry.value);
    }
    return entries;
}

}  // namespace

// --- Parser ------------------------------------------------------------------

struct ParseCase {
    const char* label;
    std::string text;
    int result;
    std::vector<std::string> entries;  // when the parse succeeds
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.label;
}

class ParseEdgeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEdgeTest, EntriesOrFailure)
{
    const ParseCase& c = GetParam();
    Parsed parsed(c.text);
    ASSERT_EQ(parsed.result, c.result);
    if (c.result == 0) {
        EXPECT_EQ(entries_of(parsed.parser), c.entries);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FuzzRegressions, ParseEdgeTest,
    ::testing::Values(
        // A literal needs no terminator after it, unlike a number: the end of
        // the text then ends the object.
        ParseCase{"TrueEndsTheText", R"({"a": true)", 0, {"a|boolean|true"}},
        ParseCase{"FalseEndsTheText", R"({"a": false)", 0, {"a|boolean|false"}},
        ParseCase{"TrueCutShort", R"({"a": tru)", -1, {}}, ParseCase{"FalseCutShort", R"({"a": fals)", -1, {}},
        ParseCase{"NumberEndsTheText", R"({"a": 12)", -1, {}}, ParseCase{"OnlySpacesAfterColon", R"({"a":   )", -1, {}},
        ParseCase{"ColonAfterAValue", R"({"a": 1, : 2})", -1, {}},
        ParseCase{"KeyReplacedThenEnd", R"({"a" "b"})", -1, {}},
        ParseCase{"QuoteAtTheVeryEnd", R"({"a": 1, ")", -1, {}},
        ParseCase{"NestedObjectCutShort", R"({"o": {"i": {})", -1, {}},
        ParseCase{"ArrayCutShort", R"({"t": [1, 2)", -1, {}},
        ParseCase{"EmptyKeyAndString", R"({"": ""})", 0, {"|string|"}},
        ParseCase{"MinusAlone", R"({"n": -})", 0, {"n|number|-"}},
        ParseCase{"StrayBytesBeforeTheObject", R"(x]{"a": 1})", 0, {"a|number|1"}},
        // The brace inside the string counts: the object runs to the end.
        ParseCase{"BraceInStringBalancesLater", R"({"o": {"s": "{"}})", 0, {R"(o|object|{"s": "{"}})"}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

TEST(FuzzRegressions, NumberSlicesConvertAsStrtodAndStrtolRead)
{
    Parsed parsed(R"({"wrap": 4294967297 , "hex": 0x1A , "minus": - , "huge": 1e999 , "ninf": -inf })");
    ASSERT_EQ(parsed.result, 0);
    const kv::JsonParser* p = &parsed.parser;
    // Beyond int: saturated, not narrowed (2^32 + 1 would wrap to 1).
    EXPECT_EQ(kv::get_integer(p, "wrap"), 2147483647);
    EXPECT_EQ(kv::get_integer(p, "huge"), 2147483647);
    EXPECT_EQ(kv::get_integer(p, "ninf"), -2147483647 - 1);
    EXPECT_EQ(kv::get_number(p, "wrap"), 4294967297.0);
    // strtod reads hexadecimal; strtol in base 10 stops at the 'x'.
    EXPECT_EQ(kv::get_number(p, "hex"), 26.0);
    EXPECT_EQ(kv::get_integer(p, "hex"), 0);
    EXPECT_EQ(kv::get_number(p, "minus"), 0.0);
    EXPECT_EQ(kv::get_integer(p, "minus"), 0);
    EXPECT_EQ(kv::get_number(p, "huge"), HUGE_VAL);
    EXPECT_EQ(kv::get_number(p, "ninf"), -HUGE_VAL);
}

TEST(FuzzRegressions, NameRunningPastTheKeyIsComparedWithTheText)
{
    // No braces: the key's text goes on to the very end of the copy.
    Parsed parsed(R"("k": true)");
    ASSERT_EQ(parsed.result, 0);
    const kv::JsonParser* p = &parsed.parser;
    EXPECT_EQ(kv::get_pos(p, R"(k": true)"), 0);
    EXPECT_EQ(kv::get_pos(p, R"(k": true )"), -1);
    EXPECT_EQ(kv::get_pos(p, R"(k": truex)"), -1);
    EXPECT_EQ(kv::get_boolean(p, R"(k")"), 1);
}

TEST(FuzzRegressions, ScanHelpersStopAtTheEndOfTheText)
{
    struct Case {
        const char* text;
        int skip;  // skip_object or skip_array at the text's first character
    };
    const Case skips[] = {{"{", 1}, {"[", 1}, {"{{}", 3}, {"{\"}\"", 2}, {"[[", 2}, {"[]]", 1}};
    for (const Case& c : skips) {
        SCOPED_TRACE(c.text);
        const auto copy = kvtest::exact_copy(c.text);
        EXPECT_EQ(c.text[0] == '{' ? kv::skip_object(copy.get()) : kv::skip_array(copy.get()), c.skip);
    }
    const Case counts[] = {{R"({"a": {"b": 1)", 1}, {R"("a": [)", 1}, {R"({"a": {, "b": 1})", 1}, {R"(,,",")", 2}};
    for (const Case& c : counts) {
        SCOPED_TRACE(c.text);
        const auto copy = kvtest::exact_copy(c.text);
        EXPECT_EQ(kv::key_counter(copy.get()), c.skip);
    }
}

// --- ftoa --------------------------------------------------------------------

namespace {

// The bytes the header promises are enough: 13 + decimals, and 24 always.
size_t smallest_buffer(int decimals)
{
    return static_cast<size_t>(std::min(13LL + std::max(decimals, 0), 24LL));
}

// ftoa in exactly its smallest buffer, followed by guard bytes that must
// stay untouched.
std::string ftoa_in_smallest_buffer(float value, int decimals)
{
    const size_t bound = smallest_buffer(decimals);
    constexpr size_t guard = 16;
    std::string buffer(bound + guard, '#');
    kv::ftoa(buffer.data(), decimals, value);
    EXPECT_EQ(buffer.substr(bound), std::string(guard, '#')) << "ftoa wrote past " << bound << " bytes";
    const size_t length = strnlen(buffer.c_str(), bound);
    EXPECT_LT(length, bound) << "no terminator within " << bound << " bytes";
    return buffer.substr(0, length);
}

}  // namespace

TEST(FuzzRegressions, FtoaOutsideItsDomainStaysInTheSmallestBuffer)
{
    const float values[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::max(),
        std::numeric_limits<float>::lowest(),
        2147483648.0f,
        -2147483648.0f,
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        -2147483520.0f,
    };
    const int counts[] = {std::numeric_limits<int>::min(), -1, 0, 1, 9, 10, 11, 12, std::numeric_limits<int>::max()};
    const std::regex integer(R"(-?(0|[1-9][0-9]*))");
    const std::regex with_fraction(R"(-?(0|[1-9][0-9]*)\.[0-9]+)");
    for (const float value : values) {
        for (const int decimals : counts) {
            SCOPED_TRACE(testing::Message() << value << " with " << decimals << " decimals");
            const std::string text = ftoa_in_smallest_buffer(value, decimals);
            if (decimals > 0) {
                EXPECT_TRUE(std::regex_match(text, with_fraction)) << text;
            } else if (decimals == 0) {
                EXPECT_TRUE(std::regex_match(text, integer)) << text;
            } else {
                EXPECT_TRUE(std::regex_match(text, integer) || std::regex_match(text, with_fraction)) << text;
            }
        }
    }
}

TEST(FuzzRegressions, FtoaFillsItsBufferExactlyAtTheDomainsEdge)
{
    struct Case {
        float value;
        int decimals;
        const char* expected;
    };
    const Case cases[] = {
        // 21 characters and the terminator: all 22 bytes of 13 + 9.
        {-2147483520.0f, 9, "-2147483520.000000000"},
        {2147483520.0f, 0, "2147483520"},
        {-std::numeric_limits<float>::denorm_min(), 2, "-0.00"},
        {-0.0f, 1, "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ftoa_in_smallest_buffer(c.value, c.decimals), c.expected);
    }
}

// --- Encoder -----------------------------------------------------------------

TEST(FuzzRegressions, EncoderTextWithAwkwardBytesReadsBack)
{
    // Braces, colons and commas in keys and strings, a quote and a brace in
    // an outer array, a quote in a nested array: all are read back as long as
    // keys and strings hold no quote and the nested object holds no brace.
    kv::JsonEncoder inner;
    kv::ini_encoder(&inner);
    kv::add_string(&inner, "k:,", "v, ]");
    kv::add_array(&inner, "", "[\"x\", ]");
    kv::JsonEncoder encoder;
    kv::ini_encoder(&encoder);
    kv::add_string(&encoder, "a{b:", "}, c\n");
    {
        // Numbers that ftoa cannot write as themselves add no member.
        kvtest::FdCapture refused(2);
        kv::add_number(&encoder, "nan", std::numeric_limits<int>::max(), std::nan(""));
        kv::add_number(&encoder, "huge", std::numeric_limits<int>::min(), -1e300);
    }
    kv::add_number(&encoder, "n", std::numeric_limits<int>::max(), 0.5);
    kv::add_number(&encoder, "m", std::numeric_limits<int>::min(), -2147483520.0);
    kv::add_integer(&encoder, "i", std::numeric_limits<int32_t>::min());
    kv::add_boolean(&encoder, "", std::numeric_limits<int>::min());
    kv::add_array(&encoder, "t", "[{, \"]");
    kv::add_object(&encoder, "o", inner);
    const std::string inner_text = take(kv::json_encode(&inner)).value();
    kv::add_integer(&inner, "late", 1);  // after the copy: stays out of "o"
    kv::clean_json_encoder(&inner);

    const std::string text = take(kv::json_encode(&encoder)).value();
    EXPECT_EQ(encoder.length, static_cast<int32_t>(text.size()));
    kv::clean_json_encoder(&encoder);

    // Counts of decimals outside 0..9 are clamped.
    Parsed back(text);
    ASSERT_EQ(back.result, 0) << text;
    const std::vector<std::string> expected = {
        "a{b:|string|}, c\n", "n|number|0.500000000", "m|number|-2147483520",   "i|number|-2147483648",
        "|boolean|true",      "t|array|[{, \"]",      "o|object|" + inner_text,
    };
    EXPECT_EQ(entries_of(back.parser), expected) << text;
    EXPECT_EQ(inner_text, "{\"k:,\": \"v, ]\", \"\": [\"x\", ]}");
}

// --- Requests ----------------------------------------------------------------

namespace {

const std::string error_reply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// The bytes of a literal, NUL bytes inside it included.
template <size_t N>
std::string bytes_of(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// One client over socket pairs, its request end read by receive_client on
// the test's own thread.
class RequestEdgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int request[2];
        int notification[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, request), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, notification), 0);
        server_end_ = request[0];
        peer_.reset(request[1]);
        notification_peer_.reset(notification[1]);
        kv::Server request_endpoint = accepted(request[0]);
        kv::Server notification_endpoint = accepted(notification[0]);
        id_ = kv::add_client(&request_endpoint, &notification_endpoint);
        ASSERT_GE(id_, 0);

        kv::ini_server();
        kv::add_handler("GET", long_name().c_str(), recording("long"));
        kv::add_handler("GET", "status", recording("status"));
        kv::add_handler("POST", "m", recording("m"));
    }

    void TearDown() override
    {
        kv::remove_client(id_);
        kv::arraylist_clean(&kv::get);
        kv::arraylist_clean(&kv::post);
    }

    static kv::Server accepted(int fd) { return kv::server_tcp_connection(fd); }

    // The name that fills a GET read to its last byte.
    static std::string long_name() { return std::string(2044, 'n'); }

    kv::HandlerFn recording(const std::string& label)
    {
        return [this, label](int id, kv::JsonParser* params) {
            calls_.push_back(label + (params != nullptr ? " " + std::to_string(params->count) : ""));
            if (params != nullptr) {
                x_ = take(kv::get_value(params, "x")).value_or("");
            }
            kv::JsonEncoder e;
            kv::ini_encoder(&e);
            kv::add_string(&e, "handled", label.c_str());
            kv::send_client(id, &e);
            kv::clean_json_encoder(&e);
            return 1;
        };
    }

    // Writes the request, has receive_client read it, and returns its result;
    // every byte written must have been read by that one call.
    int request(const std::string& bytes)
    {
        EXPECT_TRUE(kvtest::send_all(peer_.get(), bytes));
        kv::Client* client = kv::get_client(id_);
        EXPECT_NE(client, nullptr);
        kvtest::FdCapture quiet(2);
        const int result = client != nullptr ? kv::receive_client(client) : -1;
        int pending = -1;
        EXPECT_EQ(::ioctl(server_end_, FIONREAD, &pending), 0);
        EXPECT_EQ(pending, 0) << "bytes left for a second read";
        return result;
    }

    // Whatever the peer end holds now.
    std::string reply()
    {
        std::string bytes;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(peer_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    int id_ = -1;
    int server_end_ = -1;  // owned by the client
    kvtest::Fd peer_;
    kvtest::Fd notification_peer_;
    std::vector<std::string> calls_;
    std::string x_;
};

}  // namespace

TEST_F(RequestEdgeTest, NameRunningToTheLastByteOfTheRead)
{
    const std::string bytes = "GET " + long_name();
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(request(bytes), 1);
    EXPECT_EQ(reply(), "{\"handled\": \"long\"}\n");
    EXPECT_EQ(calls_, std::vector<std::string>{"long"});
}

TEST_F(RequestEdgeTest, PostBodyEndingAtTheLastByteOfTheRead)
{
    std::string bytes = "POST m\n{\"x\": 12, \"pad\": \"";
    bytes += std::string(2048 - bytes.size() - 2, 'p') + "\"}";
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(request(bytes), 1);
    EXPECT_EQ(reply(), "{\"handled\": \"m\"}\n");
    EXPECT_EQ(calls_, std::vector<std::string>{"m 2"});
    EXPECT_EQ(x_, "12");
}

TEST_F(RequestEdgeTest, RequestsThatFail)
{
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        // The text ends at its first NUL, before the byte where the name
        // would start; the bytes after the NUL are not a name.
        {"NulBeforeTheName", bytes_of("G\0\0\0status")},
        {"NulRightAfterTheMethodWord", bytes_of("GET \0status")},
        // The body is cut by its first NUL and no longer parses.
        {"NulInsideTheBody", bytes_of("POST m\n{\"x\": 1\0, \"y\": 2}")},
        {"CarriageReturnOnlyName", "GET \r"},
        {"OnlyNulBytes", std::string(16, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(request(c.bytes), 0);
        EXPECT_EQ(reply(), error_reply);
    }
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(kvtest::nothing_pending(notification_peer_.get()));
}

TEST_F(RequestEdgeTest, PostWithNewlineAndNothingElse)
{
    EXPECT_EQ(request("POST m\n"), 1);
    EXPECT_EQ(reply(), "{\"handled\": \"m\"}\n");
    EXPECT_EQ(calls_, std::vector<std::string>{"m 0"});
}

// --- Discovery ---------------------------------------------------------------

namespace {

class DiscoveryEdgeTest : public kvtest::DiscoveryFixture {};

}  // namespace

TEST_F(DiscoveryEdgeTest, OnlyTheFirst2048BytesAreRead)
{
    struct Case {
        const char* label;
        std::string datagram;
        bool answered;
    };
    const Case cases[] = {
        // The NUL that would end the text comes one byte too late.
        {"NulJustPastTheRead", std::string(2048, 'l') + std::string(1, '\0'), false},
        {"PrefixNulThenLongTail", std::string("look\0", 5) + std::string(2100, 'x'), true},
        {"PhraseNulThenLongTail", kvtest::discovery_phrase + std::string(1, '\0') + std::string(4000, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = answer_to(c.datagram);
        if (c.answered) {
            EXPECT_EQ(answer, kvtest::discovery_reply);
        } else {
            EXPECT_EQ(answer, std::nullopt);
        }
    }
}
