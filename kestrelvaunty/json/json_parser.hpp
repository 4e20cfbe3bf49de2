#pragma once
// A flat, lenient JSON object parser: one record indexes the top-level members
// of one object; values stay raw text slices until a lookup converts them.

#include <cstdint>

namespace kestrelvaunty {

// Value type codes.
enum : int {
    JSON_STRING = 1,
    JSON_NUMBER = 2,
    JSON_BOOLEAN = 3,
    JSON_ARRAY = 4,
    JSON_OBJECT = 5,
};

// One parsed object. The record belongs to whoever declares it; json_parse
// fills it and clean_json_parser releases what it owns. Key and value slices
// point into `text` and are not NUL-terminated there.
struct JsonParser {
    char* text;              // private copy of the parsed text
    int32_t count;           // number of entries
    char** keys;             // first character of each key (after its quote)
    char** values;           // first character of each value slice
    int32_t* key_lengths;    // key lengths, quotes excluded
    int32_t* value_lengths;  // value slice lengths
    int32_t* types;          // JSON_STRING .. JSON_OBJECT
};

// Parses `text` into `parser`. 0 on success, -1 on failure, and then nothing
// it allocated remains. Does not release an earlier parse held by the record.
int json_parse(JsonParser* parser, const char* text);

// Releases the text copy and the five arrays; leaves the record's fields as
// they are.
void clean_json_parser(JsonParser* parser);

// Lookups by position: a new copy (caller frees) or null out of range.
char* key_index(const JsonParser* parser, int index);
char* get_index(const JsonParser* parser, int index);

// Lookups by name. A name matches every key that begins with it; the first
// matching entry decides, also for the typed lookups, which give their absent
// result (-1, -1.0, 0, null) when that entry has another type.
//
// get_integer and get_integer_exact give the number's leading integer as
// strtol reads it in base 10 (27.8 gives 27, 2e3 gives 2), saturated: a
// number beyond int gives INT_MAX or INT_MIN, never another number. Beyond
// means a leading integer outside int (2147483648, 4294967297,
// -2147483649), or, for a number in another form than plain decimals (with
// an exponent, in hexadecimal, "inf"), a value outside int as strtod reads it
// (1e300 gives INT_MAX, -1e300 and -inf INT_MIN).
int get_pos(const JsonParser* parser, const char* name);
int search_index(const JsonParser* parser, const char* name);  // get_pos
int get_type(const JsonParser* parser, const char* name);
char* get_value(const JsonParser* parser, const char* name);  // caller frees
double get_number(const JsonParser* parser, const char* name);
int get_integer(const JsonParser* parser, const char* name);
int get_boolean(const JsonParser* parser, const char* name);
char* get_array(const JsonParser* parser, const char* name);  // caller frees

// Lookups by whole name: the same results as the lookups above, but an entry
// matches only when its key is exactly `name` (so "name" does not find the
// key "nameless_decoy"). The first such entry decides. A null parser (the
// parameters of a GET) holds nothing. get_string_exact gives a copy of a
// string member only (caller frees), null for any other type or when absent.
int get_pos_exact(const JsonParser* parser, const char* name);
int get_type_exact(const JsonParser* parser, const char* name);
char* get_value_exact(const JsonParser* parser, const char* name);   // caller frees
char* get_string_exact(const JsonParser* parser, const char* name);  // caller frees
double get_number_exact(const JsonParser* parser, const char* name);
int get_integer_exact(const JsonParser* parser, const char* name);
int get_boolean_exact(const JsonParser* parser, const char* name);

// A new parser for a nested object member (caller calls clean_json_parser,
// then free), or null when absent, of another type, or unparsable.
JsonParser* get_object(const JsonParser* parser, const char* name);

// Counting pre-pass: an estimate of the member count (it does not follow
// quoting, so it can be off either way). json_parse does not need it: it
// sizes its arrays from the text's colons.
int key_counter(const char* text);
// Offset of the '}' balancing open_brace (or of the text's end); 1 for "{}".
int skip_object(const char* open_brace);
// Offset of the first ']' after open_bracket (or of the text's end); 1 for "[]".
int skip_array(const char* open_bracket);

// Scan steps, exposed for tests. They record into the arrays at `index`,
// which must be within the capacity that json_parse allocated.
int parse_key(JsonParser* parser, int index, char* quote);
int parse_val(JsonParser* parser, int index, char* first);
// Releases the text copy and the five arrays (as clean_json_parser); -1.
int parse_error(JsonParser* parser);

}  // namespace kestrelvaunty
