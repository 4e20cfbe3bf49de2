// The JSON parser on arbitrary bytes: json_parse, every lookup on every
// entry, nested objects, and the scan helpers, compared with a model of the
// scan written here from the parser's documented behaviour.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kestrelvaunty/json/json_parser.hpp"

namespace kv = kestrelvaunty;

namespace {

// What get_integer gives for a number slice: strtol's leading integer,
// saturated to int, or the bound of int that the value passes when the slice
// is not plain decimals (an exponent, hexadecimal, "inf").
int saturated_integer(const std::string& slice)
{
    const double value = std::strtod(slice.c_str(), nullptr);
    if (slice.find_first_not_of("0123456789-.") != std::string::npos) {
        if (value > 2147483647.0) {
            return std::numeric_limits<int>::max();
        }
        if (value < -2147483648.0) {
            return std::numeric_limits<int>::min();
        }
    }
    const long leading = std::strtol(slice.c_str(), nullptr, 10);
    return leading > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
           : leading < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                       : static_cast<int>(leading);
}

// Bounds the work spent on one input: nested objects are followed this deep,
// and names are taken from this many entries.
constexpr int kMaxDepth = 4;
// Entries beyond this count are still checked by position; only the lookups by name are skipped
// for them.
constexpr size_t kMaxNamedEntries = 48;

// --- The model -------------------------------------------------------------

struct Entry {
    // Offsets rather than pointers, so that an entry can be compared with the parser's own copy of
    // the text. A string's value excludes its quotes; an array or object includes its brackets or
    // braces.
    size_t key;  // offsets into the text
    size_t key_length;
    size_t value;
    size_t value_length;
    int type;
};

struct Model {
    // On failure the entries read before the error stay in the list, so they mean something only
    // while ok is true.
    bool ok = true;
    std::vector<Entry> entries;
};

// Returns the offset of the matching '}' from the opening brace, or of the NUL if there is none;
// callers look at that character to tell. Quotes are ignored, so braces within strings count too.
// In {"a":{}} the depth goes to 2 at offset 5, back to 1 at 6 and to 0 at 7, the result.
size_t model_skip_object(const char* brace)
{
    int depth = 1;
    size_t i = 1;
    for (; brace[i] != '\0'; ++i) {
        if (brace[i] == '{') {
            ++depth;
        } else if (brace[i] == '}' && --depth == 0) {
            break;
        }
    }
    return i;
}

// Stops at the first ']' whatever was opened before it: for [[1],2] the result is 3, not 6.
size_t model_skip_array(const char* bracket)
{
    size_t i = 1;
    while (bracket[i] != '\0' && bracket[i] != ']') {
        ++i;
    }
    return i;
}

int model_key_counter(const char* t)
{
    // The loop tests for the end only after it has moved on, so the first character needs its own
    // test.
    if (t[0] == '\0' || t[0] == '}') {
        return 0;
    }
    // Set at the start and after each comma, so that the first quote that follows counts as a key
    // and later quotes do not. A comma inside a string sets it as well: {"a":"x,y"} counts 2 keys,
    // though model_parse records one entry.
    bool key_expected = true;
    int count = 0;
    size_t i = 0;
    for (;;) {
        const char c = t[i];
        if (c == '"') {
            if (key_expected) {
                ++count;
                key_expected = false;
            }
            ++i;
        } else if (c == ',') {
            key_expected = true;
            // Nested values are jumped over so that their keys are not counted. The outermost '{'
            // comes while a key is expected, so it is passed as an ordinary character.
            ++i;
        } else if ((c == '{' || c == '[') && !key_expected) {
            const size_t k = c == '{' ? model_skip_object(t + i) : model_skip_array(t + i);
            // An unclosed value ends the count here; moving on by k + 1 would step past the NUL.
            if (t[i + k] == '\0') {
                return count;
            }
            i += k + 1;
        } else {
            ++i;
        }
        if (t[i] == '\0' || t[i] == '}') {
            return count;
        }
    }
}

bool is_number_end(char c)
{
    // Other characters, such as a tab, a newline or ']', do not end a number and become part of
    // its slice.
    return c == ',' || c == '}' || c == ' ';
}

// Records the value starting at t[v]; the offset of its last character, or
// -1.
long model_value(const char* t, size_t v, Entry* e)
{
    // The first character alone picks the type. The result is relative to v and is at least 0 on
    // success, so -1 cannot be mistaken for a position.
    const char c = t[v];
    if (c == '"') {
        const char* close = std::strchr(t + v + 1, '"');
        if (close == nullptr) {
            return -1;
        }
        e->value = v + 1;
        e->value_length = static_cast<size_t>(close - (t + v + 1));
        e->type = kv::JSON_STRING;
        // Points at the closing quote: "ab" has value_length 2 and its closing quote at offset 3.
        return static_cast<long>(e->value_length + 1);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        size_t k = v + 1;
        while (t[k] != '\0' && !is_number_end(t[k])) {
            ++k;
        }
        // A number needs an end character after it, so one cut off by the end of the text fails.
        if (t[k] == '\0') {
            return -1;
        }
        e->value = v;
        e->value_length = k - v;
        e->type = kv::JSON_NUMBER;
        // For 12 followed by a comma, k is v + 2 and the result is 1, the offset of the 2.
        return static_cast<long>(k - v - 1);
    }
    if (c == 't' || c == 'f') {
        const size_t length = c == 't' ? 4 : 5;
        // The letters after the first are not compared: txyz passes as a boolean of 4 characters.
        // The loop only makes sure that the text does not end within them, and stops at a NUL
        // before reading further.
        for (size_t k = 0; k < length; ++k) {
            if (t[v + k] == '\0') {
                return -1;
            }
        }
        e->value = v;
        e->value_length = length;
        e->type = kv::JSON_BOOLEAN;
        return static_cast<long>(length - 1);
    }
    if (c == '[' || c == '{') {
        const size_t k = c == '[' ? model_skip_array(t + v) : model_skip_object(t + v);
        // The skip helpers stop either at the closer or at the NUL, and the NUL means the value
        // was never closed.
        if (t[v + k] != (c == '[' ? ']' : '}')) {
            return -1;
        }
        e->value = v;
        e->value_length = k + 1;
        e->type = c == '[' ? kv::JSON_ARRAY : kv::JSON_OBJECT;
        return static_cast<long>(k);
    }
    return -1;
}

// Walks the text once and passes over anything that is not a quote, a colon or the end, including
// the outer '{' and commas. For {"a": 12} the key is at 2, the colon at 4 and the value at 6 with
// length 2; the scan resumes at 8, meets '}' and succeeds with one entry.
Model model_parse(const char* t)
{
    Model m;
    if (t[0] == '\0' || t[0] == '}') {
        return m;
    }
    // True while a key waits for its value. A second key before the colon replaces the first, and
    // an end reached in this state, as in {"a"}, is a failure.
    bool pending = false;
    Entry current{};
    size_t i = 0;
    for (;;) {
        const char c = t[i];
        if (c == '\0' || c == '}') {
            m.ok = !pending;
            return m;
        }
        if (c == '"') {
            const char* close = std::strchr(t + i + 1, '"');
            if (close == nullptr) {
                m.ok = false;
                return m;
            }
            current.key = i + 1;
            current.key_length = static_cast<size_t>(close - (t + i + 1));
            pending = true;
            i = static_cast<size_t>(close - t) + 1;
        } else if (c == ':') {
            if (!pending) {
                m.ok = false;
                return m;
            }
            size_t v = i + 1;
            // Only spaces are skipped; a tab here reaches model_value, which rejects it.
            while (t[v] == ' ') {
                ++v;
            }
            const long last = model_value(t, v, &current);
            if (last < 0) {
                m.ok = false;
                return m;
            }
            m.entries.push_back(current);
            pending = false;
            // Resumes after the whole value, so a nested object's '}' is never taken for the end
            // of the outer one.
            i = v + static_cast<size_t>(last) + 1;
        } else {
            ++i;
        }
    }
}

// The first entry whose key the name begins, compared in the text (so a
// longer name runs into whatever follows the key), or -1.
int model_find(const std::string& text, const Model& m, const std::string& name)
{
    // The first match wins, even when a later key fits exactly: with keys ab and a, the name a
    // gives 0. An empty name matches the first entry, if there is one.
    for (size_t i = 0; i < m.entries.size(); ++i) {
        if (std::strncmp(text.c_str() + m.entries[i].key, name.c_str(), name.size()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// --- Checks ----------------------------------------------------------------

// The malloc'd result as a string, released; `present` tells null apart.
std::string take(char* text, bool* present)
{
    *present = text != nullptr;
    std::string content = text != nullptr ? text : "";
    std::free(text);
    return content;
}

bool same_double(double a, double b)
{
    // Any two NaNs are equal here, since a slice such as -nan makes strtod return one. Otherwise
    // the bits must agree, which tells 0.0 from -0.0.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Declared ahead because check_name and check_parsed call each other, once per level of nesting.
void check_parsed(const kv::JsonParser* p, const std::string& text, int depth);

void check_name(const kv::JsonParser* p, const std::string& text, const Model& m, const std::string& name,
                std::set<int>* followed, int depth)
{
    const int index = model_find(text, m, name);
    const Entry* e = index >= 0 ? &m.entries[static_cast<size_t>(index)] : nullptr;
    const std::string slice = e != nullptr ? text.substr(e->value, e->value_length) : "";
    const int type = e != nullptr ? e->type : -1;
    const std::string shown = kvfuzz::printable(name);

    KVF_CHECK(kv::get_pos(p, name.c_str()) == index, "get_pos \"%s\" gave %d", shown.c_str(),
              kv::get_pos(p, name.c_str()));
    KVF_CHECK(kv::search_index(p, name.c_str()) == index, "search_index \"%s\"", shown.c_str());
    KVF_CHECK(kv::get_type(p, name.c_str()) == type, "get_type \"%s\" gave %d, expected %d", shown.c_str(),
              kv::get_type(p, name.c_str()), type);

    bool present = false;
    std::string value = take(kv::get_value(p, name.c_str()), &present);
    KVF_CHECK(present == (e != nullptr) && value == slice, "get_value \"%s\" gave \"%s\"", shown.c_str(),
              kvfuzz::printable(value).c_str());

    const double number = kv::get_number(p, name.c_str());
    const double expected_number = type == kv::JSON_NUMBER ? std::strtod(slice.c_str(), nullptr) : -1.0;
    KVF_CHECK(same_double(number, expected_number), "get_number \"%s\" gave %.17g, expected %.17g", shown.c_str(),
              number, expected_number);

    const int integer = kv::get_integer(p, name.c_str());
    const int expected_integer = type == kv::JSON_NUMBER ? saturated_integer(slice) : -1;
    KVF_CHECK(integer == expected_integer, "get_integer \"%s\" gave %d, expected %d", shown.c_str(), integer,
              expected_integer);

    const int expected_boolean = type == kv::JSON_BOOLEAN && slice[0] == 't' ? 1 : 0;
    KVF_CHECK(kv::get_boolean(p, name.c_str()) == expected_boolean, "get_boolean \"%s\"", shown.c_str());

    std::string array = take(kv::get_array(p, name.c_str()), &present);
    KVF_CHECK(present == (type == kv::JSON_ARRAY) && array == (present ? slice : ""), "get_array \"%s\"",
              shown.c_str());

    kv::JsonParser* object = kv::get_object(p, name.c_str());
    const bool expected_object = type == kv::JSON_OBJECT && model_parse(slice.c_str()).ok;
    KVF_CHECK((object != nullptr) == expected_object, "get_object \"%s\" gave %s for \"%s\"", shown.c_str(),
              object != nullptr ? "an object" : "null", kvfuzz::printable(slice).c_str());
    if (object != nullptr) {
        // Each nested object is checked in full once per level; further
        // names that reach it only check that it parses.
        if (depth < kMaxDepth && followed->insert(index).second) {
            check_parsed(object, slice, depth + 1);
        }
        kv::clean_json_parser(object);
        std::free(object);
    }
}

// `p` holds a successful parse of `text`.
void check_parsed(const kv::JsonParser* p, const std::string& text, int depth)
{
    const Model m = model_parse(text.c_str());
    KVF_CHECK(m.ok, "json_parse succeeded where the model fails, on \"%s\"", kvfuzz::printable(text).c_str());
    KVF_CHECK(p->text != nullptr && text == p->text, "the parser's copy differs from the text");
    KVF_CHECK(p->count == static_cast<int32_t>(m.entries.size()), "count %d, expected %zu, on \"%s\"", p->count,
              m.entries.size(), kvfuzz::printable(text).c_str());

    for (size_t i = 0; i < m.entries.size(); ++i) {
        const Entry& e = m.entries[i];
        // Keys and values are pointers into the parser's copy with separate lengths, not strings
        // of their own, so both the position and the length must match.
        KVF_CHECK(p->keys[i] == p->text + e.key && p->key_lengths[i] == static_cast<int32_t>(e.key_length),
                  "entry %zu: key at %td (length %d), expected %zu (length %zu), on \"%s\"", i, p->keys[i] - p->text,
                  p->key_lengths[i], e.key, e.key_length, kvfuzz::printable(text).c_str());
        KVF_CHECK(p->values[i] == p->text + e.value && p->value_lengths[i] == static_cast<int32_t>(e.value_length) &&
                      p->types[i] == e.type,
                  "entry %zu: value at %td (length %d, type %d), expected %zu (length %zu, type %d), on \"%s\"", i,
                  p->values[i] - p->text, p->value_lengths[i], p->types[i], e.value, e.value_length, e.type,
                  kvfuzz::printable(text).c_str());
    }

    // Lookups by position, in range and out of it.
    bool present = false;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        const Entry& e = m.entries[i];
        const int index = static_cast<int>(i);
        std::string key = take(kv::key_index(p, index), &present);
        KVF_CHECK(present && key == text.substr(e.key, e.key_length), "key_index %d", index);
        std::string value = take(kv::get_index(p, index), &present);
        KVF_CHECK(present && value == text.substr(e.value, e.value_length), "get_index %d", index);
    }
    const int count = p->count;
    // Count is the first position past the end; with no entries, 0 is out of range too.
    for (const int index : {-1, count, count + 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        char* key = kv::key_index(p, index);
        char* value = kv::get_index(p, index);
        KVF_CHECK(key == nullptr && value == nullptr, "lookup by position %d out of range gave a text", index);
    }

    // Lookups by name: every key, names that run past a key, a prefix, and
    // a few fixed names.
    std::vector<std::string> names = {"", "a", "age", "nb", "test", "obj", "tab", "\"", "}", " "};
    for (size_t i = 0; i < m.entries.size() && i < kMaxNamedEntries; ++i) {
        // The added quote matches the key's own closing quote, so it can reach a key hidden by a
        // longer one: with keys ab and a, the name a finds 0 and a" finds 1. Half of a
        // one-character key is the empty name.
        const std::string key = text.substr(m.entries[i].key, m.entries[i].key_length);
        names.push_back(key);
        names.push_back(key + "\"");
        names.push_back(key + "x");
        names.push_back(key.substr(0, key.size() / 2));
    }
    // Shared by all the names of this object, so that several names reaching one nested object do
    // not multiply the work at each level.
    std::set<int> followed;
    for (const std::string& name : names) {
        check_name(p, text, m, name, &followed, depth);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A private, NUL-terminated copy, so that reads past the text's end are
    // caught; the text ends at its first NUL byte.
    auto* copy = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(copy, data, size);
    copy[size] = '\0';
    const std::string text = copy;

    KVF_CHECK(kv::key_counter(copy) == model_key_counter(copy), "key_counter gave %d, expected %d, on \"%s\"",
              kv::key_counter(copy), model_key_counter(copy), kvfuzz::printable(text).c_str());
    // Starts from each bracket and brace, including those inside strings and those never closed,
    // where the helpers must stop at the NUL.
    for (size_t i = 0; i < text.size(); ++i) {
        if (copy[i] == '{') {
            KVF_CHECK(kv::skip_object(copy + i) == static_cast<int>(model_skip_object(copy + i)),
                      "skip_object at %zu gave %d, expected %zu", i, kv::skip_object(copy + i),
                      model_skip_object(copy + i));
        } else if (copy[i] == '[') {
            KVF_CHECK(kv::skip_array(copy + i) == static_cast<int>(model_skip_array(copy + i)),
                      "skip_array at %zu gave %d, expected %zu", i, kv::skip_array(copy + i),
                      model_skip_array(copy + i));
        }
    }

    kv::JsonParser parser;
    std::memset(&parser, 0xa5, sizeof parser);  // json_parse must not rely on a blank record
    const int result = kv::json_parse(&parser, copy);
    KVF_CHECK(result == 0 || result == -1, "json_parse returned %d", result);
    // Compared before the copy is used again, as the model below reads the same buffer.
    KVF_CHECK(text == copy, "json_parse changed its input");
    const Model m = model_parse(copy);
    KVF_CHECK((result == 0) == m.ok, "json_parse returned %d where the model %s, on \"%s\"", result,
              m.ok ? "succeeds" : "fails", kvfuzz::printable(text).c_str());
    // Only a successful parse is cleaned, so a failed one must leave nothing behind to release.
    if (result == 0) {
        check_parsed(&parser, text, 0);
        kv::clean_json_parser(&parser);
    }
    std::free(copy);
    return 0;
}
