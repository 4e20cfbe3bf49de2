#include "kestrelvaunty/json/json_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestrelvaunty/util/str.hpp"

// AddressSanitizer, under GCC or Clang.
#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(KV_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrelvaunty {

namespace {

// Lengths of the two literals; only their first letter is checked.
constexpr int kTrueLength = 4;
constexpr int kFalseLength = 5;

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
        const char* key = parser->keys[i];
        if (length == 0) {
            return i;
        }
        if (key[0] != name[0]) {
            continue;
        }
        const size_t key_length = static_cast<size_t>(parser->key_lengths[i]);
        if (length <= key_length ? std::memcmp(key, name, length) == 0 : std::strncmp(key, name, length) == 0) {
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
    return copy_range(parser->values[index], static_cast<size_t>(parser->value_lengths[index]));
}

// Every parse owns one block: its size, then the five arrays, then the text
// copy. A server thread parses request bodies one after the other, and most
// are small, so the block of the last small parse cleaned on a thread is kept
// for that thread's next parse instead of going back to the allocator.
struct BlockHeader {
    size_t size;
};
constexpr size_t kept_block_limit = 1024;

// Under AddressSanitizer the kept block is poisoned while it waits, and only
// the bytes a parse asks for are unpoisoned when it is taken again: a use
// after clean_json_parser, or past the end of a smaller parse, is still
// caught, on the same path as in any other build.
#if defined(KV_ADDRESS_SANITIZER)
void poison(void* block, size_t size)
{
    ASAN_POISON_MEMORY_REGION(block, size);
}
void unpoison(void* block, size_t size)
{
    ASAN_UNPOISON_MEMORY_REGION(block, size);
}
#else
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif

// Freed with its thread; until then the thread's storage refers to it, so
// a leak checker sees it as reachable.
struct KeptBlock {
    void* block = nullptr;
    size_t size = 0;
    ~KeptBlock()
    {
        if (block != nullptr) {
            unpoison(block, size);
            std::free(block);
        }
    }
};
thread_local KeptBlock kept;

char* take_block(size_t size)
{
    if (kept.block != nullptr && kept.size >= size) {
        void* block = kept.block;
        kept.block = nullptr;
        // The header still holds the allocation's whole size.
        unpoison(block, size);
        return static_cast<char*>(block);
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(size));
    if (header != nullptr) {
        header->size = size;
    }
    return reinterpret_cast<char*>(header);
}

void give_block(char* block)
{
    const size_t size = reinterpret_cast<BlockHeader*>(block)->size;
    if (size <= kept_block_limit && kept.block == nullptr) {
        kept.block = block;
        kept.size = size;
        poison(block, size);
        return;
    }
    std::free(block);
}

}  // namespace

int json_parse(JsonParser* parser, const char* text)
{
    *parser = JsonParser{};
    const size_t length = std::strlen(text);
    // Every entry takes one ':' of the text, and a key waiting for its ':'
    // may take one slot more, so this bounds the entries without a pre-pass
    // and one block holds the five arrays and the text copy.
    size_t cap = 1;
    for (const char* c = static_cast<const char*>(std::memchr(text, ':', length)); c != nullptr;
         c = static_cast<const char*>(std::memchr(c + 1, ':', length - static_cast<size_t>(c + 1 - text)))) {
        ++cap;
    }
    const size_t arrays = cap * (2 * sizeof(char*) + 3 * sizeof(int32_t));
    char* block = take_block(sizeof(BlockHeader) + arrays + length + 1);
    if (block == nullptr) {
        return -1;
    }
    block += sizeof(BlockHeader);
    parser->keys = reinterpret_cast<char**>(block);
    parser->values = parser->keys + cap;
    parser->key_lengths = reinterpret_cast<int32_t*>(parser->values + cap);
    parser->value_lengths = parser->key_lengths + cap;
    parser->types = parser->value_lengths + cap;
    parser->text = block + arrays;
    std::memcpy(parser->text, text, length + 1);

    int index = 0;
    bool key_pending = false;
    for (char* p = parser->text; *p != '\0' && *p != '}'; ++p) {
        if (*p == '"') {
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
    if (parser->keys != nullptr) {
        give_block(reinterpret_cast<char*>(parser->keys) - sizeof(BlockHeader));
    }
}

char* key_index(const JsonParser* parser, int index)
{
    if (index < 0 || index >= parser->count) {
        return nullptr;
    }
    return copy_range(parser->keys[index], static_cast<size_t>(parser->key_lengths[index]));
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
    return get_pos(parser, name);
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

namespace {

// The slice as a terminated text in `local` when it fits, else a heap copy.
struct SliceText {
    char local[64];
    char* heap = nullptr;
    const char* text = nullptr;
    SliceText(const char* start, size_t length)
    {
        if (length < sizeof local) {
            std::memcpy(local, start, length);
            local[length] = '\0';
            text = local;
        } else {
            heap = copy_range(start, length);
            text = heap;
        }
    }
    ~SliceText() { std::free(heap); }
};

// The typed conversions, shared by the lookups by prefix and by whole name;
// `index` is -1 when the lookup found no entry of the type.
double number_at(const JsonParser* parser, int index)
{
    if (index < 0) {
        return -1.0;
    }
    const char* start = parser->values[index];
    const char* end = start + parser->value_lengths[index];
    {
        // [-]digits[.digits] with at most 15 significant digits: exact as
        // mantissa / 10^k, so it is the correctly rounded value strtod gives.
        static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const char* q = start;
        const bool negative = q < end && *q == '-';
        q += negative;
        uint64_t mantissa = 0;
        int digits = 0;
        int fraction = 0;
        while (q < end && *q >= '0' && *q <= '9' && digits < 16) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
            ++digits;
        }
        if (q < end && *q == '.' && digits > 0) {
            ++q;
            while (q < end && *q >= '0' && *q <= '9' && digits < 16) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
                ++digits;
                ++fraction;
            }
        }
        // Exponents, hexadecimal and longer digit runs are left to strtod.
        const bool done =
            q == end || (*q != 'e' && *q != 'E' && *q != 'x' && *q != 'X' && *q != '.' && !(*q >= '0' && *q <= '9'));
        if (digits > 0 && digits <= 15 && done) {
            const double value = static_cast<double>(mantissa) / powers[fraction];
            return negative ? -value : value;
        }
    }
    SliceText slice(start, static_cast<size_t>(end - start));
    return slice.text != nullptr ? std::strtod(slice.text, nullptr) : -1.0;
}

int integer_at(const JsonParser* parser, int index)
{
    if (index < 0) {
        return -1;
    }
    const char* start = parser->values[index];
    const size_t length = static_cast<size_t>(parser->value_lengths[index]);
    SliceText slice(start, length);
    if (slice.text == nullptr) {
        return -1;
    }
    // Narrowing would turn 2147483648 into -2147483648 and 4294967297 into
    // 1: a value beyond int gives the nearer bound instead.
    constexpr long highest = std::numeric_limits<int32_t>::max();
    constexpr long lowest = std::numeric_limits<int32_t>::min();
    const long leading = std::strtol(slice.text, nullptr, 10);
    // The leading integer of 1e300 is 1: in any other form than plain
    // decimals (an exponent, hexadecimal, "inf", which strtod reads) the
    // number's value decides whether it is beyond int.
    const auto plain = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; };
    if (!std::all_of(start, start + length, plain)) {
        const double value = std::strtod(slice.text, nullptr);
        if (value > static_cast<double>(highest)) {
            return static_cast<int>(highest);
        }
        if (value < static_cast<double>(lowest)) {
            return static_cast<int>(lowest);
        }
    }
    return static_cast<int>(std::clamp(leading, lowest, highest));
}

// Index of the first entry whose key is exactly `name`, or -1; a null parser
// (the parameters of a GET) has none.
int find_exact(const JsonParser* parser, const char* name)
{
    if (parser == nullptr || name == nullptr) {
        return -1;
    }
    const size_t length = std::strlen(name);
    for (int i = 0; i < parser->count; ++i) {
        if (static_cast<size_t>(parser->key_lengths[i]) == length && std::memcmp(parser->keys[i], name, length) == 0) {
            return i;
        }
    }
    return -1;
}

int find_exact_typed(const JsonParser* parser, const char* name, int type)
{
    const int index = find_exact(parser, name);
    return index >= 0 && parser->types[index] == type ? index : -1;
}

}  // namespace

double get_number(const JsonParser* parser, const char* name)
{
    return number_at(parser, find_typed(parser, name, JSON_NUMBER));
}

int get_integer(const JsonParser* parser, const char* name)
{
    return integer_at(parser, find_typed(parser, name, JSON_NUMBER));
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

int get_pos_exact(const JsonParser* parser, const char* name)
{
    return find_exact(parser, name);
}

int get_type_exact(const JsonParser* parser, const char* name)
{
    const int index = find_exact(parser, name);
    return index < 0 ? -1 : parser->types[index];
}

char* get_value_exact(const JsonParser* parser, const char* name)
{
    const int index = find_exact(parser, name);
    return index < 0 ? nullptr : copy_value(parser, index);
}

char* get_string_exact(const JsonParser* parser, const char* name)
{
    const int index = find_exact_typed(parser, name, JSON_STRING);
    return index < 0 ? nullptr : copy_value(parser, index);
}

double get_number_exact(const JsonParser* parser, const char* name)
{
    return number_at(parser, find_exact_typed(parser, name, JSON_NUMBER));
}

int get_integer_exact(const JsonParser* parser, const char* name)
{
    return integer_at(parser, find_exact_typed(parser, name, JSON_NUMBER));
}

int get_boolean_exact(const JsonParser* parser, const char* name)
{
    const int index = find_exact_typed(parser, name, JSON_BOOLEAN);
    return index >= 0 && parser->values[index][0] == 't' ? 1 : 0;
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
    int depth = 0;
    const char* p = open_brace;
    for (;;) {
        if (*p == '\0') {
            break;
        }
        if (*p == '{') {
            ++depth;
        } else if (*p == '}' && --depth == 0) {
            break;
        }
        const char* next = std::strpbrk(p + 1, "{}");
        if (next == nullptr) {
            p += std::strlen(p);
            break;
        }
        p = next;
    }
    return static_cast<int>(p - open_brace);
}

int skip_array(const char* open_bracket)
{
    if (open_bracket[0] == '\0') {
        return 0;
    }
    const char* close = std::strchr(open_bracket + 1, ']');
    return static_cast<int>(close != nullptr ? close - open_bracket : std::strlen(open_bracket));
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
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        // A number reaching the end of the text has no terminator and may
        // have been cut short, so it is refused.
        char* end = first + 1;
        while (*end != ',' && *end != '}' && *end != ' ' && *end != '\0') {
            ++end;
        }
        if (*end == '\0') {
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
