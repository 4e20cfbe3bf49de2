#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelvaunty/util/file.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace kv = kestrelvaunty;
namespace fs = std::filesystem;

namespace {

using kvtest::lowest_free_fd;

using Lines = std::vector<std::string>;

// The messages of the report lines in `text`, after checking that every line
// is a report of file.cpp with a line number.
Lines report_messages(const std::string& text)
{
    // The two checks do not stop the test, so the caller still compares the messages. Empty text
    // has to count as ended, because cases that expect no report pass it through here too.
    const kvtest::ReportLines lines = kvtest::split_reports(text, "file.cpp");
    EXPECT_EQ(lines.strays, Lines{}) << "not report lines";
    EXPECT_TRUE(lines.ended) << "report without a line end";
    return lines.messages;
}

// Takes a listing's result: its names in order, everything released.
Lines take(char** names, int count)
{
    // The array and each name in it are separate allocations owned by the caller. The count must
    // be exact, as no end marker is looked for: too small leaks names, too large reads past the
    // array. A null array with count 0 is fine, since the loop is skipped and free accepts null.
    Lines out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(names[i]);
        std::free(names[i]);
    }
    std::free(names);
    return out;
}

// Holds names as a plain owning pointer without a destructor: pass it to take once, and do not use
// the names of a copy afterwards.
struct Listing {
    char** names;
    int count;
    std::string reports;
};

Listing list(char** (*lister)(const char*, int*), const std::string& path)
{
    kvtest::FdCapture err(2);
    // An unlikely start value, so that a lister that leaves the count alone cannot be mistaken for
    // one that stored 0 or -1.
    int count = 12345;
    char** names = lister(path.c_str(), &count);
    return {names, count, err.finish()};
}

// Runs `body` in a child process that has no right to read what it may not
// read: as root (who reads anything) the child first becomes nobody. The
// body's result is the child's exit status; what it writes to standard error
// comes back in `reports`. Returns false when privileges cannot be dropped.
bool run_unprivileged(const std::function<int()>& body, int* status, std::string* reports)
{
    char name[] = "/tmp/kv-file-err-XXXXXX";
    const int err = ::mkstemp(name);
    if (err < 0) {
        return false;
    }
    ::unlink(name);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(200);
        }
        ::dup2(err, 2);
        ::_exit(body());
    }
    const int raw = kvtest::wait_child(pid);
    *reports = {};
    ::lseek(err, 0, SEEK_SET);
    char buf[1024];
    ssize_t n;
    while ((n = ::read(err, buf, sizeof buf)) > 0) {
        reports->append(buf, static_cast<size_t>(n));
    }
    ::close(err);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) == 200) {
        return false;
    }
    *status = WEXITSTATUS(raw);
    return true;
}

// ---------------------------------------------------------------- is_dir

struct IsDirCase {
    // Also becomes the test's name suffix, so it must be unique in the suite and made of letters
    // and digits.
    const char* label;
    const char* path;  // relative to the fixture's folder
    int expected;
    const char* report;  // null when none
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const IsDirCase& c, std::ostream* os)
{
    *os << c.label;
}

class IsDir : public ::testing::TestWithParam<IsDirCase> {};

// Link targets are relative and so resolve inside the temporary folder. "nowhere" is never
// created, which leaves "dangling" without a target.
TEST_P(IsDir, TellsDirectoriesFollowingLinks)
{
    const IsDirCase& c = GetParam();
    kvtest::TempDir dir;
    fs::create_directory(dir.path() / "sub");
    dir.write("file", "x");
    fs::create_directory_symlink("sub", dir.path() / "link_dir");
    fs::create_symlink("file", dir.path() / "link_file");
    fs::create_symlink("nowhere", dir.path() / "dangling");

    kvtest::FdCapture err(2);
    const int result = kv::is_dir((dir.path() / c.path).c_str());
    const std::string reports = err.finish();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(report_messages(reports), c.report != nullptr ? Lines{c.report} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IsDir,
    ::testing::Values(
        IsDirCase{"Directory", "sub", 1, nullptr}, IsDirCase{"DotItself", ".", 1, nullptr},
        IsDirCase{"RegularFile", "file", 0, nullptr}, IsDirCase{"LinkToDirectory", "link_dir", 1, nullptr},
        IsDirCase{"LinkToFile", "link_file", 0, nullptr},
        IsDirCase{"Missing", "missing", 0, "Impossible d'analyser le fichier : No such file or directory"},
        IsDirCase{"DanglingLink", "dangling", 0, "Impossible d'analyser le fichier : No such file or directory"},
        IsDirCase{"FileAsFolder", "file/inner", 0, "Impossible d'analyser le fichier : Not a directory"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IsDirDevice, CharacterDeviceIsNoDirectory)
{
    EXPECT_EQ(kv::is_dir("/dev/null"), 0);
}

// ---------------------------------------------------------------- listings

struct Layout {
    const char* label;
    // Each file is written with its own name as its content; the listings depend on the name and
    // kind of an entry, not on its bytes.
    Lines files;
    Lines dirs;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    Lines fifos;
    // Both expected lists are in descending byte order, whatever the order in which the entries
    // are created.
    Lines visible;  // expected from file_list
    Lines all;      // expected from file_list_all
};

void PrintTo(const Layout& c, std::ostream* os)
{
    *os << c.label;
}

class FileList : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        const Layout& layout = GetParam();
        for (const auto& name : layout.files) {
            dir.write(name, name);
        }
        for (const auto& name : layout.dirs) {
            fs::create_directory(dir.path() / name);
        }
        for (const auto& [name, target] : layout.links) {
            // The target may be a file, a directory or nothing at all; on POSIX one call makes all
            // three kinds of link, and the target need not exist.
            fs::create_symlink(target, dir.path() / name);
        }
        for (const auto& name : layout.fifos) {
            // A fatal failure here keeps the test body from running on a half-built folder.
            ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0600), 0);
        }
    }

    // An empty listing is a null array with count 0 and no report, not an allocated array without
    // names.
    static void expect_listing(const Listing& got, const Lines& expected)
    {
        EXPECT_EQ(got.reports, "");
        EXPECT_EQ(got.count, static_cast<int>(expected.size()));
        if (expected.empty()) {
            EXPECT_EQ(got.names, nullptr);
        } else {
            EXPECT_NE(got.names, nullptr);
        }
        EXPECT_EQ(take(got.names, got.count > 0 ? got.count : 0), expected);
    }

    kvtest::TempDir dir;
};

TEST_P(FileList, ListsRegularFilesInDescendingByteOrder)
{
    expect_listing(list(kv::file_list, dir.path()), GetParam().visible);
}

TEST_P(FileList, ListAllAddsHiddenFiles)
{
    expect_listing(list(kv::file_list_all, dir.path()), GetParam().all);
}

// With a null count the caller has no way to learn the length, so the sizes come from the layout,
// and take relies on the lister having returned exactly that many names.
TEST_P(FileList, ANullCountGivesTheSameNames)
{
    const Layout& layout = GetParam();
    char** visible = kv::file_list(dir.path().c_str(), nullptr);
    EXPECT_EQ(take(visible, static_cast<int>(layout.visible.size())), layout.visible);
    char** all = kv::file_list_all(dir.path().c_str(), nullptr);
    EXPECT_EQ(take(all, static_cast<int>(layout.all.size())), layout.all);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FileList,
    ::testing::Values(
        Layout{"Mixed", {"b", "a", ".hidden"}, {"sub", ".git"}, {}, {}, {"b", "a"}, {"b", "a", ".hidden"}},
        Layout{"UpperBelowLower", {"B", "a"}, {}, {}, {}, {"a", "B"}, {"a", "B"}},
        Layout{"ByteValueNotNumber",
               {"10", "9", "_x", "-y"},
               {},
               {},
               {},
               {"_x", "9", "10", "-y"},
               {"_x", "9", "10", "-y"}},
        Layout{"Utf8AboveAscii",
               {"zeta", "\xc3\xa9t\xc3\xa9"},
               {},
               {},
               {},
               {"\xc3\xa9t\xc3\xa9", "zeta"},
               {"\xc3\xa9t\xc3\xa9", "zeta"}},
        Layout{"PrefixSortsFirst", {"map", "map2", "ma"}, {}, {}, {}, {"map2", "map", "ma"}, {"map2", "map", "ma"}},
        Layout{"Empty", {}, {}, {}, {}, {}, {}}, Layout{"OnlyDirectories", {}, {"a", "b"}, {}, {}, {}, {}},
        Layout{"OnlyHidden", {".a", ".b", "..c"}, {}, {}, {}, {}, {".b", ".a", "..c"}},
        Layout{"LinksAndPipesNeverListed",
               {"real", ".real"},
               {"sub"},
               {{"to_file", "real"}, {"to_dir", "sub"}, {"dangling", "nowhere"}, {".to_file", "real"}},
               {"pipe"},
               {"real"},
               {"real", ".real"}},
        Layout{"OnlyLinks", {}, {}, {{"a", "/etc/hostname"}, {"b", "/tmp"}}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Zero padding makes number order and byte order agree, so counting down from f299 to f000 yields
// the expected list directly. Without it "f99" would sort above "f299".
TEST(FileListMany, KeepsEveryNameInOrder)
{
    kvtest::TempDir dir;
    Lines expected;
    for (int i = 299; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        expected.emplace_back(name);
        dir.write(name, "");
    }
    const Listing got = list(kv::file_list, dir.path());
    EXPECT_EQ(got.count, 300);
    EXPECT_EQ(take(got.names, got.count), expected);
}

// Links inside a folder are left out of a listing, but a link given as the path itself is
// followed.
TEST(FileListPath, ALinkToADirectoryIsListedLikeIt)
{
    kvtest::TempDir dir;
    dir.write("real/b", "");
    dir.write("real/a", "");
    fs::create_directory_symlink("real", dir.path() / "alias");
    const Listing got = list(kv::file_list, dir.path() / "alias");
    EXPECT_EQ(got.reports, "");
    EXPECT_EQ(take(got.names, got.count), (Lines{"b", "a"}));
}

struct BadPathCase {
    const char* label;
    const char* path;  // relative to a folder that holds the regular file "file"
    // In order of appearance. A missing path yields two: the failed examination reports first,
    // then the lister refuses the path because it is no directory.
    Lines reports;
};

void PrintTo(const BadPathCase& c, std::ostream* os)
{
    *os << c.label;
}

class FileListBadPath : public ::testing::TestWithParam<BadPathCase> {};

// Names are null for an empty folder as well, so the count is what separates failure (-1) from
// nothing to list (0).
TEST_P(FileListBadPath, ReportsAndCountsMinusOne)
{
    const BadPathCase& c = GetParam();
    kvtest::TempDir dir;
    dir.write("file", "content");
    for (auto lister : {kv::file_list, kv::file_list_all}) {
        const Listing got = list(lister, dir.path() / c.path);
        EXPECT_EQ(got.names, nullptr);
        EXPECT_EQ(got.count, -1);
        EXPECT_EQ(report_messages(got.reports), c.reports);

        // Without a count: the same reports, and nothing written anywhere.
        kvtest::FdCapture err(2);
        EXPECT_EQ(lister((dir.path() / c.path).c_str(), nullptr), nullptr);
        EXPECT_EQ(report_messages(err.finish()), c.reports);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FileListBadPath,
                         ::testing::Values(BadPathCase{"RegularFile", "file", {"Le chemin n'est pas un dossier"}},
                                           BadPathCase{"Missing",
                                                       "missing",
                                                       {"Impossible d'analyser le fichier : No such file or directory",
                                                        "Le chemin n'est pas un dossier"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// A directory that passes the directory test but cannot be read: nothing is
// visited, one report with the system's reason, and -1 as for any path that
// cannot be listed.
TEST(FileListUnreadable, ReportsAndCountsMinusOne)
{
    kvtest::TempDir dir;
    // The child running as nobody needs search permission on the parent folder. Without it the
    // path could not even be examined, and the failure would come before the attempt to read the
    // directory.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    dir.write("locked/a", "");
    const std::string locked = (dir.path() / "locked").string();
    // Write and search without read: the owner cannot list the folder, and nobody, who falls under
    // "others", has no rights on it at all. Examining it needs only the parent's search
    // permission, so the directory test still passes.
    ASSERT_EQ(::chmod(locked.c_str(), 0300), 0);

    for (auto lister : {kv::file_list, kv::file_list_all}) {
        int status = -1;
        std::string reports;
        // The body works on the child's copy of memory, so neither count nor a failed expectation
        // would reach the parent. It therefore folds both conditions into the exit status, 0 for
        // success.
        const bool ran = run_unprivileged(
            [&] {
                int count = 12345;
                char** names = lister(locked.c_str(), &count);
                return names == nullptr && count == -1 ? 0 : 1;
            },
            &status, &reports);
        if (!ran) {
            GTEST_SKIP() << "cannot run without the right to read everything";
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(report_messages(reports), (Lines{"Impossible d'analyser le fichier : Permission denied"}));
    }
}

// ---------------------------------------------------------------- content

struct ContentCase {
    const char* label;
    // A std::string rather than a C string, so that the length survives a NUL inside the content.
    std::string bytes;
};

void PrintTo(const ContentCase& c, std::ostream* os)
{
    *os << c.label;
}

class FileContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(FileContent, ReadsTheWholeFileAndAddsANul)
{
    const std::string& bytes = GetParam().bytes;
    kvtest::TempDir dir;
    const fs::path path = dir.write("f", bytes);
    const int free_before = lowest_free_fd();

    kvtest::FdCapture err(2);
    char* content = kv::file_get_content(path.c_str());
    EXPECT_EQ(err.finish(), "");
    ASSERT_NE(content, nullptr);
    // The function returns no size, so the test uses the one it wrote. For "ab\0cd" all 5 bytes
    // must match and content[5] must be the added NUL, while strlen sees only 2.
    EXPECT_EQ(std::string(content, bytes.size()), bytes);
    EXPECT_EQ(content[bytes.size()], '\0');
    EXPECT_EQ(std::strlen(content), std::strlen(bytes.c_str())) << "the text ends at the first NUL";
    std::free(content);
    EXPECT_EQ(lowest_free_fd(), free_before) << "the file was left open";
}

// Values 1 to 255, 255 bytes in all. Zero is left out because it would end the text early; the
// embedded NUL has its own case.
std::string every_byte()
{
    std::string bytes;
    for (int i = 1; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// Adds whole rows until the size reaches at least 1,048,583 bytes, 7 over one mebibyte. The row
// number makes each row different, so a block that is lost, repeated or misplaced shows up in the
// comparison.
std::string large()
{
    std::string bytes;
    for (int i = 0; bytes.size() < (1u << 20) + 7; ++i) {
        bytes += "row " + std::to_string(i) + " ##..##\n";
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(Files, FileContent,
                         ::testing::Values(ContentCase{"Empty", ""}, ContentCase{"OneByte", "#"},
                                           ContentCase{"Map", "###\n#.#\n###\n"}, ContentCase{"NoFinalNewline", "abc"},
                                           ContentCase{"Utf8", "\xc3\xa9t\xc3\xa9\n"},
                                           ContentCase{"EmbeddedNul", std::string("ab\0cd", 5)},
                                           ContentCase{"EveryByte", every_byte()},
                                           ContentCase{"OverOneMebibyte", large()}),
                         [](const auto& info) { return std::string(info.param.label); });

// Null is kept for failure: an empty file still gives an allocated one-byte text that the caller
// must free.
TEST(FileContentEmpty, IsOneNulByte)
{
    kvtest::TempDir dir;
    char* content = kv::file_get_content(dir.write("empty", "").c_str());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content[0], '\0');
    std::free(content);
}

TEST(FileContentFailure, MissingFile)
{
    kvtest::TempDir dir;
    const int free_before = lowest_free_fd();
    kvtest::FdCapture err(2);
    EXPECT_EQ(kv::file_get_content((dir.path() / "missing").c_str()), nullptr);
    EXPECT_EQ(report_messages(err.finish()), (Lines{"Impossible d'ouvrir le fichier : No such file or directory"}));
    EXPECT_EQ(lowest_free_fd(), free_before);
}

TEST(FileContentFailure, UnseekableFileIsClosed)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    const int free_before = lowest_free_fd();

    kvtest::FdCapture err(2);
    EXPECT_EQ(kv::file_get_content(path.c_str()), nullptr);
    EXPECT_EQ(report_messages(err.finish()), (Lines{"Impossible de récupèrer la taille du fichier : Illegal seek"}));
    EXPECT_EQ(lowest_free_fd(), free_before);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(FileContentFailure, UnreadableContentIsReleasedAndClosed)
{
    // A /proc directory opens, seeks to a size of 0, and fails to read.
    const int free_before = lowest_free_fd();
    kvtest::FdCapture err(2);
    // The expected reason arises from the read itself, so a size of 0 must not be taken as a cause
    // to skip reading.
    EXPECT_EQ(kv::file_get_content("/proc/self"), nullptr);
    EXPECT_EQ(report_messages(err.finish()), (Lines{"Impossible de lire le contenu du fichier : Is a directory"}));
    EXPECT_EQ(lowest_free_fd(), free_before);
}

TEST(FileContentFailure, FileWithoutReadPermission)
{
    kvtest::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string path = dir.write("secret", "hidden text").string();
    // Write permission alone, so opening for reading is refused to the owner and to nobody alike.
    // The parent folder stays searchable, which makes the file's own mode the cause of the
    // refusal.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);

    int status = -1;
    std::string reports;
    const bool ran = run_unprivileged(
        [&] {
            char* content = kv::file_get_content(path.c_str());
            return content == nullptr ? 0 : 1;
        },
        &status, &reports);
    if (!ran) {
        GTEST_SKIP() << "cannot run without the right to read everything";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report_messages(reports), (Lines{"Impossible d'ouvrir le fichier : Permission denied"}));
}

}  // namespace
