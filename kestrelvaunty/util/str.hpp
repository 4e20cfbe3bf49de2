#pragma once
// Small text routines: fixed-width integers, reversal, fixed-decimal floats,
// trims, a check for text that players send, and the filter of what a peer
// sent for a report line.

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kestrelvaunty {

// A malloc'd copy of `length` bytes from `start`, NUL-terminated; null when
// memory runs out. Inline: the parser copies every string it hands out with
// it.
inline char* copy_range(const char* start, size_t length)
{
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, start, length);
        copy[length] = '\0';
    }
    return copy;
}

// Writes the decimal digits of a non-negative value, padded with leading
// zeros to `minimum` digits, NUL-terminated. Returns the character count.
// A value of 0 with minimum 0 writes the empty text.
int intToStr(int value, char* buffer, int minimum);

// Reverses the first `length` bytes in place; writes no terminator.
void reverse(char* buffer, int length);

// Writes `value` with `decimals` fraction digits, truncated, not rounded.
// The buffer holds at least 13 + decimals bytes (24 always suffices); the
// text is always a valid JSON number, also outside the domain
// (|value| >= 2^31, NaN, infinities, decimals outside 0..9).
void ftoa(char* buffer, int decimals, float value);

// New texts (caller frees) without the leading, trailing or both runs of `c`;
// trim removes spaces only.
char* ltrim(const char* text, char c);
char* rtrim(const char* text, char c);
char* mtrim(const char* text, char c);
char* trim(const char* text);

// 1 when `text` can travel inside a JSON string of this library as it is
// and be shown to other players as it reads: valid UTF-8 (no overlong form,
// no surrogate, nothing above U+10FFFF), no control character (U+0000 to
// U+001F, U+007F to U+009F), no double quote and no backslash, which neither
// the encoder nor the parser escapes, no character that reorders or breaks
// the text shown around it (U+061C, U+200E, U+200F, U+2028 to U+202E, U+2066
// to U+2069), no byte order mark (U+FEFF) and no non-character (U+FDD0 to
// U+FDEF, U+FFFE and U+FFFF of every plane). Zero-width joiners stay
// allowed: emoji sequences and several scripts need them. The empty text is
// plain; a null text is not. 0 otherwise. For checking what players send
// before echoing it to others.
int is_plain_text(const char* text);

// Appends the `length` bytes of a peer's `text` to out[*used..] for a report
// line, NUL-terminated, never writing past `capacity` bytes; `*used` grows by
// what was written. Each control character (C0, DEL, C1 also as UTF-8), each
// format character that shows nothing (those is_plain_text refuses, and
// U+00AD, U+180E, U+200B to U+200D, U+2060 to U+206F, U+FFF9 to U+FFFB,
// U+E0000 to U+E007F), each non-character and each byte that does not begin
// a valid UTF-8 sequence becomes one '?', so that the line stays one line of
// text that reads as it is. A character that would not fit ends the text.
void append_printable(char* out, size_t* used, size_t capacity, const char* text, size_t length);

}  // namespace kestrelvaunty
