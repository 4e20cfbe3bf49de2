#pragma once
// Small text routines: fixed-width integers, reversal, fixed-decimal floats,
// trims, and a check for text that players send.

namespace kestrelvaunty {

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

// 1 when `text` can travel inside a JSON string of this library as it is:
// valid UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF), no
// control character (U+0000 to U+001F, U+007F to U+009F), no double quote
// and no backslash, which neither the encoder nor the parser escapes. The
// empty text is plain; a null text is not. 0 otherwise. For checking what
// players send before echoing it to others.
int is_plain_text(const char* text);

}  // namespace kestrelvaunty
