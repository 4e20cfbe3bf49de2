#include "kestrelvaunty/remote/json_object.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrelvaunty::remote {

namespace {

constexpr std::string_view blanks = " \t\r\n";

std::string_view trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // The last search cannot fail, since a non-blank was found above. For "  7 \n" both searches
    // give 2, so the length is 1.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<JsonObject> JsonObject::parse(std::string_view text)
{
    const std::string_view body = trim(text);
    // json_parse is lenient: it skips whatever is not a member, so "hello"
    // would parse as an empty object. Requiring the braces keeps it honest.
    if (body.size() < 2 || body.front() != '{' || body.back() != '}' || body.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(body);
    JsonObject object;
    if (json_parse(&object.parser_, copy.c_str()) != 0) {
        object.parser_ = JsonParser{};
        return std::nullopt;
    }
    return object;
}

// Leaving an empty record behind keeps two destructors from freeing the same members.
JsonObject::JsonObject(JsonObject&& other) noexcept : parser_(std::exchange(other.parser_, JsonParser{})) {}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept
{
    // Without this test, a self-move would free the members and then lose the object's content.
    if (this != &other) {
        clean_json_parser(&parser_);
        parser_ = std::exchange(other.parser_, JsonParser{});
    }
    return *this;
}

JsonObject::~JsonObject()
{
    // Every member is null in an empty or moved-from record; free(null) is a no-op.
    clean_json_parser(&parser_);
}

std::size_t JsonObject::size() const noexcept
{
    return parser_.count > 0 ? static_cast<std::size_t>(parser_.count) : 0;
}

std::vector<std::string> JsonObject::keys() const
{
    std::vector<std::string> out;
    for (int i = 0; i < parser_.count; ++i) {
        out.emplace_back(parser_.keys[i], static_cast<size_t>(parser_.key_lengths[i]));
    }
    return out;
}

// A linear scan in stored order, so the first of two equal keys wins. The result indexes all the
// parallel arrays of the record, and -1 means absent.
int JsonObject::find(std::string_view key) const
{
    for (int i = 0; i < parser_.count; ++i) {
        if (std::string_view(parser_.keys[i], static_cast<size_t>(parser_.key_lengths[i])) == key) {
            return i;
        }
    }
    return -1;
}

// The index must come from a successful find(); it is not checked here. The view points into the
// record, so accessors copy or convert it before returning.
std::string_view JsonObject::slice(int index) const
{
    return {parser_.values[index], static_cast<size_t>(parser_.value_lengths[index])};
}

bool JsonObject::contains(std::string_view key) const
{
    return find(key) >= 0;
}

std::optional<int> JsonObject::type(std::string_view key) const
{
    const int i = find(key);
    return i < 0 ? std::nullopt : std::optional<int>(parser_.types[i]);
}

// Gives the stored text whatever the member's type, so a malformed number can still be read here
// when integer() and number() refuse it.
std::optional<std::string> JsonObject::raw(std::string_view key) const
{
    const int i = find(key);
    return i < 0 ? std::nullopt : std::optional<std::string>(slice(i));
}

std::optional<std::string> JsonObject::string(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_STRING) {
        return std::nullopt;
    }
    return std::string(slice(i));
}

std::optional<long long> JsonObject::integer(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_NUMBER) {
        return std::nullopt;
    }
    // The slice runs to the byte that ended the number, blanks included.
    const std::string_view text = trim(slice(i));
    long long value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12.5" stops at the point and gives nullopt here, though
    // number() accepts it. A value beyond long long sets error and is refused too.
    if (text.empty() || error != std::errc() || last != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> JsonObject::number(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_NUMBER) {
        return std::nullopt;
    }
    // strtod needs a terminating NUL, hence a string rather than the view used in integer().
    const std::string text(trim(slice(i)));
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> JsonObject::boolean(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_BOOLEAN) {
        return std::nullopt;
    }
    // json_parse checks only the first letter; the whole word is checked here.
    const std::string_view text = slice(i);
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

std::optional<JsonObject> JsonObject::object(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_OBJECT) {
        return std::nullopt;
    }
    // The nested text is parsed anew into its own record, so the result may outlive this object.
    return parse(slice(i));
}

std::optional<std::vector<std::string>> JsonObject::array(std::string_view key) const
{
    const int i = find(key);
    if (i < 0 || parser_.types[i] != JSON_ARRAY) {
        return std::nullopt;
    }
    return json_array_elements(slice(i));
}

// Splits at the commas that lie outside strings and nested brackets, without checking the elements
// themselves. [1, {"a":2,"b":3}, "x,y"] gives three: 1, the whole object, and "x,y" with its
// quotes.
std::optional<std::vector<std::string>> json_array_elements(std::string_view text)
{
    const std::string_view body = trim(text);
    if (body.size() < 2 || body.front() != '[' || body.back() != ']') {
        return std::nullopt;
    }
    const std::string_view inner = body.substr(1, body.size() - 2);
    std::vector<std::string> out;
    // Handled apart because the loop would see one empty element in "[ ]" and refuse it.
    if (trim(inner).empty()) {
        return out;
    }
    int depth = 0;
    bool in_string = false;
    size_t start = 0;
    for (size_t i = 0; i <= inner.size(); ++i) {
        const bool at_end = i == inner.size();
        // A pretended comma one step past the end flushes the last element through the same branch
        // as the others.
        const char c = at_end ? ',' : inner[i];
        if (in_string) {
            // No escapes in this dialect: the next quote always ends the string.
            in_string = c != '"' || at_end;
            // The text ended inside a string, so its closing quote is missing.
            if (at_end) {
                return std::nullopt;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closer without an opener: "[1],[2]" passes the outer bracket test, but its inner
            // text is "1],[2", where depth falls to -1.
            if (--depth < 0) {
                return std::nullopt;
            }
        } else if (c == ',' && depth == 0) {
            const std::string_view element = trim(inner.substr(start, i - start));
            // Refuses doubled, leading and trailing commas, as in "[1,,2]" or "[1,]".
            if (element.empty()) {
                return std::nullopt;
            }
            out.emplace_back(element);
            start = i + 1;
        }
    }
    // An unclosed bracket, as in "[[1]", hides the final comma from the split, so the last element
    // was never stored.
    if (depth != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> json_string_element(std::string_view element)
{
    const std::string_view text = trim(element);
    // The size test stops a lone quote from serving as both ends. The inner search refuses
    // "a","b", which also starts and ends with a quote but holds two strings.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"' ||
        text.substr(1, text.size() - 2).find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text.substr(1, text.size() - 2));
}

}  // namespace kestrelvaunty::remote
