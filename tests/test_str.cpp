#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "kestrelvaunty/util/str.hpp"
#include "support/text.hpp"

using namespace kestrelvaunty;

namespace {

using kvtest::take;

// The bytes ftoa may use: sign, ten integer digits, '.', the fraction digits
// and the terminator, with the fraction digits clamped to 0..9.
size_t ftoa_bound(int decimals)
{
    // Clamping comes before the cast, because a negative count would turn into a huge size_t. 2
    // decimals give 15 bytes, 100 decimals give 22 and INT_MIN gives 13.
    return 13 + static_cast<size_t>(std::clamp(decimals, 0, 9));
}

// Runs ftoa in a buffer of exactly its bound followed by guard bytes, and
// fails the test if it wrote past the bound.
std::string ftoa_text(float value, int decimals)
{
    const size_t bound = ftoa_bound(decimals);
    constexpr size_t guard = 16;
    // The fill makes an untouched byte recognisable: a write at index bound or just after it
    // changes the substring compared below.
    std::string buffer(bound + guard, '#');
    ftoa(buffer.data(), decimals, value);
    EXPECT_EQ(buffer.substr(bound), std::string(guard, '#')) << "ftoa wrote past its bound";
    // If ftoa wrote no terminator, strlen runs through the fill to the string's own end and
    // returns at least bound + 16, so the next check fails instead of reading past the buffer.
    const size_t length = std::strlen(buffer.c_str());
    EXPECT_LT(length, bound);
    return buffer.substr(0, length);
}

bool is_json_number(const std::string& text)
{
    // Static, so the pattern is compiled once although the sampled test calls this 20000 times. It
    // accepts "-0.00" and rejects "007", "2." and "nan"; JSON's exponent form is left out, so
    // "1e5" fails too.
    static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?)");
    return std::regex_match(text, number);
}

struct FtoaCase {
    float value;
    int decimals;
    const char* expected;
};

}  // namespace

TEST(IntToStr, WritesDigitsPaddedToMinimum)
{
    struct Case {
        int value;
        int minimum;
        const char* expected;
    };
    // The minimum pads but does not cut: 846 with minimum 2 keeps its three digits. Zero adds no
    // digit of its own, so with minimum 0 the text is empty and the returned length is 0.
    const Case cases[] = {
        {7, 3, "007"},
        {846, 0, "846"},
        {846, 2, "846"},
        {0, 1, "0"},
        {0, 0, ""},
        {5, 10, "0000000005"},
        {std::numeric_limits<int32_t>::max(), 1, "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " minimum " << c.minimum);
        char buffer[32];
        // Without the fill, a zero byte left on the stack could stand in for a terminator that
        // intToStr failed to write.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(intToStr(c.value, buffer, c.minimum), static_cast<int>(std::strlen(c.expected)));
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(Reverse, ReversesLeadingBytesOnly)
{
    struct Case {
        const char* input;
        int length;
        const char* expected;
    };
    const Case cases[] = {
        {"", 0, ""},           {"a", 1, "a"},           {"1234", 4, "4321"},
        {"12345", 5, "54321"}, {"abcdef", 3, "cbadef"}, {"abcdef", 0, "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input << " length " << c.length);
        std::string buffer(c.input);
        reverse(buffer.data(), c.length);
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST(Reverse, WritesNoTerminator)
{
    // The array has no room for a fifth byte, so there is no terminator and the string below is
    // built with an explicit count.
    char buffer[4] = {'1', '2', '3', '4'};
    reverse(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "4321");
}

TEST(Ftoa, TruncatesToTheRequestedDecimals)
{
    // The expected digits follow from float arithmetic. 0.99999994f scaled for 9 digits is about
    // 999999940, where neighbouring floats are 64 apart, so it lands on 999999936; for 8 digits
    // the step is 8 and it lands on 99999992. The sign comes from the value and not from the
    // printed digits, hence "-0.00" for -0.001f.
    const FtoaCase cases[] = {
        {25.698f, 2, "25.69"},  // truncated, not rounded to 25.70
        {7.05f, 2, "7.05"},     // fraction digits 5, with a leading zero
        {0.29f, 2, "0.29"},     // 28.99999917 in double lands on 29 in float
        {0.7f, 1, "0.7"},       // 6.99999988 likewise lands on 7
        {9.99f, 2, "9.98"},     // 98.99997711 stays below 99 in float
        {8.2f, 1, "8.1"},       // 1.99999809 stays below 2
        {1.005f, 2, "1.00"},
        {3.14159f, 4, "3.1415"},
        {2.0f, 2, "2.00"},
        {100.0f, 2, "100.00"},
        {5.0f, 0, "5"},
        {0.0f, 0, "0"},
        {0.5f, 2, "0.50"},
        {-2.5f, 2, "-2.50"},
        {-0.5f, 1, "-0.5"},
        {-0.001f, 2, "-0.00"},
        {-0.0f, 0, "0"},  // negative zero has no sign
        {-0.0f, 2, "0.00"},
        {846.0f, 0, "846"},
        {2147483520.0f, 9, "2147483520.000000000"},  // largest float below 2^31
        {-2147483520.0f, 9, "-2147483520.000000000"},
        // The largest fraction a float can hold still gives exactly as many
        // digits as asked for.
        {0.99999994f, 1, "0.9"},
        {0.99999994f, 7, "0.9999999"},
        {0.99999994f, 8, "0.99999992"},
        {0.99999994f, 9, "0.999999936"},
    };
    for (const FtoaCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " with " << c.decimals << " decimals");
        EXPECT_EQ(ftoa_text(c.value, c.decimals), c.expected);
    }
}

// Outside the domain the text is still a JSON number within the bound.
TEST(Ftoa, OutOfDomainStillWritesABoundedNumber)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // NaN prints as an unsigned zero, and magnitudes from 2^31 up stop at 2147483647 with a zero
    // fraction. The limit is symmetric: -2^31 would fit an int but still gives -2147483647. The
    // longest text, "-2147483647.000000000", has 21 characters and with its terminator fills the
    // bound of 22 exactly.
    const FtoaCase cases[] = {
        {nan, 0, "0"},
        {nan, 2, "0.00"},
        {-nan, 2, "0.00"},
        {infinity, 2, "2147483647.00"},
        {-infinity, 0, "-2147483647"},
        {2147483648.0f, 0, "2147483647"},  // 2^31, one past the int range
        {-2147483648.0f, 1, "-2147483647.0"},
        {-3e9f, 1, "-2147483647.0"},
        {std::numeric_limits<float>::max(), 9, "2147483647.000000000"},
        {-std::numeric_limits<float>::max(), 9, "-2147483647.000000000"},
        // Decimals below 0 act as 0; above 9 they are clamped to 9.
        {2.5f, -1, "2"},
        {-2.5f, std::numeric_limits<int>::min(), "-2"},
        {2.5f, 10, "2.500000000"},
        {-2147483520.0f, 100, "-2147483520.000000000"},
        {0.99999994f, std::numeric_limits<int>::max(), "0.999999936"},
    };
    for (const FtoaCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " with " << c.decimals << " decimals");
        const std::string text = ftoa_text(c.value, c.decimals);
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(is_json_number(text)) << text;
    }
}

// Over many values of the domain: a JSON number, the integer part of the
// magnitude, and exactly `decimals` fraction digits.
TEST(Ftoa, SampledValuesKeepTheirShape)
{
    // The fixed seed makes a failing round repeatable with the same standard library; the
    // distributions may give other values with another one.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> exponent(-30, 29);  // magnitudes below 2^31
    std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
    for (int round = 0; round < 20000; ++round) {
        const float value = std::ldexp(mantissa(random), exponent(random));
        // Cycles through 0 to 9 decimals, 2000 rounds each.
        const int decimals = round % 10;
        SCOPED_TRACE(::testing::Message() << value << " with " << decimals << " decimals");
        const std::string text = ftoa_text(value, decimals);
        // Fatal, because the checks below index the text and cut it up on the assumption that it
        // has this shape.
        ASSERT_TRUE(is_json_number(text)) << text;

        // Negative zero compares equal to zero, so it counts as not negative, matching the missing
        // sign in its text.
        const bool negative = value < 0;
        EXPECT_EQ(text[0] == '-', negative);
        const size_t point = text.find('.');
        // Without a point, find returns npos, and npos minus 1 is still longer than the text, so
        // substr takes everything: "-12" gives "12".
        const std::string integer_digits = text.substr(negative ? 1 : 0, point - (negative ? 1 : 0));
        EXPECT_EQ(integer_digits, std::to_string(static_cast<long long>(std::trunc(std::fabs(value)))));
        if (decimals == 0) {
            EXPECT_EQ(point, std::string::npos);
        } else {
            ASSERT_NE(point, std::string::npos);
            // In "3.14" the point is at index 1 and the size is 4, which leaves 4 - 1 - 1 = 2
            // fraction digits.
            EXPECT_EQ(text.size() - point - 1, static_cast<size_t>(decimals));
        }
    }
}

TEST(Trim, ReturnsNewTextWithoutTheRuns)
{
    struct Case {
        const char* name;
        char* (*operation)(const char*, char);
        const char* input;
        char character;
        const char* expected;
    };
    // trim takes no character, so this adapter ignores it. Having no captures, the lambda converts
    // to the plain function pointer the table holds.
    auto trim_spaces = [](const char* text, char) { return trim(text); };
    const Case cases[] = {
        {"ltrim", ltrim, "xxabcxx", 'x', "abcxx"},
        {"ltrim", ltrim, "abcxx", 'x', "abcxx"},  // no leading run: a copy
        {"ltrim", ltrim, "xxxx", 'x', ""},
        {"ltrim", ltrim, "", 'x', ""},
        {"ltrim", ltrim, "abc", '\0', "abc"},  // NUL never forms a run
        {"ltrim", ltrim, "", '\0', ""},
        {"rtrim", rtrim, "xxabcxx", 'x', "xxabc"},
        {"rtrim", rtrim, "xxabc", 'x', "xxabc"},
        {"rtrim", rtrim, "xxxx", 'x', ""},
        {"rtrim", rtrim, "", 'x', ""},
        {"rtrim", rtrim, "abc", '\0', "abc"},
        {"mtrim", mtrim, "xxabcxx", 'x', "abc"},
        {"mtrim", mtrim, "xaxbx", 'x', "axb"},  // inner characters stay
        {"mtrim", mtrim, "xxxx", 'x', ""},
        {"mtrim", mtrim, "abc", 'x', "abc"},
        {"trim", trim_spaces, " abc ", ' ', "abc"},
        {"trim", trim_spaces, "  a b  ", ' ', "a b"},
        {"trim", trim_spaces, "     ", ' ', ""},
        {"trim", trim_spaces, "", ' ', ""},
        {"trim", trim_spaces, "\tabc\t ", ' ', "\tabc\t"},  // spaces only
        {"trim", trim_spaces, " \n", ' ', "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " \"" << c.input << "\" of '" << c.character << "'");
        // Copied before the call, so the last check can tell whether the operation altered its
        // input.
        const std::string before(c.input);
        char* result = c.operation(c.input, c.character);
        ASSERT_NE(result, nullptr);
        // Compares the two pointers, not the texts: even when nothing is trimmed the result must
        // not be the input itself.
        EXPECT_NE(result, c.input);  // always a new text
        EXPECT_EQ(take(result), c.expected);
        EXPECT_EQ(before, c.input);
    }
}

TEST(IsPlainText, AcceptsValidUtf8WithoutControlsQuotesOrBackslashes)
{
    struct Case {
        const char* label;
        std::string text;
        int plain;
    };
    const Case cases[] = {
        {"empty", "", 1},
        {"ascii", "alice_42 -.", 1},
        {"printable ascii edges", " ~!#$%&'()*+,/:;<=>?@[]^`{|}", 1},
        {"two-byte letter", "ana\xc3\xafs", 1},        // anaïs
        {"three-byte", "\xe2\x82\xac", 1},             // €
        {"four-byte", "\xf0\x9f\x8e\xae", 1},          // 🎮
        {"highest character", "\xf4\x8f\xbf\xbd", 1},  // U+10FFFD
        {"zero-width joiner in an emoji", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", 1},
        {"last before the non-characters", "\xef\xb7\x8f", 1},  // U+FDCF
        {"first after the non-characters", "\xef\xb7\xb0", 1},  // U+FDF0
        {"replacement character", "\xef\xbf\xbd", 1},           // U+FFFD
        {"after the C1 controls", "\xc2\xa0", 1},               // U+00A0
        {"line feed", "a\nb", 0},
        {"carriage return", "a\rb", 0},
        {"tab", "a\tb", 0},
        {"escape", "\x1b[2J", 0},
        {"delete", "a\x7f", 0},
        {"double quote", "mal\"lory", 0},
        {"backslash", "a\\nb", 0},
        {"C1 control", "a\xc2\x85", 0},  // U+0085, next line
        {"lone continuation byte", "a\x80", 0},
        {"lead byte at the end", "a\xc3", 0},
        {"cut three-byte sequence", "\xe2\x82", 0},
        {"lead byte then ascii", "\xc3z", 0},
        {"overlong slash", "\xc0\xaf", 0},
        {"overlong NUL", "\xc0\x80", 0},
        {"overlong three-byte", "\xe0\x80\xaf", 0},
        {"overlong four-byte", "\xf0\x80\x80\xaf", 0},
        {"surrogate", "\xed\xa0\x80", 0},  // U+D800
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", 0},
        {"byte 0xff", "\xff", 0},
        // What reorders or breaks the text shown around it.
        {"left-to-right mark", "a\xe2\x80\x8e", 0},  // U+200E
        {"right-to-left mark", "a\xe2\x80\x8f", 0},  // U+200F
        {"left-to-right embedding",
         "\xe2\x80\xaa"
         "a",
         0},  // U+202A
        {"right-to-left override",
         "\xe2\x80\xae"
         "evil",
         0},  // U+202E
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         0},  // U+2028
        {"paragraph separator",
         "a\xe2\x80\xa9"
         "b",
         0},  // U+2029
        {"left-to-right isolate",
         "\xe2\x81\xa6"
         "a",
         0},                                              // U+2066
        {"pop directional isolate", "a\xe2\x81\xa9", 0},  // U+2069
        {"arabic letter mark", "\xd8\x9c", 0},            // U+061C
        {"lone byte order mark", "\xef\xbb\xbf", 0},      // U+FEFF
        // Non-characters.
        {"U+FFFE", "\xef\xbf\xbe", 0},
        {"U+FFFF", "\xef\xbf\xbf", 0},
        {"U+FDD0", "\xef\xb7\x90", 0},
        {"U+FDEF", "\xef\xb7\xaf", 0},
        {"U+1FFFE", "\xf0\x9f\xbf\xbe", 0},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_plain_text(c.text.c_str()), c.plain) << c.label;
    }
    EXPECT_EQ(is_plain_text(nullptr), 0);
}

// What a peer sent, as a report line quotes it.
TEST(AppendPrintable, KeepsWhatShowsAndTurnsTheRestIntoQuestionMarks)
{
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii kept, quotes and backslashes too", "GET /a\"b\\c", "GET /a\"b\\c"},
        {"letters and emoji kept", "ana\xc3\xafs \xf0\x9f\x8e\xae", "ana\xc3\xafs \xf0\x9f\x8e\xae"},
        {"line feed and carriage return", "a\r\nb", "a??b"},
        {"escape sequence", "\x1b[2J", "?[2J"},
        {"NUL inside", std::string("a\0b", 3), "a?b"},
        {"delete", "a\x7f", "a?"},
        {"C1 CSI as UTF-8",
         "a\xc2\x9b"
         "2J",
         "a?2J"},                                    // U+009B
        {"C1 next line as UTF-8", "\xc2\x85", "?"},  // U+0085
        {"C1 CSI as a raw byte",
         "a\x9b"
         "2J",
         "a?2J"},
        {"zero-width space",
         "a\xe2\x80\x8b"
         "b",
         "a?b"},  // U+200B
        {"zero-width joiner",
         "a\xe2\x80\x8d"
         "b",
         "a?b"},                                      // U+200D
        {"right-to-left mark", "\xe2\x80\x8f", "?"},  // U+200F
        {"right-to-left override",
         "\xe2\x80\xae"
         "gpj.exe",
         "?gpj.exe"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a?b"},  // U+2028
        {"paragraph separator",
         "a\xe2\x80\xa9"
         "b",
         "a?b"},                                        // U+2029
        {"word joiner", "\xe2\x81\xa0", "?"},           // U+2060
        {"first strong isolate", "\xe2\x81\xa8", "?"},  // U+2068
        {"byte order mark",
         "\xef\xbb\xbf"
         "x",
         "?x"},  // U+FEFF
        {"soft hyphen",
         "a\xc2\xad"
         "b",
         "a?b"},                                     // U+00AD
        {"tag character", "\xf3\xa0\x80\x81", "?"},  // U+E0001
        {"non-character", "\xef\xbf\xbf", "?"},      // U+FFFF
        {"invalid bytes one each", "\xff\xfe", "??"},
        {"cut sequence at the end", "ab\xe2\x82", "ab??"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"surrogate", "\xed\xa0\x80", "???"},
    };
    for (const Case& c : cases) {
        char out[64];
        size_t used = 0;
        append_printable(out, &used, sizeof out, c.text.data(), c.text.size());
        EXPECT_EQ(std::string(out, used), c.shown) << c.label;
        EXPECT_EQ(out[used], '\0') << c.label;
    }
}

TEST(AppendPrintable, StopsBeforeTheCapacityWithoutCuttingACharacter)
{
    char out[6] = "ab";
    size_t used = 2;
    const std::string text = "c\xe2\x82\xac\xe2\x82\xac";  // c and two euro signs
    append_printable(out, &used, sizeof out, text.data(), text.size());
    // The euro sign needs 3 more bytes and the terminator: only 2 are left.
    EXPECT_EQ(std::string(out, used), "abc");
    EXPECT_EQ(out[used], '\0');
}
