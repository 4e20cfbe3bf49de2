#pragma once
// A server in a child process under a lowered descriptor limit, which the
// test steers from outside: fill every free descriptor, free some again,
// stop. A shortage that aborts the server then ends only the child, whose
// exit the test sees.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelvaunty/kestrelvaunty.hpp"
#include "support/capture.hpp"
#include "support/process.hpp"

namespace kvtest {

class ChildServer {
public:
    // What the child's setup launched; 0 for a port it did not open.
    struct Ports {
        int tcp = 0;
        int udp = 0;
        int web = 0;
    };

    // Forks; the child runs `setup` (launching what it serves), lowers its
    // descriptor limit to `limit` and then obeys the commands below. Its
    // standard error goes to a file (reports()), its standard output nowhere.
    ChildServer(rlim_t limit, const std::function<Ports()>& setup)
    {
        log_ = (dir_.path() / "stderr").string();
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            run_child(limit, setup, to_child[0], from_child[1]);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
        started_ = pid_ > 0 && read_bytes(&ports_, sizeof ports_, std::chrono::seconds(10));
    }
    ~ChildServer()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) {
            ::close(to_);
        }
        if (from_ >= 0) {
            ::close(from_);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    bool started() const { return started_; }
    const Ports& ports() const { return ports_; }

    // Takes every free descriptor, then gives `left` of them back; the number
    // taken, or -1 when the child does not answer.
    int fill(int left) { return command('F', left); }
    // Gives `count` more descriptors back (all when negative); the number
    // still taken, or -1.
    int release(int count) { return command('R', count); }

    // Shuts the server down and waits (bounded) for the child: its exit
    // status, or -1 when it did not exit by itself (killed by a signal, or
    // still running after the wait).
    int stop()
    {
        command('Q', 0);
        const int raw = kvtest::wait_child(pid_, std::chrono::seconds(15));
        reaped_ = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string reports() const { return read_file(log_); }

private:
    struct Command {
        char what;
        int count;
    };

    [[noreturn]] void run_child(rlim_t limit, const std::function<Ports()>& setup, int in, int out)
    {
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(log, 2);
        ::close(log);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(quiet, 1);
        ::close(quiet);
        const Ports ports = setup();
        const rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            ::_exit(97);
        }
        if (::write(out, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) {
            ::_exit(98);
        }
        std::vector<int> fillers;
        for (Command c{}; ::read(in, &c, sizeof c) == static_cast<ssize_t>(sizeof c);) {
            if (c.what == 'Q') {
                break;
            }
            if (c.what == 'F') {
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    fillers.push_back(fd);
                }
            }
            int give_back = c.what == 'F' ? c.count : c.count < 0 ? static_cast<int>(fillers.size()) : c.count;
            for (; give_back > 0 && !fillers.empty(); give_back--) {
                ::close(fillers.back());
                fillers.pop_back();
            }
            const int taken = static_cast<int>(fillers.size());
            if (::write(out, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) {
                ::_exit(98);
            }
        }
        for (const int fd : fillers) {
            ::close(fd);
        }
        kestrelvaunty::shutdown_server();
        ::_exit(0);
    }

    int command(char what, int count)
    {
        const Command c{what, count};
        if (::write(to_, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
            return -1;
        }
        if (what == 'Q') {
            return 0;
        }
        int answer = -1;
        return read_bytes(&answer, sizeof answer, std::chrono::seconds(10)) ? answer : -1;
    }

    bool read_bytes(void* into, size_t size, std::chrono::milliseconds timeout)
    {
        auto* p = static_cast<char*>(into);
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            const ssize_t n = ::read(from_, p + got, size - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    Ports ports_;
};

}  // namespace kvtest
