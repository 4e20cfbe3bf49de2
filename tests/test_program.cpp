#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

using kvtest::read_fd;
using kvtest::read_file;

// The messages of the report lines in `text`, each checked to be a report of
// file.cpp with a line number.
Lines report_messages(const std::string& text)
{
    const kvtest::ReportLines lines = kvtest::split_reports(text, "file.cpp");
    // Both checks are non-fatal, so the messages are returned even after a failure and the
    // caller's comparison still shows them.
    EXPECT_EQ(lines.strays, Lines{}) << "not report lines";
    EXPECT_TRUE(lines.ended) << "report without a line end";
    return lines.messages;
}

// Unprivileged changes something only when the tests run as root, whom permission bits do not
// stop; any other user keeps its own identity.
enum class Rights { Own, Unprivileged };
// Merged puts both streams on one open file with one shared offset, so the bytes lie in the order
// in which they were written.
enum class Streams { Apart, Merged };

// A program ended by a signal has started true, exited false and status -1, so status means
// something only once exited is checked.
struct ProgramRun {
    bool started = false;  // false: privileges could not be dropped
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in `cwd`, its standard output and error in files (one file
// when merged). Unprivileged, a root run first becomes nobody, for whom a
// file without read permission is really unreadable. The wait is bounded.
ProgramRun run_program(const fs::path& cwd, Rights rights = Rights::Own, Streams streams = Streams::Apart)
{
    // Files, unlike pipes, cannot fill up and block the child, so the parent may wait first and
    // read afterwards.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child leaves by exec or _exit, which skips the test process's exit handlers. Of the
    // three codes only 125 becomes a skipped test; 126 (folder not entered) and 127 (exec failed)
    // reach the status check and fail there.
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        // Groups go first and the user last: once the user id is given up, the process no longer
        // has the right to change its groups.
        if (rights == Rights::Unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(125);
        }
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(streams == Streams::Merged ? out : err), 2);
        ::execl(KV_PROGRAM_PATH, "kestrelvaunty", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int raw = kvtest::wait_child(pid);
    ProgramRun run;
    run.exited = WIFEXITED(raw);
    // WEXITSTATUS has a meaning only after a normal exit.
    run.status = run.exited ? WEXITSTATUS(raw) : -1;
    run.started = !(run.exited && run.status == 125);
    run.out = read_fd(::fileno(out));
    // Stays empty for a merged run, where descriptor 2 points at the other file.
    run.err = read_fd(::fileno(err));
    std::fclose(out);
    std::fclose(err);
    return run;
}

// A folder that the unprivileged program may enter but not read.
void open_to_others(const kvtest::TempDir& dir)
{
    // Mode 0711. Looking up "map" from the working directory needs search permission on that
    // directory, which a root run turned into nobody gets from the last digit.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

struct ProgramCase {
    const char* label;
    std::function<void(const kvtest::TempDir&)> setup;  // builds the working directory
    Rights rights;
    std::string out;
    // Messages only, in the order written, without the file and line prefix.
    Lines reports;
    int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.label;
}

class Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Program, ListsTheMapFolder)
{
    const ProgramCase& c = GetParam();
    kvtest::TempDir dir;
    open_to_others(dir);
    c.setup(dir);
    const ProgramRun run = run_program(dir.path(), c.rights);
    // Skipping stands before the checks because status 125 comes from the child's setup and not
    // from the program.
    if (!run.started) {
        GTEST_SKIP() << "cannot run without the right to read everything";
    }
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(report_messages(run.err), c.reports);
    EXPECT_EQ(run.status, c.status);
}

// One text ends with a newline and the other does not: the program adds one newline to each, so
// "contenu a\n" is followed by a blank line and "contenu b" is not.
void two_files(const kvtest::TempDir& dir)
{
    dir.write("map/a", "contenu a\n");
    dir.write("map/b", "contenu b");
}

void nothing_selected(const kvtest::TempDir& dir)
{
    dir.write("outside", "hors du dossier");
    dir.write("map/sub/inner", "dans un sous-dossier");
    dir.write("map/.hidden", "cache");
    // Both links resolve, as their targets are relative to map, so they are left out for being
    // links and not for being broken.
    fs::create_symlink("../outside", dir.path() / "map" / "link");
    fs::create_directory_symlink("sub", dir.path() / "map" / "linkdir");
}

// Mode 0200 leaves a regular file that cannot be opened for reading. It sits between two readable
// ones to show that the listing goes on after the failure.
void unreadable_file(const kvtest::TempDir& dir)
{
    dir.write("map/a", "a");
    ::chmod(dir.write("map/b", "b").c_str(), 0200);
    dir.write("map/c", "c");
}

// Mode 0300 lets the owner enter the folder but not list it, and gives nobody no right at all.
void unreadable_map(const kvtest::TempDir& dir)
{
    dir.write("map/a", "a");
    ::chmod((dir.path() / "map").c_str(), 0300);
}

// 255 bytes is the longest file name that the usual Linux file systems accept.
const std::string kLongName(255, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, Program,
    ::testing::Values(
        ProgramCase{"TwoFilesLastNameFirst",
                    two_files,
                    Rights::Own,
                    "Name : b\nContent :\ncontenu b\nName : a\nContent :\ncontenu a\n\n",
                    {},
                    1},
        ProgramCase{"EmptyMap",
                    [](const kvtest::TempDir& d) { fs::create_directory(d.path() / "map"); },
                    Rights::Own,
                    "",
                    {},
                    1},
        ProgramCase{"OnlyFoldersHiddenFilesAndLinks", nothing_selected, Rights::Own, "", {}, 1},
        ProgramCase{"EmptyFile",
                    [](const kvtest::TempDir& d) { d.write("map/vide", ""); },
                    Rights::Own,
                    "Name : vide\nContent :\n\n",
                    {},
                    1},
        ProgramCase{"TextEndsAtNul",
                    [](const kvtest::TempDir& d) { d.write("map/n", std::string("ab\0cd", 5)); },
                    Rights::Own,
                    "Name : n\nContent :\nab\n",
                    {},
                    1},
        ProgramCase{"LongestName",
                    [](const kvtest::TempDir& d) { d.write("map/" + kLongName, "#.#\n"); },
                    Rights::Own,
                    "Name : " + kLongName + "\nContent :\n#.#\n\n",
                    {},
                    1},
        ProgramCase{"UnreadableFileIsSkipped",
                    unreadable_file,
                    Rights::Unprivileged,
                    "Name : c\nContent :\nc\nName : b\nName : a\nContent :\na\n",
                    {"Impossible d'ouvrir le fichier : Permission denied"},
                    1},
        ProgramCase{"MissingMap",
                    [](const kvtest::TempDir&) {},
                    Rights::Own,
                    "",
                    {"Impossible d'analyser le fichier : No such file or directory", "Le chemin n'est pas un dossier"},
                    0},
        ProgramCase{"DanglingMapLink",
                    [](const kvtest::TempDir& d) { fs::create_directory_symlink("nowhere", d.path() / "map"); },
                    Rights::Own,
                    "",
                    {"Impossible d'analyser le fichier : No such file or directory", "Le chemin n'est pas un dossier"},
                    0},
        ProgramCase{"MapIsARegularFile",
                    [](const kvtest::TempDir& d) { d.write("map", "pas un dossier\n"); },
                    Rights::Own,
                    "",
                    {"Le chemin n'est pas un dossier"},
                    0},
        ProgramCase{"MapIsALinkToAFolder",
                    [](const kvtest::TempDir& d) {
                        d.write("real/x", "x\n");
                        d.write("real/y", "y\n");
                        fs::create_directory_symlink("real", d.path() / "map");
                    },
                    Rights::Own,
                    "Name : y\nContent :\ny\n\nName : x\nContent :\nx\n\n",
                    {},
                    1},
        ProgramCase{"UnreadableMap",
                    unreadable_map,
                    Rights::Unprivileged,
                    "",
                    {"Impossible d'analyser le fichier : Permission denied"},
                    0}),
    [](const auto& info) { return std::string(info.param.label); });

// The report comes after "Name : b" only if that line has left the program's buffer before the
// report is written.
TEST(ProgramStreams, AReportFollowsTheNameOfItsFile)
{
    kvtest::TempDir dir;
    open_to_others(dir);
    unreadable_file(dir);
    const ProgramRun run = run_program(dir.path(), Rights::Unprivileged, Streams::Merged);
    if (!run.started) {
        GTEST_SKIP() << "cannot run without the right to read everything";
    }
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    const std::regex merged(
        "Name : c\nContent :\nc\n"
        "Name : b\n"
        "Erreur dans le fichier file\\.cpp ligne [1-9][0-9]*, Impossible d'ouvrir le fichier : Permission denied\n"
        "Name : a\nContent :\na\n");
    EXPECT_TRUE(std::regex_match(run.out, merged)) << run.out;
}

// The folder shipped with the sources: grid maps of walls '#' and free
// cells '.', which the program lists with status 1.
TEST(ProgramSampleMaps, AreListedAndWellFormed)
{
    const fs::path map = fs::path(KV_SOURCE_DIR) / "map";
    Lines names;
    for (const auto& entry : fs::directory_iterator(map)) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows links, so links need their own test to be left out as the
        // program does.
        if (entry.is_regular_file() && !entry.is_symlink() && name[0] != '.') {
            names.push_back(name);
        }
    }
    // Sorting through reverse iterators gives descending order: a, b becomes b, a.
    std::sort(names.rbegin(), names.rend());
    EXPECT_GE(names.size(), 2u);

    std::string expected;
    for (const auto& name : names) {
        const std::string text = read_file(map / name);
        expected += "Name : " + name + "\nContent :\n" + text + "\n";

        // Fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        std::istringstream rows(text);
        std::string row;
        size_t width = 0;
        int height = 0;
        bool free_cell = false;
        while (std::getline(rows, row)) {
            // The first row sets the width that the others must match; height then already counts
            // the current row, so messages number rows from 1.
            if (height++ == 0) {
                width = row.size();
            }
            EXPECT_EQ(row.size(), width) << name << " row " << height << " breaks the rectangle";
            EXPECT_EQ(row.find_first_not_of("#."), std::string::npos) << name << " row " << height;
            free_cell = free_cell || row.find('.') != std::string::npos;
        }
        EXPECT_GT(width, 0u) << name;
        EXPECT_GE(height, 3) << name;
        EXPECT_TRUE(free_cell) << name << " has no free cell";
    }

    const ProgramRun run = run_program(KV_SOURCE_DIR);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
}

}  // namespace
