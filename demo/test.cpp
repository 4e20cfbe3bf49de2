#include "demo/test.hpp"

#include <cstdio>
#include <cstdlib>

#include "kestrelvaunty/util/file.hpp"

namespace kestrelvaunty::demo {

int files()
{
    int count = 0;
    char** names = file_list("map", &count);
    if (count < 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        std::printf("Name : %s\n", names[i]);
        // A failure report of the read goes to standard error: flushing first
        // keeps it after its file's name when both streams reach one place.
        std::fflush(stdout);
        // A file name has at most 255 bytes: the path always fits.
        char path[500];
        std::snprintf(path, sizeof path, "map/%s", names[i]);
        if (char* content = file_get_content(path)) {
            std::printf("Content :\n%s\n", content);
            std::free(content);
        }
        std::free(names[i]);
    }
    std::free(names);
    return 1;
}

}  // namespace kestrelvaunty::demo
