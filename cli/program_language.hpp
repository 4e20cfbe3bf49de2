#pragma once
// The language of the project's programs (kestrelvaunty-cli, grid_bot):
// each keeps its texts in one table per language and picks one with
// french_locale(); format() fills a text of the table with its arguments.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvprogram {

// The first of LC_ALL, LC_MESSAGES and LANG that is set decides, as for any
// program's messages: French for "fr" and "fr_..." ("fr_FR.UTF-8"), English
// for anything else or nothing.
inline bool french_locale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return std::strncmp(value, "fr", 2) == 0 && (value[2] == '\0' || value[2] == '_' || value[2] == '.');
        }
    }
    return false;
}

// A printf pattern of a table with its arguments.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, args...);
    return out;
}

}  // namespace kvprogram
