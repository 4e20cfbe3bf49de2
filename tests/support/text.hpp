#pragma once
// Test helpers for the texts the library hands out or takes in.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace kvtest
