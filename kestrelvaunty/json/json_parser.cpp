#include "kestrelvaunty/json/json_parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrelvaunty {

namespace {

// Lengths of the two literals; only their first letter is checked.
constexpr int kTrueLength = 4;
constexpr int kFalseLength = 5;

// A malloc'd, NUL-terminated copy of `length` bytes from `start`; null when
// memory runs out.
char* copy_slice(const char* start, size_t length)
{
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, start, length);
        copy[length] = '\0';
    }
    return copy;
}

// Resizes one entry array; on failure the array is left as it was, still
// owned by the parser.
template <typename T>
bool resize_array(T** array, int capacity)
{
    void* resized = std::realloc(*array, sizeof(T) * static_cast<size_t>(capacity));
    if (resized == nullptr) {
        return false;
    }
    *array = static_cast<T*>(resized);
    return true;
}

bool resize_entries(JsonParser* parser, int capacity)
{
    return resize_array(&parser->keys, capacity) && resize_array(&parser->key_lengths, capacity)
        && resize_array(&parser->values, capacity) && resize_array(&parser->value_lengths, capacity)
        && resize_array(&parser->types, capacity);
}

// Makes room for entry `index`. The pre-pass does not follow quoting, so it
// can under-count (a '}' inside a string stops it, members without commas
// count once); the arrays then grow geometrically, also from no capacity.
bool reserve_entry(JsonParser* parser, int index, int* capacity)
{
    if (index < *capacity) {
        return true;
    }
    if (*capacity > std::numeric_limits<int32_t>::max() / 2) {
        return false;  // `count` is 32-bit
    }
    const int grown = std::max(8, *capacity * 2);
    if (!resize_entries(parser, grown)) {
        return false;
    }
    *capacity = grown;
    return true;
}

void record_value(JsonParser* parser, int index, char* value, size_t length, int type)
{
    parser->values[index] = value;
    parser->value_lengths[index] = static_cast<int32_t>(length);
    parser->types[index] = type;
}

// Index of the first entry whose key begins with `name`, or -1. strncmp stops
// at the text's terminator, so a long name never reads past the copy.
int find_entry(const JsonParser* parser, const char* name)
{
    const size_t length = std::strlen(name);
    for (int i = 0; i < parser->count; ++i) {
        if (std::strncmp(parser->keys[i], name, length) == 0) {
            return i;
        }
    }
    return -1;
}

// The first entry matching `name` when it has the wanted type, else -1.
int find_typed(const JsonParser* parser, const char* name, int type)
{
    const int index = find_entry(parser, name);
    return index >= 0 && parser->types[index] == type ? index : -1;
}

char* copy_value(const JsonParser* parser, int index)
{
    return copy_slice(parser->values[index], static_cast<size_t>(parser->value_lengths[index]));
}

}  // namespace

int json_parse(JsonParser* parser, const char* text)
{
    *parser = JsonParser{};
    int capacity = key_counter(text);
    parser->text = copy_slice(text, std::strlen(text));
    if (parser->text == nullptr || (capacity > 0 && !resize_entries(parser, capacity))) {
        return parse_error(parser);
    }

    int index = 0;
    bool key_pending = false;
    for (char* p = parser->text; *p != '\0' && *p != '}'; ++p) {
        if (*p == '"') {
            if (!reserve_entry(parser, index, &capacity)) {
                return parse_error(parser);
            }
            const int end = parse_key(parser, index, p);
            if (end < 0) {
                return parse_error(parser);
            }
            key_pending = true;
            p += end;
        } else if (*p == ':') {
            if (!key_pending) {
                return parse_error(parser);
            }
            do {
                ++p;
            } while (*p == ' ');
            const int end = parse_val(parser, index, p);
            if (end < 0) {
                return parse_error(parser);
            }
            ++index;
            key_pending = false;
            p += end;
        }
        // Anything else between members ('{', commas, white space, stray
        // characters) is skipped.
    }
    if (key_pending) {
        return parse_error(parser);
    }
    parser->count = index;
    return 0;
}

void clean_json_parser(JsonParser* parser)
{
    std::free(parser->keys);
    std::free(parser->key_lengths);
    std::free(parser->values);
    std::free(parser->value_lengths);
    std::free(parser->types);
    std::free(parser->text);
}

char* key_index(const JsonParser* parser, int index)
{
    if (index < 0 || index >= parser->count) {
        return nullptr;
    }
    return copy_slice(parser->keys[index], static_cast<size_t>(parser->key_lengths[index]));
}

char* get_index(const JsonParser* parser, int index)
{
    if (index < 0 || index >= parser->count) {
        return nullptr;
    }
    return copy_value(parser, index);
}

int get_pos(const JsonParser* parser, const char* name)
{
    return find_entry(parser, name);
}

int search_index(const JsonParser* parser, const char* name)
{
    return find_entry(parser, name);
}

int get_type(const JsonParser* parser, const char* name)
{
    const int index = find_entry(parser, name);
    return index < 0 ? -1 : parser->types[index];
}

char* get_value(const JsonParser* parser, const char* name)
{
    const int index = find_entry(parser, name);
    return index < 0 ? nullptr : copy_value(parser, index);
}

double get_number(const JsonParser* parser, const char* name)
{
    const int index = find_typed(parser, name, JSON_NUMBER);
    char* slice = index < 0 ? nullptr : copy_value(parser, index);
    if (slice == nullptr) {
        return -1.0;
    }
    const double number = std::strtod(slice, nullptr);
    std::free(slice);
    return number;
}

int get_integer(const JsonParser* parser, const char* name)
{
    const int index = find_typed(parser, name, JSON_NUMBER);
    char* slice = index < 0 ? nullptr : copy_value(parser, index);
    if (slice == nullptr) {
        return -1;
    }
    // Out-of-range values wrap to 32 bits rather than being rejected.
    const auto number = static_cast<int32_t>(std::strtol(slice, nullptr, 10));
    std::free(slice);
    return number;
}

int get_boolean(const JsonParser* parser, const char* name)
{
    const int index = find_typed(parser, name, JSON_BOOLEAN);
    return index >= 0 && parser->values[index][0] == 't' ? 1 : 0;
}

char* get_array(const JsonParser* parser, const char* name)
{
    const int index = find_typed(parser, name, JSON_ARRAY);
    return index < 0 ? nullptr : copy_value(parser, index);
}

JsonParser* get_object(const JsonParser* parser, const char* name)
{
    const int index = find_typed(parser, name, JSON_OBJECT);
    if (index < 0) {
        return nullptr;
    }
    // The slice is not terminated inside the text, hence the copy.
    char* slice = copy_value(parser, index);
    auto* object = static_cast<JsonParser*>(std::malloc(sizeof(JsonParser)));
    const bool parsed = slice != nullptr && object != nullptr && json_parse(object, slice) == 0;
    std::free(slice);
    if (!parsed) {
        std::free(object);
        return nullptr;
    }
    return object;
}

int key_counter(const char* text)
{
    int count = 0;
    bool key_expected = true;
    const char* p = text;
    while (*p != '\0' && *p != '}') {
        switch (*p) {
        case '"':
            if (key_expected) {
                ++count;
                key_expected = false;
            }
            ++p;
            break;
        case ',':
            key_expected = true;
            ++p;
            break;
        case '{':
        case '[':
            // Where a key is expected the bracket opens the object itself (or
            // is stray); after a key it opens a value, which is skipped whole.
            if (!key_expected) {
                p += *p == '{' ? skip_object(p) : skip_array(p);
            }
            if (*p != '\0') {
                ++p;
            }
            break;
        default:
            ++p;
            break;
        }
    }
    return count;
}

int skip_object(const char* open_brace)
{
    // The opening brace itself brings the depth to 1; counting it here rather
    // than stepping over it keeps the walk safe even when handed the
    // terminator.
    int depth = 0;
    int offset = 0;
    for (; open_brace[offset] != '\0'; ++offset) {
        if (open_brace[offset] == '{') {
            ++depth;
        } else if (open_brace[offset] == '}' && --depth == 0) {
            break;
        }
    }
    return offset;
}

int skip_array(const char* open_bracket)
{
    if (open_bracket[0] == '\0') {
        return 0;
    }
    int offset = 1;
    while (open_bracket[offset] != '\0' && open_bracket[offset] != ']') {
        ++offset;
    }
    return offset;
}

int parse_key(JsonParser* parser, int index, char* quote)
{
    char* close = std::strchr(quote + 1, '"');
    if (close == nullptr) {
        return -1;
    }
    parser->keys[index] = quote + 1;
    parser->key_lengths[index] = static_cast<int32_t>(close - quote - 1);
    return static_cast<int>(close - quote);
}

int parse_val(JsonParser* parser, int index, char* first)
{
    switch (*first) {
    case '"': {
        char* close = std::strchr(first + 1, '"');
        if (close == nullptr) {
            return -1;
        }
        record_value(parser, index, first + 1, static_cast<size_t>(close - first - 1), JSON_STRING);
        return static_cast<int>(close - first);
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        // A number reaching the end of the text has no terminator and may
        // have been cut short, so it is refused.
        char* end = std::strpbrk(first, ",} ");
        if (end == nullptr) {
            return -1;
        }
        record_value(parser, index, first, static_cast<size_t>(end - first), JSON_NUMBER);
        return static_cast<int>(end - first - 1);
    }
    case 't':
    case 'f': {
        const size_t length = *first == 't' ? kTrueLength : kFalseLength;
        // strnlen stops at the terminator, so a cut-off literal is never read past.
        if (strnlen(first, length) < length) {
            return -1;
        }
        record_value(parser, index, first, length, JSON_BOOLEAN);
        return static_cast<int>(length - 1);
    }
    case '[': {
        const int close = skip_array(first);
        if (first[close] != ']') {
            return -1;
        }
        record_value(parser, index, first, static_cast<size_t>(close + 1), JSON_ARRAY);
        return close;
    }
    case '{': {
        const int close = skip_object(first);
        if (first[close] != '}') {
            return -1;
        }
        record_value(parser, index, first, static_cast<size_t>(close + 1), JSON_OBJECT);
        return close;
    }
    default:
        return -1;
    }
}

int parse_error(JsonParser* parser)
{
    clean_json_parser(parser);
    // The record holds nothing afterwards, so a stray clean is harmless.
    *parser = JsonParser{};
    return -1;
}

}  // namespace kestrelvaunty
