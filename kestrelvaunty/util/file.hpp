#pragma once
// Directory and file access for the game's map files.

namespace kestrelvaunty {

// 1 when the path names a directory (symbolic links followed), else 0.
int is_dir(const char* path);

// Regular files of a directory (no symbolic links), in descending byte order
// of their names: an array of `*count` new names, the caller frees each name
// and then the array. Null with count 0 when nothing is selected; null with
// count -1 when the path is not a directory. `count` may be null.
char** file_list(const char* path, int* count);      // hidden files left out
char** file_list_all(const char* path, int* count);  // hidden files included

// The whole file as a new NUL-terminated buffer (caller frees), or null.
char* file_get_content(const char* path);

}  // namespace kestrelvaunty
