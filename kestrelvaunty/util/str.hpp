#pragma once
// Small text routines: fixed-width integers, reversal, fixed-decimal floats,
// trims.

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

}  // namespace kestrelvaunty
