#pragma once
// A stand-in for the Agones SDK server of a pod, for tests: an HTTP server on
// 127.0.0.1 (port 0) that answers the REST interface as the SDK documents it
// and records every call with its time and body. It keeps counters and lists
// as the real one does, and refuses an int64 sent as a JSON number (the
// interface wants them as strings).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

struct SdkCall {
    std::chrono::steady_clock::time_point at;
    std::string method;
    std::string path;
    std::string body;
};

enum class SdkMode {
    answer,  // as the SDK server does
    refuse,  // bound but never listening: every connect is refused
    fail,    // 500 to everything
    hang,    // reads the call, records it, never answers
};

class SdkStub {
public:
    // `listen_after`: how long the port refuses connections before the
    // server starts listening (an SDK server that starts after the game).
    explicit SdkStub(SdkMode mode = SdkMode::answer, std::chrono::milliseconds listen_after = {});
    ~SdkStub();
    SdkStub(const SdkStub&) = delete;
    SdkStub& operator=(const SdkStub&) = delete;

    int port() const { return port_; }
    void set_mode(SdkMode mode);

    std::vector<SdkCall> calls() const;
    // Calls of `method` on `path` so far.
    size_t count(const std::string& method, const std::string& path) const;
    int64_t counter(const std::string& name) const;
    std::set<std::string> list(const std::string& name) const;
    // The counters named here are not declared in the GameServer (404).
    void undeclare(const std::string& name);

private:
    void run(std::chrono::milliseconds listen_after);
    void serve(int fd);
    // Status and body of the answer to one call.
    std::pair<int, std::string> answer(const SdkCall& call);

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    SdkMode mode_;
    std::vector<SdkCall> calls_;
    std::map<std::string, int64_t> counters_;
    std::map<std::string, std::set<std::string>> lists_;
    std::set<std::string> undeclared_;
    std::vector<int> held_;  // connections left unanswered (hang)
    std::thread thread_;
};

}  // namespace kvtest
