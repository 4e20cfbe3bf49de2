#pragma once
// Reading the server's JSON from the client side: an owning wrapper around
// the library's own parser, with exact-key lookups and checked conversions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvaunty/json/json_parser.hpp"

namespace kestrelvaunty::remote {

// One parsed object. Lookups match the whole key (json_parse's own lookups
// match any key that begins with the name, so "x" would find "xp"); when a
// key appears twice, the first one decides.
class JsonObject {
public:
    // The object in `text`: its first non-blank byte is '{', its last one
    // '}', and json_parse accepts it. nullopt otherwise. The dialect is the
    // server's: no escapes, so a string ends at its next double quote.
    static std::optional<JsonObject> parse(std::string_view text);

    JsonObject(JsonObject&& other) noexcept;
    JsonObject& operator=(JsonObject&& other) noexcept;
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;
    ~JsonObject();

    std::size_t size() const noexcept;
    std::vector<std::string> keys() const;
    bool contains(std::string_view key) const;
    // JSON_STRING .. JSON_OBJECT of the json_parser header.
    std::optional<int> type(std::string_view key) const;

    // The value's text as written; for a string, without its quotes.
    std::optional<std::string> raw(std::string_view key) const;
    // Typed lookups: nullopt when absent or of another type.
    std::optional<std::string> string(std::string_view key) const;
    // A number member whose text is a whole decimal number that fits.
    std::optional<long long> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<JsonObject> object(std::string_view key) const;
    // The elements of an array member, as json_array_elements gives them.
    std::optional<std::vector<std::string>> array(std::string_view key) const;

    // The underlying record, for the library's own lookups.
    const JsonParser& parser() const noexcept { return parser_; }

private:
    JsonObject() = default;
    int find(std::string_view key) const;
    std::string_view slice(int index) const;

    JsonParser parser_{};
};

// The top-level elements of an array text "[a, b, ...]", each as its text
// with blanks around it removed (strings keep their quotes); an empty vector
// for "[]". nullopt when the text is not one balanced array or holds an empty
// element.
std::optional<std::vector<std::string>> json_array_elements(std::string_view text);

// The contents of a string element "\"text\"", nullopt for anything else.
std::optional<std::string> json_string_element(std::string_view element);

}  // namespace kestrelvaunty::remote
