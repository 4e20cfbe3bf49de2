#pragma once
// Test helpers about this process and its children.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace kvtest {

// Entries of a folder of /proc/self: descriptors ("fd") or threads ("task").
inline size_t proc_entries(const char* folder)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path("/proc/self") / folder)) {
        n++;
    }
    return n;
}

inline size_t open_descriptors()
{
    return proc_entries("fd");
}

inline size_t threads_running()
{
    return proc_entries("task");
}

// Waits for the child `pid` to end, at most `timeout` (polled every 10 ms);
// a child still running then is killed and reaped. The raw wait status.
inline int wait_child(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    return raw;
}

}  // namespace kvtest
