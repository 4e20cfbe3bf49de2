#pragma once
// Operations on one connected socket that the server core needs beside the
// endpoint slots: its options, its read limit, and the wake-up that ends a
// thread blocked on it. Each returns 1 on success and 0 on failure, and
// reports its own failures (perror form), so that callers only decide
// whether to go on.

namespace kestrelvaunty {

// Options of an accepted game connection. The defaults are those of every
// game connection, TCP and WebSocket alike: keep-alive, so that a vanished
// host ends its client's reads (first probe after 30 s of silence, then
// every 10 s, dropped after 3 unanswered), and no Nagle delay, since every
// message leaves whole in one write.
struct ConnectionOptions {
    int send_timeout_ms = 0;        // a blocked send gives up after this long; 0: no limit set
    int keepalive_idle_s = 30;      // first keep-alive probe after this much silence
    int keepalive_interval_s = 10;  // then one probe every this many seconds
    int keepalive_probes = 3;       // the connection is dropped after so many unanswered
    bool no_delay = true;           // send small messages at once (no Nagle delay)
};

// Sets every option of `options` on the connection `fd`. An option that
// cannot be set is reported and the others are set all the same: the
// connection works without it. 1 when all were set, else 0.
int server_tune_connection(int fd, const ConnectionOptions& options);

// Bounds each read on `fd` to `timeout_ms` (> 0): a read that gets nothing
// for that long fails with EAGAIN. 1 on success, 0 on failure (reported).
int server_limit_reads(int fd, int timeout_ms);

// Shuts the socket `fd` down both ways, which wakes every thread blocked in
// accept, poll, read or receive on it; closing it would not. The descriptor
// stays open for its owner to close. A socket that is not connected (a
// datagram socket, or a connection the peer has reset) is woken all the
// same and counts as a success. 1 on success, 0 on failure (reported).
int server_wake(int fd);

}  // namespace kestrelvaunty
