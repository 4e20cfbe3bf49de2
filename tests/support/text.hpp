#pragma once
// Test helpers for the texts the library hands out or takes in.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// The content of a malloc'd text, which is released; nullopt for null.
inline std::optional<std::string> take(char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string content(text);
    std::free(text);
    return content;
}

// A heap copy of exactly the text and its terminator, so that the address
// sanitizer catches any read past the terminator.
inline std::unique_ptr<char[]> exact_copy(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// The lines of a text, without their line ends (a last line without one
// counts too).
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// How often `needle` stands in `text`, overlapping places included.
inline int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// How many matches of the regular expression `pattern` follow one another in
// `text`.
inline int count_matches(const std::string& text, const std::string& pattern)
{
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

}  // namespace kvtest
