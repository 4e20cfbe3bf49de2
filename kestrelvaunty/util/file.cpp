#include "kestrelvaunty/util/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrelvaunty/util/report.hpp"

namespace kestrelvaunty {

namespace {

// Closes a descriptor when the function leaves, whichever path it takes.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { ::close(fd_); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd_;
};

// Reads until `size` bytes are in or the file ends (a file that shrank
// meanwhile leaves the rest of the buffer zero, and the text ends there).
// The first read is made even for a size of 0, so that a descriptor that
// cannot be read (a directory) fails. False when a read fails.
bool read_whole(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(got);
        if (got == 0 || done == size) {
            return true;
        }
    }
}

void set_count(int* count, int value)
{
    if (count != nullptr) {
        *count = value;
    }
}

bool selected(const dirent* entry, bool with_hidden)
{
    // d_type as the scan gives it: no stat per entry, so a symbolic link is
    // DT_LNK whatever it points to, and DT_UNKNOWN is never taken.
    if (entry->d_type != DT_REG) {
        return false;
    }
    return with_hidden || entry->d_name[0] != '.';
}

// The `wanted` selected names, from the last sorted entry to the first
// (descending byte order), in a new array; null when memory runs out, with
// nothing left allocated.
char** copy_names(dirent* const* entries, int total, bool with_hidden, int wanted)
{
    auto* names = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(wanted)));
    if (names == nullptr) {
        return nullptr;
    }
    int slot = 0;
    for (int i = total - 1; i >= 0; --i) {
        if (!selected(entries[i], with_hidden)) {
            continue;
        }
        names[slot] = ::strdup(entries[i]->d_name);
        if (names[slot] == nullptr) {
            while (slot > 0) {
                std::free(names[--slot]);
            }
            std::free(names);
            return nullptr;
        }
        ++slot;
    }
    return names;
}

char** list_regular_files(const char* path, int* count, bool with_hidden)
{
    if (is_dir(path) == 0) {
        KV_REPORT_MESSAGE("Le chemin n'est pas un dossier");
        set_count(count, -1);
        return nullptr;
    }

    dirent** entries = nullptr;
    // alphasort compares with strcoll; the program keeps the POSIX locale, so
    // names sort by byte value.
    const int total = ::scandir(path, &entries, nullptr, alphasort);
    if (total < 0) {
        // A directory that cannot be read (no read permission, removed
        // meanwhile): nothing is visited. It is reported like a path that
        // cannot be examined, with the system's reason, and given -1 so that
        // callers treat it as a path they cannot list.
        KV_REPORT_PERROR("Impossible d'analyser le fichier ");
        set_count(count, -1);
        return nullptr;
    }

    int wanted = 0;
    for (int i = 0; i < total; ++i) {
        if (selected(entries[i], with_hidden)) {
            ++wanted;
        }
    }
    char** names = wanted > 0 ? copy_names(entries, total, with_hidden, wanted) : nullptr;

    for (int i = 0; i < total; ++i) {
        std::free(entries[i]);
    }
    std::free(entries);
    // Out of memory, nothing is listed and nothing is reported; -1, as for
    // a directory that cannot be read.
    set_count(count, wanted > 0 && names == nullptr ? -1 : wanted);
    return names;
}

}  // namespace

int is_dir(const char* path)
{
    struct stat info {};
    if (path == nullptr) {
        errno = EFAULT;
        KV_REPORT_PERROR("Impossible d'analyser le fichier ");
        return 0;
    }
    if (::stat(path, &info) != 0) {
        KV_REPORT_PERROR("Impossible d'analyser le fichier ");
        return 0;
    }
    return (info.st_mode & 0xF000) == 0x4000 ? 1 : 0;
}

char** file_list(const char* path, int* count)
{
    return list_regular_files(path, count, false);
}

char** file_list_all(const char* path, int* count)
{
    return list_regular_files(path, count, true);
}

char* file_get_content(const char* path)
{
    if (path == nullptr) {
        errno = EFAULT;
        KV_REPORT_PERROR("Impossible d'ouvrir le fichier ");
        return nullptr;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KV_REPORT_PERROR("Impossible d'ouvrir le fichier ");
        return nullptr;
    }
    const FdGuard guard(fd);

    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        KV_REPORT_PERROR("Impossible de récupèrer la taille du fichier ");
        return nullptr;
    }

    auto* buffer = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (buffer == nullptr) {
        return nullptr;
    }

    if (::lseek(fd, 0, SEEK_SET) < 0) {
        KV_REPORT_PERROR("Impossible de revenir au debut du fichier ");
        std::free(buffer);
        return nullptr;
    }

    if (!read_whole(fd, buffer, static_cast<size_t>(size))) {
        KV_REPORT_PERROR("Impossible de lire le contenu du fichier ");
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace kestrelvaunty
