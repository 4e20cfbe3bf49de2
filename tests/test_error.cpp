#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelvaunty/util/error.hpp"
#include "kestrelvaunty/util/file.hpp"
#include "support/capture.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace kv = kestrelvaunty;
namespace fs = std::filesystem;

namespace {

using kvtest::lowest_free_fd;

using Lines = std::vector<std::string>;

using kvtest::read_fd;
using kvtest::read_file;

// The expected text is spelled out here and not taken from the library, so a change of format
// fails the tests. header(12, 1000) gives "----- Log processus 12 (timestamp : 1000) -----" and a
// newline.
std::string header(long pid, long start)
{
    return "----- Log processus " + std::to_string(pid) + " (timestamp : " + std::to_string(start) + ") -----\n";
}

// The number here is the length of the run in seconds, whereas the header holds the time of its
// start.
std::string closing(long pid, long seconds)
{
    return "----- Fin log processus " + std::to_string(pid) + " (temps en seconde : " + std::to_string(seconds) +
           ") -----\n";
}

// One run's log: its header line, what came between, its closing line.
struct LogRun {
    // The patterns of parse_log accept digits only, so a field still at -1 was not filled by a
    // successful parse.
    long pid = -1;
    long start = -1;
    std::string body;
    long end_pid = -1;
    long seconds = -1;
};

// Splits a log into header, body and closing line; false when the text is not
// exactly one run. (A single regex over the whole text would overflow the
// stack of std::regex on long logs.)
bool parse_log(const std::string& text, LogRun* run)
{
    static const std::regex head("----- Log processus ([0-9]+) \\(timestamp : ([0-9]+)\\) -----");
    static const std::regex tail("----- Fin log processus ([0-9]+) \\(temps en seconde : ([0-9]+)\\) -----");
    // The size check also protects the search below, whose start position size() - 2 would wrap
    // around on a shorter text.
    if (text.size() < 2 || text.back() != '\n') {
        return false;
    }
    const size_t head_end = text.find('\n');
    // The search starts just before the final newline and so finds the one that ends the line
    // above the closing line. In "H\nab\nT\n", of size 7, head_end is 1 and tail_start is 4: the
    // body is the 3 characters "ab\n" and the last line is "T".
    const size_t tail_start = text.rfind('\n', text.size() - 2);
    // A text of one line has no second newline and is refused. Equal positions are accepted: the
    // closing line then follows the header directly, and the body comes out empty.
    if (tail_start == std::string::npos || tail_start < head_end) {
        return false;
    }
    const std::string first = text.substr(0, head_end);
    const std::string last = text.substr(tail_start + 1, text.size() - tail_start - 2);
    std::smatch h;
    std::smatch t;
    if (!std::regex_match(first, h, head) || !std::regex_match(last, t, tail)) {
        return false;
    }
    run->pid = std::stol(h[1]);
    run->start = std::stol(h[2]);
    run->body = text.substr(head_end + 1, tail_start - head_end);
    run->end_pid = std::stol(t[1]);
    run->seconds = std::stol(t[2]);
    return true;
}

// The messages of the report lines in `text`, each checked to be a report of
// `module` with a line number.
Lines report_messages(const std::string& text, const std::string& module)
{
    // These are EXPECT checks because the ASSERT macros return without a value and so need a void
    // function. The messages are returned even when a check fails, and the caller's comparison
    // adds to the diagnosis.
    const kvtest::ReportLines lines = kvtest::split_reports(text, module);
    EXPECT_EQ(lines.strays, Lines{}) << "not report lines of " << module;
    EXPECT_TRUE(lines.ended) << "report without a line end";
    return lines.messages;
}

// status stays -1 when the child was ended by a signal, so callers assert exited before they look
// at it.
struct ChildRun {
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `body` in a child process whose standard output and error go to files;
// the exit operations end the process, so they can only be watched from
// outside. The wait is bounded: a child that hangs is killed.
ChildRun run_child(const std::function<void()>& body)
{
    // Both files are opened before the fork, so the child inherits them and the parent can read
    // them once the child is gone. Closing them removes them.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fflush(nullptr);  // or the child would flush the parent's buffers again
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        // The body is expected to end the process itself. If it returns, the child leaves with 99,
        // a status that no case expects, so an exit operation that came back is noticed.
        body();
        ::_exit(99);
    }
    const int raw = kvtest::wait_child(pid);
    ChildRun run;
    run.exited = WIFEXITED(raw);
    run.status = run.exited ? WEXITSTATUS(raw) : -1;
    run.out = read_fd(::fileno(out));
    run.err = read_fd(::fileno(err));
    std::fclose(out);
    std::fclose(err);
    return run;
}

// The slots are null without a log, so a call through kv::error would go through a null pointer;
// tests use kv::add and the other functions directly once a log has ended. saved_stderr is not
// looked at here, and the tests that care check it themselves.
void expect_inactive(const kv::ErrorLog& log)
{
    EXPECT_EQ(log.active, 0);
    EXPECT_EQ(log.filename, nullptr);
    EXPECT_EQ(log.start_time, 0);
    EXPECT_EQ(log.end, nullptr);
    EXPECT_EQ(log.exit_ok, nullptr);
    EXPECT_EQ(log.exit_err, nullptr);
    EXPECT_EQ(log.exit_status, nullptr);
    EXPECT_EQ(log.exit_msg, nullptr);
    EXPECT_EQ(log.add, nullptr);
    EXPECT_EQ(log.printerr, nullptr);
    EXPECT_EQ(log.printadd, nullptr);
}

// Descriptor 2 goes to a file that stands for the terminal, so that a test
// sees what reaches "the terminal" and what reaches the log.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_path = dir.path() / "run.log";
        // The capture has to be in place before a test starts a log: the log keeps a copy of
        // descriptor 2 as it finds it, and that must be the capture and not the real terminal.
        terminal = std::make_unique<kvtest::FdCapture>(2);
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion can leave its log active, which would carry over
        // into the next test. The log ends before the capture does, because kv::end puts
        // descriptor 2 back to the captured file; in the reverse order the capture would return
        // after it had been undone.
        if (kv::error.active != 0) {
            kv::end();
        }
        terminal_text();
    }
    std::string terminal_text() { return terminal->finish(); }

    kvtest::TempDir dir;
    fs::path log_path;
    std::unique_ptr<kvtest::FdCapture> terminal;
};

TEST_F(ErrorLogTest, StartFillsTheRecordAndWritesTheHeader)
{
    std::string name = log_path.string();
    // The clock may pass to the next second during the call, so the start time is held between two
    // readings and not compared with one.
    const long before = std::time(nullptr);
    kv::error_finit(name.c_str());
    const long after = std::time(nullptr);
    name.assign(name.size(), 'x');  // the record keeps its own copy

    EXPECT_EQ(kv::error.active, 1);
    ASSERT_NE(kv::error.filename, nullptr);
    EXPECT_EQ(std::string(kv::error.filename), log_path.string());
    EXPECT_GE(kv::error.saved_stderr, 0);
    EXPECT_GE(kv::error.start_time, before);
    EXPECT_LE(kv::error.start_time, after);
    EXPECT_EQ(kv::error.end, &kv::end);
    EXPECT_EQ(kv::error.exit_ok, &kv::exit_ok);
    EXPECT_EQ(kv::error.exit_err, &kv::exit_err);
    EXPECT_EQ(kv::error.exit_status, &kv::exit_status);
    EXPECT_EQ(kv::error.exit_msg, &kv::exit_msg);
    EXPECT_EQ(kv::error.add, &kv::add);
    EXPECT_EQ(kv::error.printerr, &kv::printerr);
    EXPECT_EQ(kv::error.printadd, &kv::printadd);
    EXPECT_EQ(read_file(log_path), header(::getpid(), static_cast<long>(kv::error.start_time)));
}

TEST_F(ErrorLogTest, EndWritesTheClosingLineAndPointsStandardErrorBack)
{
    kv::error_finit(log_path.c_str());
    const long start = static_cast<long>(kv::error.start_time);
    kv::error.add("ligne %d", 1);  // no newline of its own
    kv::error.add("\n");
    const long before_end = std::time(nullptr);
    kv::error.end();
    const long after_end = std::time(nullptr);
    expect_inactive(kv::error);
    EXPECT_EQ(kv::error.saved_stderr, -1) << "the saved descriptor is closed";

    const std::string log = read_file(log_path);
    LogRun parsed;
    ASSERT_TRUE(parse_log(log, &parsed)) << log;
    EXPECT_EQ(parsed.pid, ::getpid());
    EXPECT_EQ(parsed.start, start);
    EXPECT_EQ(parsed.body, "ligne 1\n");
    EXPECT_EQ(parsed.end_pid, ::getpid());
    const long seconds = parsed.seconds;
    // The end time lies between the two readings around the call, so the duration has a lower and
    // an upper bound. With a start at 100 and readings of 100 and 101, both 0 and 1 are right.
    EXPECT_GE(seconds, before_end - start);
    EXPECT_LE(seconds, after_end - start);
    // Only when no second passed is the closing line known in full, and then the whole file can be
    // compared byte for byte.
    if (after_end == start) {
        EXPECT_EQ(log, header(::getpid(), start) + "ligne 1\n" + closing(::getpid(), 0));
    }

    // Reports reach the terminal again, and no longer the log.
    kv::is_dir((dir.path() / "missing").c_str());
    kv::add("apres\n");
    EXPECT_EQ(read_file(log_path), log);
    const std::string terminal_seen = terminal_text();
    EXPECT_NE(terminal_seen.find("Impossible d'analyser le fichier : No such file or directory\n"), std::string::npos);
    EXPECT_NE(terminal_seen.find("apres\n"), std::string::npos);
}

TEST_F(ErrorLogTest, EverythingWrittenToStandardErrorLandsInTheLog)
{
    kv::error_finit(log_path.c_str());
    kv::is_dir((dir.path() / "missing").c_str());
    // The raw write bypasses stdio, so it shows that the descriptor itself is redirected and not
    // just the stream. stderr is unbuffered, hence the fprintf text follows "brut" directly.
    ASSERT_EQ(::write(2, "brut\n", 5), 5);
    std::fprintf(stderr, "flux %s\n", "stderr");
    kv::end();

    LogRun parsed;
    const std::string log = read_file(log_path);
    ASSERT_TRUE(parse_log(log, &parsed)) << log;
    const std::string body = parsed.body;
    EXPECT_NE(body.find("Erreur dans le fichier file.cpp ligne "), std::string::npos);
    EXPECT_NE(body.find("brut\nflux stderr\n"), std::string::npos);
    EXPECT_EQ(terminal_text(), "");
}

TEST_F(ErrorLogTest, AppendsAfterWhatTheFileHolds)
{
    dir.write("run.log", "ancien contenu\n");
    kv::error_finit(log_path.c_str());
    kv::add("nouveau\n");
    kv::end();
    LogRun parsed;
    const std::string log = read_file(log_path);
    ASSERT_EQ(log.rfind("ancien contenu\n", 0), 0u) << log;
    // "ancien contenu" and its newline are 15 characters. They are cut off because parse_log wants
    // the header at the very start of the text.
    ASSERT_TRUE(parse_log(log.substr(15), &parsed)) << log;
    EXPECT_EQ(parsed.body, "nouveau\n");
}

TEST_F(ErrorLogTest, CreatesTheFileWithMode700)
{
    // The mask of the process takes bits away from the mode asked for: under 077, a file created
    // with 0777 would also show 0700. Clearing it for this one call makes the file show exactly
    // what the library asked for.
    const mode_t old_mask = ::umask(0);
    kv::error_finit(log_path.c_str());
    ::umask(old_mask);
    kv::end();
    struct stat info {};
    ASSERT_EQ(::stat(log_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ErrorLogTest, PrintErrReachesOnlyTheTerminalAndPrintAddBoth)
{
    kv::error_finit(log_path.c_str());
    kv::error.printerr("terminal %s\n", "seul");
    kv::error.printadd("les deux %d %s\n", 42, "\xc3\xa9t\xc3\xa9");
    // A long text checks that formatting does not cut it at the size of some buffer, on the
    // terminal or in the log.
    const std::string big(5000, 'x');
    kv::error.printadd("%s\n", big.c_str());
    kv::error.add("log seul\n");
    kv::end();

    EXPECT_EQ(terminal_text(), "terminal seul\nles deux 42 \xc3\xa9t\xc3\xa9\n" + big + "\n");
    LogRun parsed;
    const std::string log = read_file(log_path);
    ASSERT_TRUE(parse_log(log, &parsed)) << log;
    EXPECT_EQ(parsed.body, "les deux 42 \xc3\xa9t\xc3\xa9\n" + big + "\nlog seul\n");
}

// parse_log accepts the first file only with its closing line. The test calls kv::end once, for
// the second log, so that line must come from the second error_finit.
TEST_F(ErrorLogTest, StartingAgainEndsTheCurrentLogFirst)
{
    const fs::path second = dir.path() / "second.log";
    kv::error_finit(log_path.c_str());
    kv::add("dans le premier\n");
    kv::error_finit(second.c_str());
    EXPECT_EQ(kv::error.active, 1);
    EXPECT_EQ(std::string(kv::error.filename), second.string());
    kv::add("dans le second\n");
    kv::end();

    LogRun parsed;
    const std::string first_log = read_file(log_path);
    ASSERT_TRUE(parse_log(first_log, &parsed)) << first_log;
    EXPECT_EQ(parsed.body, "dans le premier\n");
    const std::string second_log = read_file(second);
    ASSERT_TRUE(parse_log(second_log, &parsed)) << second_log;
    EXPECT_EQ(parsed.body, "dans le second\n");
    EXPECT_EQ(terminal_text(), "");
}

TEST_F(ErrorLogTest, FailedOpenStartsNothingAndEndsThePreviousLog)
{
    kv::error_finit(log_path.c_str());
    // The number is noted now because the failed start resets the record. Afterwards F_GETFD on it
    // gives -1 if the descriptor was closed.
    const int saved = kv::error.saved_stderr;
    kv::error_finit((dir.path() / "missing" / "x.log").c_str());
    expect_inactive(kv::error);
    EXPECT_EQ(::fcntl(saved, F_GETFD), -1) << "the old log released its saved descriptor";

    LogRun parsed;
    const std::string log = read_file(log_path);
    EXPECT_TRUE(parse_log(log, &parsed)) << log;
    // The report arrives on the terminal and not in the first log, which shows that the old log
    // had already given descriptor 2 back when the open failed.
    EXPECT_EQ(report_messages(terminal_text(), "error.cpp"),
              (Lines{"Erreur lors de l'ouverture du fichier de log : No such file or directory"}));
}

TEST_F(ErrorLogTest, FailedOpenWithoutAPreviousLog)
{
    // New descriptors take the lowest free number, so one left open by the failed start would make
    // the second reading differ from this one.
    const int free_before = lowest_free_fd();
    kv::error_finit(dir.path().c_str());  // a directory cannot be opened for writing
    expect_inactive(kv::error);
    EXPECT_EQ(lowest_free_fd(), free_before);
    EXPECT_EQ(report_messages(terminal_text(), "error.cpp"),
              (Lines{"Erreur lors de l'ouverture du fichier de log : Is a directory"}));
}

// A symbolic link at the log's name is not followed, whether its target
// exists or not: the target stays as it was, and the start fails as any
// failed open does.
TEST_F(ErrorLogTest, ASymbolicLinkAtTheNameIsNotFollowed)
{
    struct Case {
        const char* name;
        bool target_exists;
    };
    const Case cases[] = {{"existing target", true}, {"missing target", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round uses its own names, so the target of the second round is really missing and
        // not left over from the first.
        const fs::path target = dir.path() / (std::string("target-") + (c.target_exists ? "a" : "b"));
        if (c.target_exists) {
            dir.write(target.filename().string(), "ne pas toucher\n");
        }
        const fs::path link = dir.path() / (std::string("planted-") + (c.target_exists ? "a" : "b") + ".log");
        fs::create_symlink(target, link);
        const int free_before = lowest_free_fd();

        kv::error_finit(link.c_str());
        expect_inactive(kv::error);
        EXPECT_EQ(lowest_free_fd(), free_before);
        if (c.target_exists) {
            EXPECT_EQ(read_file(target), "ne pas toucher\n");
        } else {
            // symlink_status looks at the name itself without following links. A start that
            // followed the link would have created the target here.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }
    // This is the text of ELOOP, which open gives for a link that it was told not to follow. It
    // appears twice, once for each case.
    EXPECT_EQ(report_messages(terminal_text(), "error.cpp"),
              (Lines{"Erreur lors de l'ouverture du fichier de log : Too many levels of symbolic links",
                     "Erreur lors de l'ouverture du fichier de log : Too many levels of symbolic links"}));
}

TEST_F(ErrorLogTest, FailedSeekReportsAndClosesTheFile)
{
    // A pipe opens for reading and writing without blocking, but has no end.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int free_before = lowest_free_fd();
    kv::error_finit(fifo.c_str());
    expect_inactive(kv::error);
    EXPECT_EQ(lowest_free_fd(), free_before);

    kv::add("toujours le terminal\n");
    const std::string seen = terminal_text();
    // The text from kv::add is not a report line and would count as a stray in report_messages, so
    // the output is cut in front of it. That the text comes out at all shows descriptor 2 still
    // leads to the terminal.
    const size_t split = seen.find("toujours");
    ASSERT_NE(split, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(split), "toujours le terminal\n");
    EXPECT_EQ(report_messages(seen.substr(0, split), "error.cpp"),
              (Lines{"Erreur lors du deplacement dans le fichier : Illegal seek"}));
}

TEST(ErrorLogRedirection, FailedStartReportsTwiceAndClosesTheFile)
{
    kvtest::TempDir dir;
    const fs::path log_path = dir.path() / "run.log";
    const ChildRun run = run_child([&] {
        // Room for exactly one more descriptor: the log file opens, and the
        // copy of standard error cannot be made.
        const int next = lowest_free_fd();
        const rlimit limit{static_cast<rlim_t>(next + 1), static_cast<rlim_t>(next + 1)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(10);
        }
        kv::error_finit(log_path.c_str());
        if (kv::error.active != 0 || kv::error.saved_stderr != -1 || kv::error.end != nullptr) {
            ::_exit(11);
        }
        if (lowest_free_fd() != next) {
            ::_exit(12);  // the log file's descriptor was kept
        }
        ::_exit(0);
    });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(report_messages(run.err, "error.cpp"), (Lines{"Erreur pendant la duplication : Too many open files",
                                                            "Impossible de rediriger la sortie d'erreur standard"}));
    EXPECT_EQ(read_file(log_path), "") << "nothing was written into the file";
}

// Without a log, printerr writes nothing, while printadd and add both write to standard error.
// printadd must do so once and not twice, although it normally serves two places.
TEST_F(ErrorLogTest, WithoutALogTheOperationsAreHarmless)
{
    expect_inactive(kv::error);
    kvtest::FdCapture out(1);
    kv::end();
    kv::printerr("nulle part %d\n", 1);
    kv::printadd("une fois %d\n", 2);
    kv::add("ajout %s\n", "direct");
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(terminal_text(), "une fois 2\najout direct\n");
    expect_inactive(kv::error);
}

TEST_F(ErrorLogTest, LinesFromSeveralThreadsStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    kv::error_finit(log_path.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Longer than any local buffer, so the long-text path is taken.
            const std::string fill(3000, static_cast<char>('a' + t));
            // Each thread fills its lines with its own letter, 'a' for thread 0 up to 'd' for
            // thread 3, so a piece of another thread's line shows in the comparison below.
            for (int i = 0; i < kLines; ++i) {
                kv::error.add("T%d L%d %s\n", t, i, fill.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    kv::end();

    LogRun parsed;
    const std::string log = read_file(log_path);
    // The log is not printed on failure, unlike in the other tests, since 400 lines of 3000
    // characters make more than a million.
    ASSERT_TRUE(parse_log(log, &parsed));
    std::istringstream body(parsed.body);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (std::getline(body, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "T%d L%d ", &t, &i), 2) << line.substr(0, 40);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Threads may interleave, but each one's lines must keep their order. T0 L0, T1 L0, T0 L1
        // passes, while T0 L1 before T0 L0 fails, as does a lost or doubled line.
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(line, "T" + std::to_string(t) + " L" + std::to_string(i) + " " +
                            std::string(3000, static_cast<char>('a' + t)));
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

// ---------------------------------------------------------------- exits

enum class Log { None, Active };

// `leave` runs in the child and has to end it. `out` is what standard output must hold, the text
// of exit_msg included.
struct ExitCase {
    const char* label;
    Log log;
    std::function<void()> leave;
    int status;
    std::string out;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.label;
}

class ErrorLogExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ErrorLogExit, EndsTheProcessAfterTheClosingLine)
{
    const ExitCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path log_path = dir.path() / "run.log";
    // The log is started inside the child, so the record of the test process stays untouched and
    // no log needs ending here.
    const ChildRun run = run_child([&] {
        if (c.log == Log::Active) {
            kv::error_finit(log_path.c_str());
            kv::add("avant la fin\n");
        }
        c.leave();
    });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "") << "the terminal receives nothing";
    if (c.log == Log::Active) {
        LogRun parsed;
        const std::string log = read_file(log_path);
        ASSERT_TRUE(parse_log(log, &parsed)) << log;
        EXPECT_EQ(parsed.body, "avant la fin\n");
    } else {
        EXPECT_FALSE(fs::exists(log_path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ErrorLogExit,
    ::testing::Values(
        ExitCase{"ExitOk", Log::Active, [] { kv::error.exit_ok(); }, 0, ""},
        ExitCase{"ExitErr", Log::Active, [] { kv::error.exit_err(); }, 1, ""},
        ExitCase{"ExitStatus", Log::Active, [] { kv::error.exit_status(7); }, 7, ""},
        ExitCase{"ExitMsg", Log::Active, [] { kv::error.exit_msg(3, "partie finie %d", 12); }, 3, "partie finie 12"},
        ExitCase{"ExitFlushesStdio", Log::Active,
                 [] {
                     std::printf("en attente");  // still in the stdio buffer: a file is fully buffered
                     // The text reaches the file only if the exit goes through the flushing of
                     // stdio, as std::exit does; ::_exit would drop it.
                     kv::exit_ok();
                 },
                 0, "en attente"},
        ExitCase{"PublicExitErr", Log::Active, [] { kv::exit_err(); }, 1, ""},
        ExitCase{"InactiveExitOk", Log::None, [] { kv::exit_ok(); }, 0, ""},
        ExitCase{"InactiveExitErr", Log::None, [] { kv::exit_err(); }, 1, ""},
        ExitCase{"InactiveExitStatus", Log::None, [] { kv::exit_status(5); }, 5, ""},
        ExitCase{"InactiveExitMsg", Log::None, [] { kv::exit_msg(4, "au revoir %s", "!"); }, 4, "au revoir !"}),
    [](const auto& info) { return std::string(info.param.label); });

// The exit operations reach each other through the slots, so an application
// may put its own operation in one.
struct SlotCase {
    const char* label;
    std::function<void()> leave;
    int status;
    std::string out;
};

void PrintTo(const SlotCase& c, std::ostream* os)
{
    *os << c.label;
}

class ErrorLogSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ErrorLogSlots, AreCalledByTheExitOperations)
{
    const SlotCase& c = GetParam();
    kvtest::TempDir dir;
    const fs::path log_path = dir.path() / "run.log";
    const ChildRun run = run_child([&] {
        // The slots are replaced after the start, because error_finit fills them and would
        // overwrite a replacement made earlier.
        kv::error_finit(log_path.c_str());
        c.leave();
    });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
}

// _exit does not flush stdio, hence the explicit flush, which also brings out what exit_msg
// printed before. Adding 40 tells this exit from the library's own: status 2 leaves as 42.
void marking_exit_status(int status)
{
    std::printf("[status %d]", status);
    std::fflush(stdout);
    ::_exit(40 + status);
}

// Unlike marking_exit_status it neither flushes nor exits. Its text appears because exit_status
// goes on to end the process in a way that flushes stdio.
void marking_end()
{
    std::printf("[end]");
}

// A slot that comes back although its caller counts on the process ending. exit_err must then
// finish with its own status 1; if it returned as well, run_child would report 99.
void returning_exit_status(int) {}

INSTANTIATE_TEST_SUITE_P(Chain, ErrorLogSlots,
                         ::testing::Values(SlotCase{"ExitOkCallsExitStatusSlot",
                                                    [] {
                                                        kv::error.exit_status = marking_exit_status;
                                                        kv::exit_ok();
                                                    },
                                                    40, "[status 0]"},
                                           SlotCase{"ExitErrCallsExitStatusSlot",
                                                    [] {
                                                        kv::error.exit_status = marking_exit_status;
                                                        kv::exit_err();
                                                    },
                                                    41, "[status 1]"},
                                           SlotCase{"ExitMsgCallsExitStatusSlot",
                                                    [] {
                                                        kv::error.exit_status = marking_exit_status;
                                                        kv::exit_msg(2, "msg");
                                                    },
                                                    42, "msg[status 2]"},
                                           SlotCase{"ExitStatusCallsEndSlot",
                                                    [] {
                                                        kv::error.end = marking_end;
                                                        kv::exit_status(6);
                                                    },
                                                    6, "[end]"},
                                           SlotCase{"AReturningSlotStillEndsTheProcess",
                                                    [] {
                                                        kv::error.exit_status = returning_exit_status;
                                                        kv::exit_err();
                                                    },
                                                    1, ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ErrorLogInit, NamesTheFileAfterTheSecondAndSharesItWithinOne)
{
    kvtest::TempDir dir;
    const long before = std::time(nullptr);
    const ChildRun run = run_child([&] {
        // error_init takes no path and creates its file in the current directory. Changing
        // directory in the child leaves that of the test process alone.
        if (::chdir(dir.path().c_str()) != 0) {
            ::_exit(10);
        }
        const long first = std::time(nullptr);
        kv::error_init();
        // The second start ends the first run, and kv::end below ends the second, so two complete
        // runs are written whichever file they go to.
        kv::error_init();
        kv::end();
        const long second = std::time(nullptr);
        std::printf("%ld %ld", first, second);
        // std::exit flushes the two times just printed; the ::_exit used for the failure above
        // would lose them.
        std::exit(0);
    });
    const long after = std::time(nullptr);
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    long first = 0;
    long second = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%ld %ld", &first, &second), 2);

    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    ASSERT_GE(logs.size(), 1u);
    ASSERT_LE(logs.size(), 2u);
    const std::regex name("err-([0-9]+)\\.log");
    for (const auto& path : logs) {
        std::smatch match;
        const std::string file = path.filename().string();
        ASSERT_TRUE(std::regex_match(file, match, name)) << file;
        EXPECT_GE(std::stol(match[1]), before);
        EXPECT_LE(std::stol(match[1]), after);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0700, 0700u);
    }

    // Nothing is added between start and end, so a run is just its two lines. The text is short
    // enough for one pattern over the whole file.
    const std::string block = "----- Log processus [0-9]+ \\(timestamp : [0-9]+\\) -----\n"
                              "----- Fin log processus [0-9]+ \\(temps en seconde : [0-9]+\\) -----\n";
    if (first == second) {
        ASSERT_EQ(logs.size(), 1u) << "both starts fell in one second";
        const std::string log = read_file(logs[0]);
        EXPECT_TRUE(std::regex_match(log, std::regex(block + block))) << log;
    } else {
        // The second changed somewhere between the two readings, which leaves two outcomes. With
        // readings of 100 and 101, a change between the starts gives err-100.log and err-101.log
        // with one run each; a change after both starts gives err-100.log alone, with two runs.
        for (const auto& path : logs) {
            const std::string log = read_file(path);
            EXPECT_TRUE(std::regex_match(log, std::regex(logs.size() == 1 ? block + block : block))) << log;
        }
    }
}

// ---------------------------------------------------------------- redirect_fd

class Redirect : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = ::open((dir.path() / "a").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        b = ::open((dir.path() / "b").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    void TearDown() override
    {
        // The members start at -1 and a test may set one back to it, so only descriptors that are
        // still open are closed.
        for (int fd : {a, b, copy}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    std::string content(const char* name) { return read_file(dir.path() / name); }

    kvtest::TempDir dir;
    int a = -1;
    int b = -1;
    int copy = -1;
};

TEST_F(Redirect, PointsFdAtFd2AndClosesFd2)
{
    copy = kv::redirect_fd(a, b);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(::fcntl(b, F_GETFD), -1) << "fd2 is closed";
    // redirect_fd has closed this number already. Forgetting it keeps TearDown from closing it a
    // second time, when it might belong to something else.
    b = -1;
    // The number a now leads to file b, and the returned copy is the way to the file a stood for
    // before. The contents are therefore crossed.
    ASSERT_EQ(::write(a, "vers b", 6), 6);
    ASSERT_EQ(::write(copy, "vers a", 6), 6);
    EXPECT_EQ(content("a"), "vers a");
    EXPECT_EQ(content("b"), "vers b");
}

TEST_F(Redirect, KeepingFd2OpenBothWriteTheSameFile)
{
    copy = kv::redirect_fd2(a, b);
    ASSERT_GE(copy, 0);
    ASSERT_NE(::fcntl(b, F_GETFD), -1) << "fd2 stays open";
    // After the redirection a and b share one open file and its position, so the 4 bytes of "deux"
    // follow the 3 of "un ". Two separate openings would both have written from the start.
    ASSERT_EQ(::write(a, "un ", 3), 3);
    ASSERT_EQ(::write(b, "deux", 4), 4);
    ASSERT_EQ(::write(copy, "ancien", 6), 6);
    EXPECT_EQ(content("b"), "un deux");
    EXPECT_EQ(content("a"), "ancien");
}

struct RedirectFailure {
    const char* label;
    // The two functions share a signature, so one test body covers both: redirect_fd, which closes
    // fd2, and redirect_fd2, which keeps it.
    int (*redirect)(int, int);
    bool bad_fd;  // otherwise fd2 is bad
    const char* report;
};

void PrintTo(const RedirectFailure& c, std::ostream* os)
{
    *os << c.label;
}

class RedirectFails : public ::testing::TestWithParam<RedirectFailure> {};

TEST_P(RedirectFails, ReportsAndLeavesFdAlone)
{
    const RedirectFailure& c = GetParam();
    kvtest::TempDir dir;
    const int fd = ::open((dir.path() / "a").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const int closed = lowest_free_fd() + 100;  // nothing is open there
    const int free_before = lowest_free_fd();

    kvtest::FdCapture err(2);
    // A bad first argument fails at the duplication, before anything has changed. A bad second one
    // fails after the copy was made, and that copy must be closed again, which the comparison with
    // free_before checks.
    const int result = c.bad_fd ? c.redirect(closed, fd) : c.redirect(fd, closed);
    const std::string reports = err.finish();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(report_messages(reports, "error.cpp"), Lines{c.report});
    EXPECT_EQ(lowest_free_fd(), free_before) << "the duplicate was not released";
    // The valid descriptor must still lead to its own file, whichever argument it was. In
    // DuplicateClosing it is passed as fd2, so this also shows that redirect_fd does not close fd2
    // when it fails.
    ASSERT_EQ(::write(fd, "intact", 6), 6);
    EXPECT_EQ(read_file(dir.path() / "a"), "intact");
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Steps, RedirectFails,
                         ::testing::Values(RedirectFailure{"DuplicateClosing", kv::redirect_fd, true,
                                                           "Erreur pendant la duplication : Bad file descriptor"},
                                           RedirectFailure{"DuplicateKeeping", kv::redirect_fd2, true,
                                                           "Erreur pendant la duplication : Bad file descriptor"},
                                           RedirectFailure{"RedirectClosing", kv::redirect_fd, false,
                                                           "Erreur pendant le changement de fd : Bad file descriptor"},
                                           RedirectFailure{"RedirectKeeping", kv::redirect_fd2, false,
                                                           "Erreur pendant le changement de fd : Bad file descriptor"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
