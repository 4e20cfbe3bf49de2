#include "kestrelvaunty/util/str.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace kestrelvaunty {

namespace {

// Counts of decimals that ftoa writes; see the clamping note in ftoa.
constexpr int kMaxDecimals = 9;

// 10^d for every count of decimals, exact in double precision.
constexpr double kPowersOfTen[kMaxDecimals + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
};

// 2^31: every float magnitude below it truncates to a 32-bit int; converting
// anything at or above it (or NaN) to int is undefined behaviour.
constexpr float kIntegerPartLimit = 2147483648.0f;

// One strict UTF-8 sequence: no overlong form, no surrogate, nothing above
// U+10FFFF. `length` 0 when the bytes at p (at most `available` of them) do
// not begin one.
struct Decoded {
    uint32_t code;
    int length;
};

Decoded decode_utf8(const unsigned char* p, size_t available)
{
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The length of the sequence and the smallest code point it may hold,
    // so that overlong forms are refused.
    int more;
    uint32_t code;
    uint32_t smallest;
    if ((lead & 0xe0) == 0xc0) {
        more = 1;
        code = lead & 0x1fu;
        smallest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        more = 2;
        code = lead & 0x0fu;
        smallest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        more = 3;
        code = lead & 0x07u;
        smallest = 0x10000;
    } else {
        return {0, 0};  // a continuation byte first, or 0xf8..0xff
    }
    for (int i = 1; i <= more; ++i) {
        if (static_cast<size_t>(i) >= available || (p[i] & 0xc0) != 0x80) {
            return {0, 0};
        }
        code = (code << 6) | (p[i] & 0x3fu);
    }
    if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return {0, 0};
    }
    return {code, more + 1};
}

// C0, DEL and C1 (U+0080 to U+009F, which terminals take as escapes).
bool is_control(uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

// U+FDD0 to U+FDEF and the last two code points of every plane.
bool is_noncharacter(uint32_t code)
{
    return (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe;
}

// Characters that reorder or break the text around them when it is shown
// (directional marks, embeddings, overrides and isolates, the line and
// paragraph separators) and the byte order mark.
bool reorders_display(uint32_t code)
{
    return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
}

// Every character that shows nothing by itself: the above, and the other
// format characters (soft hyphen, zero-width spaces and joiners, invisible
// operators, interlinear annotation, tags).
bool is_invisible(uint32_t code)
{
    return reorders_display(code) || code == 0xad || code == 0x180e || (code >= 0x200b && code <= 0x200d) ||
           (code >= 0x2060 && code <= 0x206f) || (code >= 0xfff9 && code <= 0xfffb) ||
           (code >= 0xe0000 && code <= 0xe007f);
}

}  // namespace

int intToStr(int value, char* buffer, int minimum)
{
    int length = 0;
    // Least significant digit first; the reversal below puts it last.
    for (; value != 0; value /= 10) {
        buffer[length++] = static_cast<char>('0' + value % 10);
    }
    while (length < minimum) {
        buffer[length++] = '0';
    }
    reverse(buffer, length);
    buffer[length] = '\0';
    return length;
}

void reverse(char* buffer, int length)
{
    for (int front = 0, back = length - 1; front < back; ++front, --back) {
        std::swap(buffer[front], buffer[back]);
    }
}

void ftoa(char* buffer, int decimals, float value)
{
    // Counts outside 0..9 are clamped: a negative count writes no fraction,
    // as 0 does, and a count above 9 writes 9 digits. The text then never
    // exceeds 22 bytes (sign, 10 digits, '.', 9 digits, NUL), which keeps the
    // encoder's 24-byte buffer safe and 10^decimals within an int.
    decimals = std::clamp(decimals, 0, kMaxDecimals);

    int length = 0;
    // -0.0f and NaN compare false here, so neither gets a sign.
    if (value < 0) {
        buffer[length++] = '-';
        value = -value;
    }

    int integer_part = 0;
    float fraction = 0.0f;
    if (value < kIntegerPartLimit) {
        integer_part = static_cast<int>(value);
        // Exact in float: the integer part is 0 or lies between half the
        // magnitude and the magnitude (Sterbenz).
        fraction = value - static_cast<float>(integer_part);
    } else if (!std::isnan(value)) {
        // Infinities and huge magnitudes clamp to the largest integer part;
        // floats this large have no fraction anyway. NaN stays 0.
        integer_part = std::numeric_limits<int32_t>::max();
    }
    length += intToStr(integer_part, buffer + length, 1);
    if (decimals == 0) {
        return;
    }

    buffer[length++] = '.';
    const double scaled = kPowersOfTen[decimals] * static_cast<double>(fraction);
    // Rounding the product to float before truncating lets a product just
    // below a whole number land on it (0.29f * 100 is 28.99999917 in double,
    // 29 in float), while a float input well below its decimal spelling still
    // truncates down (9.99f gives 98.99997711, which stays 98).
    const int digits = static_cast<int>(static_cast<float>(scaled));
    intToStr(digits, buffer + length, decimals);
}

char* ltrim(const char* text, char c)
{
    // The run must stop at the terminator, which NUL would match.
    if (c == '\0') {
        return copy_range(text, std::strlen(text));
    }
    while (*text == c) {
        ++text;
    }
    return copy_range(text, std::strlen(text));
}

char* rtrim(const char* text, char c)
{
    size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == c) {
        --length;
    }
    return copy_range(text, length);
}

char* mtrim(const char* text, char c)
{
    char* right = rtrim(text, c);
    if (right == nullptr) {
        return nullptr;
    }
    char* both = ltrim(right, c);
    std::free(right);
    return both;
}

char* trim(const char* text)
{
    return mtrim(text, ' ');
}

int is_plain_text(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        if (*p == '"' || *p == '\\') {
            return 0;
        }
        // The terminator is no continuation byte, so a cut sequence stops
        // at it.
        const Decoded d = decode_utf8(p, SIZE_MAX);
        if (d.length == 0 || is_control(d.code) || reorders_display(d.code) || is_noncharacter(d.code)) {
            return 0;
        }
        p += d.length;
    }
    return 1;
}

void append_printable(char* out, size_t* used, size_t capacity, const char* text, size_t length)
{
    if (capacity == 0) {
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    while (p < end) {
        const Decoded d = decode_utf8(p, static_cast<size_t>(end - p));
        const bool shown = d.length > 0 && !is_control(d.code) && !is_invisible(d.code) && !is_noncharacter(d.code);
        const size_t step = d.length > 0 ? static_cast<size_t>(d.length) : 1;
        const size_t written = shown ? step : 1;
        if (*used + written >= capacity) {
            break;
        }
        if (shown) {
            std::memcpy(out + *used, p, step);
        } else {
            out[*used] = '?';
        }
        *used += written;
        p += step;
    }
    out[*used] = '\0';
}

}  // namespace kestrelvaunty
