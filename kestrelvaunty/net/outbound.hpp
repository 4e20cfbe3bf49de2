#pragma once
// Ordered output on one connection: whole messages, in the order they were
// given, and a sender that never waits for a slow reader.
//
// An Outbound is the one place that writes to its connection. outbound_post
// writes a message at once when nothing waits before it and the socket takes
// it; whatever the socket cannot take now waits in the connection's queue,
// and one writer thread for the whole process (started when a queue first
// needs it, gone again once every queue has drained for a while) writes it
// out as the socket drains. The writer waits only on connections that have
// something queued, so a thousand idle connections cost it nothing. A queue
// that would grow past its limit cuts the connection off instead: a reader
// that has stopped cannot make the process hold more memory for it.
//
// Every write to the connection happens under the connection's own lock,
// whole message by whole message, so messages from any number of threads
// never splice into each other.
//
// The queue holds bytes that the transport has already framed: the TCP game
// connections use it (the registry opens one per connection, responses and
// notifications alike). A transport whose library owns its sockets and
// queues (the WebSocket endpoint) frames and queues its messages itself,
// behind its records' send slots, and accounts for them here as an
// OutputAccount.
//
// Memory. Every queue, of either kind, is an OutputAccount, limited as the
// output buffers of the most trusted servers are:
// - a hard limit: a message that would take the bytes waiting past it cuts
//   the connection off at once;
// - a soft limit: a queue that has stayed above it for the soft time is cut
//   off then, so a reader that lags through a burst keeps its place;
// - a budget for everything queued in the process: past it the account that
//   holds the most is cut off first, then the next, until the total is back
//   under it (one report per second at most).
// The limits count the bytes waiting; the budget counts what the queues hold
// in memory (a TCP queue's buffer, each WebSocket message's allocations).

#include <chrono>
#include <cstddef>

#include "kestrelvaunty/net/server.hpp"

namespace kestrelvaunty {

struct Outbound;

// Hard limit of connections opened before any outbound_set_limit call.
constexpr size_t OUTBOUND_DEFAULT_LIMIT = 16 * 1024 * 1024;
// Soft limit and soft time of connections opened before any
// outbound_set_limits call.
constexpr size_t OUTBOUND_DEFAULT_SOFT_LIMIT = 1024 * 1024;
constexpr int OUTBOUND_DEFAULT_SOFT_MS = 10000;

// One queue's part of the process's queued output. The owner (an Outbound,
// a WebSocket session) tells it what waits and what it holds after every
// change, under the owner's own lock, and lets it cut the owner off.
class OutputAccount {
public:
    OutputAccount(const OutputAccount&) = delete;
    OutputAccount& operator=(const OutputAccount&) = delete;

    // Limits in force when the owner was opened.
    const size_t soft_limit;
    const int soft_ms;
    const size_t hard_limit;

protected:
    // Called under the budget's lock, which the owner's lock may be waiting
    // behind: keeps the owner alive until the cut has run, without taking
    // the owner's lock. False when the owner is going away anyway.
    using RetainFn = bool (*)(OutputAccount* self);
    // Called under no lock, once after each successful retain: cuts the
    // owner off (its queue dropped, its connection shut down) and lets go of
    // what the retain kept.
    using CutFn = void (*)(OutputAccount* self);

    // Plain function pointers rather than virtual functions: an account is
    // a base of records that are made in the thick of a descriptor or memory
    // shortage, and needs no dynamic type of its own.
    OutputAccount(RetainFn retain, CutFn cut);
    // With a hard limit of its own (0: the one in force).
    OutputAccount(RetainFn retain, CutFn cut, size_t hard);
    // The owner has set what it holds back to 0 before: the account is out
    // of the budget's list by then.
    ~OutputAccount();

    // Bytes still to be written (the limits) and bytes that the queue holds
    // in memory (the budget); under the owner's lock.
    void output_update(size_t pending, size_t held);

private:
    friend struct OutputBudget;
    const RetainFn retain_;
    const CutFn cut_;
    size_t pending_ = 0;
    size_t held_ = 0;
    std::chrono::steady_clock::time_point over_since_{};
    bool over_soft_ = false;
    bool cutting_ = false;           // chosen by the budget, cut_off on its way
    OutputAccount* prev_ = nullptr;  // the accounts that hold something
    OutputAccount* next_ = nullptr;
};

// Cuts off what the budget and the soft limits say must go. Call it after an
// OutputAccount has grown, with no lock held; cheap when nothing is due.
void output_enforce();

// Results of outbound_post.
enum : int {
    OUTBOUND_FAILED = 0,   // nothing taken: the connection is cut off, broken or closed
    OUTBOUND_WRITTEN = 1,  // the whole message is in the socket
    OUTBOUND_QUEUED = 2,   // the part the socket could not take waits in the queue
    OUTBOUND_CUT = 3,      // the message would have passed the limit: the connection
                           // has just been cut off (shut down, queue dropped)
};

// The output side of the connection `fd`, with the queue limit in force now.
// The caller keeps owning the descriptor; null when memory runs out.
Outbound* outbound_open(int fd);
// The same with a hard limit of its own (0: the one in force).
Outbound* outbound_open(int fd, size_t hard_limit);

// Ends the Outbound: drops what is queued and makes sure that the writer
// never touches the descriptor again. Call it before closing the descriptor,
// which may then be given to a new connection at once.
void outbound_close(Outbound* out);

// Ends the Outbound like outbound_close, except that bytes still queued on
// an open connection go on being written, for the linger time at most
// (outbound_set_linger), and the Outbound then closes the descriptor
// itself: true when it has taken the descriptor over so (the caller must
// not close it), false when it was closed as outbound_close does. A client
// removed right after its last answer still gets it.
bool outbound_close_lingering(Outbound* out);

// Ties the two connections of one client: cutting either off (any limit)
// shuts the other down too, so that the client's thread, which reads only
// one of them, ends. Each keeps the other alive until it is closed.
void outbound_pair(Outbound* a, Outbound* b);

// Writes `length` bytes (one whole message) after anything queued before it,
// without waiting. A send that fails outright is reported (the stream is
// ended if a message was torn) and the connection is broken from then on.
int outbound_post(Outbound* out, const char* bytes, size_t length);

// Takes no new message from now on, and shuts the reading side down (a
// thread reading the connection wakes with an end of file); what is queued
// still goes out, and the peer sees the end after it (at once when nothing
// waits). For a client that is being removed: nothing new reaches
// it, what it was answered before does.
void outbound_stop_posts(Outbound* out);

// Takes no new message from now on, and ends the sending side once what is
// queued has gone (at once when nothing waits); the reading side stays
// open. For a protocol that waits for its peer's last word after its own.
void outbound_finish(Outbound* out);

// Shuts the connection down both ways, unless it has been closed; a thread
// reading it wakes with an end of file, one blocked sending on it fails. It
// does not wait for a send in progress.
void outbound_shutdown(Outbound* out);

// Whether a limit (its own, its partner's or the budget) has cut the
// connection off.
bool outbound_cut(Outbound* out);

// Bytes waiting in the queue.
size_t outbound_pending(Outbound* out);

// Hard limit, in bytes, of connections opened after the call (0 leaves it
// as it is), and the limit in force now.
void outbound_set_limit(size_t bytes);
size_t outbound_limit();

// Soft limit and soft time, and hard limit, of connections opened after the
// call (0 leaves a value as it is).
void outbound_set_limits(size_t soft_bytes, int soft_ms, size_t hard_bytes);

// The budget of all queued output, in bytes of memory held (0 puts the
// default back: an eighth of the machine's physical memory, at least
// 64 MiB), the budget in force and what every queue holds now.
void outbound_set_budget(size_t bytes);
size_t outbound_budget();
size_t outbound_held_total();

// How long a closed connection's queued bytes may still take to go out
// (outbound_close_lingering), in milliseconds; 0 leaves it as it is
// (default 5000). At most 256 connections linger at once; past that a
// closed connection drops what it had queued.
void outbound_set_linger(int ms);

// Stops the writer thread and waits until it has ended, dropping nothing
// that is queued; a later queue starts a new one. For an orderly stop of the
// server: nothing of this module's runs afterwards.
void outbound_stop_writer();

}  // namespace kestrelvaunty
