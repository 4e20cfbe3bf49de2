#pragma once
// Test helpers for parses of the JSON dialect.

#include <ostream>
#include <string>
#include <vector>

#include "kestrelvaunty/json/json_parser.hpp"
#include "support/text.hpp"

namespace kvtest {

// A parse whose record is cleaned when the test ends. The input is released
// right after json_parse, which must not refer to it afterwards.
struct Parsed {
    kestrelvaunty::JsonParser parser{};
    int result;
    explicit Parsed(const std::string& text) : result(kestrelvaunty::json_parse(&parser, exact_copy(text).get())) {}
    ~Parsed()
    {
        if (result == 0) {
            kestrelvaunty::clean_json_parser(&parser);
        }
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// One entry of a parse as the lookups by position give it.
struct Entry {
    std::string key;
    int type;
    std::string value;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << "{" << entry.key << ", type " << entry.type << ", " << entry.value << "}";
}

// Every entry of a parse through the lookups by position ("<null>" for a
// lookup that gives nothing).
inline std::vector<Entry> entries_of(const kestrelvaunty::JsonParser& parser)
{
    std::vector<Entry> entries;
    for (int i = 0; i < parser.count; ++i) {
        entries.push_back({take(kestrelvaunty::key_index(&parser, i)).value_or("<null>"), parser.types[i],
                           take(kestrelvaunty::get_index(&parser, i)).value_or("<null>")});
    }
    return entries;
}

}  // namespace kvtest
