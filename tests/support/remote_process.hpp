#pragma once
// Programs run as child processes by the client, CLI and game suites:
// standard output and error go to files that the test reads back, standard
// input is a pipe when asked for, and every wait is bounded. A process still
// running when its record goes is killed.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.hpp"

namespace kvtest {

// The programs speak English, or French under a French locale. Suites that
// read their French texts call this once: every child then runs under a
// French locale, unless a test gives it `english_locale` (Process::start).
inline bool french_locale_for_children()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        ::setenv(name, "fr_FR.UTF-8", 1);
    }
    return true;
}
inline const std::vector<std::string> english_locale{"LC_ALL=C", "LC_MESSAGES=C", "LANG=C"};

class Process {
public:
    // Starts argv[0] with argv in `cwd`, with this process's environment
    // and the "NAME=value" entries of `env` over it. Null when fork fails.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const std::string& cwd,
                                          bool with_stdin = false, const std::vector<std::string>& env = {})
    {
        // A child that is gone must not take the test with it when the test
        // writes to its standard input.
        std::signal(SIGPIPE, SIG_IGN);
        auto p = std::unique_ptr<Process>(new Process());
        const std::string out = (p->dir_.path() / "stdout").string();
        const std::string err = (p->dir_.path() / "stderr").string();
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> environment = env;
        for (char** entry = environ; *entry != nullptr; entry++) {
            const std::string_view name(*entry, std::strcspn(*entry, "="));
            bool overridden = false;
            for (const std::string& e : env) {
                overridden = overridden ||
                             (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=');
            }
            if (!overridden) {
                environment.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        int in[2] = {-1, -1};
        if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
            return nullptr;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            return nullptr;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int i = with_stdin ? in[0] : ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || i < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
                (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
                ::_exit(126);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        p->pid_ = pid;
        if (with_stdin) {
            ::close(in[0]);
            p->stdin_ = in[1];
        }
        return p;
    }

    ~Process()
    {
        close_stdin();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    bool write_stdin(const std::string& text)
    {
        size_t sent = 0;
        while (stdin_ >= 0 && sent < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + sent, text.size() - sent);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return stdin_ >= 0;
    }

    void close_stdin()
    {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    std::string out() const { return read_file("stdout"); }
    std::string err() const { return read_file("stderr"); }

    // Waits until standard output holds `text`, or the process has ended
    // without writing it, or the time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (out().find(text) != std::string::npos) {
                return true;
            }
            if (finished() || std::chrono::steady_clock::now() >= deadline) {
                return out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The exit status (128 + the signal for a killed process), or nullopt
    // when it is still running at the time-out; it is then killed.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return *status_ >= 0 ? std::optional<int>(*status_) : std::nullopt;
    }

    void signal(int number)
    {
        if (!status_) {
            ::kill(pid_, number);
        }
    }

    // True once the process has ended (and has been reaped).
    bool finished()
    {
        if (status_) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_.has_value();
    }

private:
    Process() = default;

    std::string read_file(const char* name) const
    {
        std::ifstream in(dir_.path() / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
};

}  // namespace kvtest
