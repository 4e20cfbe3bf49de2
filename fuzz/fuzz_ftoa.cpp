// ftoa on arbitrary values and counts of decimals: it stays inside the buffer
// its header asks for, always writes a valid JSON number, and writes exactly
// the documented digits for values inside its domain.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kv = kestrelvaunty;

namespace {

// Values the fuzzer would rarely build from raw bytes.
const float kSpecial[] = {
    0.0f,
    -0.0f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(),
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    2147483648.0f,  // 2^31, the first magnitude outside the domain
    2147483520.0f,  // the largest float below 2^31
    -2147483520.0f,
    -2147483648.0f,
    std::nextafter(1.0f, 0.0f),
    0.29f,
    9.99f,
    25.698f,
    -0.001f,
};

// The bytes the header promises are enough: 13 + decimals, and 24 always.
size_t buffer_bound(int decimals)
{
    const long long wanted = 13LL + std::max(decimals, 0);
    return static_cast<size_t>(std::min(wanted, 24LL));
}

// -?(0|[1-9][0-9]*) then, when `fraction` is 1, "." and at least one digit;
// when 0, nothing; when -1, either.
bool is_json_number(const char* text, int fraction)
{
    const char* p = text;
    if (*p == '-') {
        ++p;
    }
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    } else {
        return false;
    }
    if (*p == '\0') {
        return fraction <= 0;
    }
    if (fraction == 0 || *p != '.') {
        return false;
    }
    ++p;
    if (!(*p >= '0' && *p <= '9')) {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return *p == '\0';
}

// The documented text for a value of magnitude below 2^31 and 0 to 9
// decimals.
std::string expected_text(float value, int decimals)
{
    std::string text;
    if (value < 0) {
        text += '-';
        value = -value;
    }
    const int integer_part = static_cast<int>(value);
    text += std::to_string(integer_part);
    if (decimals == 0) {
        return text;
    }
    const float fraction = value - static_cast<float>(integer_part);
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scaled = powers[decimals] * static_cast<double>(fraction);
    const int digits = static_cast<int>(static_cast<float>(scaled));
    char fraction_text[16];
    std::snprintf(fraction_text, sizeof fraction_text, "%0*d", decimals, digits);
    return text + "." + fraction_text;
}

void check(float value, int decimals)
{
    const size_t bound = buffer_bound(decimals);
    // Exactly the bound, from malloc, so that ASan sees a write past it.
    auto* buffer = static_cast<char*>(std::malloc(bound));
    std::memset(buffer, '#', bound);
    kv::ftoa(buffer, decimals, value);

    char shown[48];
    std::snprintf(shown, sizeof shown, "%.9g (bits %08x)", static_cast<double>(value), [&] {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }());
    const size_t length = strnlen(buffer, bound);
    KVF_CHECK(length < bound, "ftoa(%s, %d decimals) left no terminator within %zu bytes", shown, decimals, bound);
    const int fraction = decimals > 0 ? 1 : decimals == 0 ? 0 : -1;
    KVF_CHECK(is_json_number(buffer, fraction), "ftoa(%s, %d decimals) wrote \"%s\", not a valid number", shown,
              decimals, kvfuzz::printable(buffer, length).c_str());

    if (std::fabs(value) < 2147483648.0f && decimals >= 0 && decimals <= 9) {
        const std::string expected = expected_text(value, decimals);
        KVF_CHECK(expected == buffer, "ftoa(%s, %d decimals) wrote \"%s\", expected \"%s\"", shown, decimals,
                  kvfuzz::printable(buffer, length).c_str(), expected.c_str());
    }
    std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        // Mostly counts around the domain 0..9, sometimes any int.
        const int decimals = input.ConsumeBool() ? input.ConsumeIntegralInRange(-3, 14) : input.ConsumeIntegral<int>();
        float value;
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            const auto bits = input.ConsumeIntegral<uint32_t>();
            std::memcpy(&value, &bits, sizeof value);
            break;
        }
        case 1: {
            // A double narrowed as the encoder narrows it: out of float's
            // range becomes an infinity.
            const auto bits = input.ConsumeIntegral<uint64_t>();
            double wide;
            std::memcpy(&wide, &bits, sizeof wide);
            if (std::isnan(wide)) {
                value = std::numeric_limits<float>::quiet_NaN();
            } else if (std::fabs(wide) > std::numeric_limits<float>::max()) {
                value = wide < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
            } else {
                value = static_cast<float>(wide);
            }
            break;
        }
        case 2:
            value = kSpecial[input.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
            break;
        default:
            // Short decimal spellings, where truncation and the rounding to
            // single precision of the scaled fraction matter most.
            value = static_cast<float>(input.ConsumeIntegralInRange(-100000000, 100000000)) /
                    static_cast<float>(std::pow(10.0, input.ConsumeIntegralInRange(0, 8)));
            break;
        }
        check(value, decimals);
    }
    return 0;
}
