#pragma once
// Socket endpoints: one record for UDP and TCP, driven through operation slots.

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace kestrelvaunty {

// Endpoint types.
constexpr int SERV_UDP = 1;
constexpr int SERV_TCP = 2;

// Socket-layer error codes; index into serrlib.
enum : int {
    SERR_OK = 0,
    SERR_SOCKET = 1,
    SERR_BIND = 2,
    SERR_ACCEPT = 3,
    SERR_RECEIVE = 4,
    SERR_SEND = 5,
    SERR_CLOSE = 6,
    SERR_TYPE = 7,
};

// The calling thread's last socket-layer error. Set only by a failing
// operation, never reset by a successful one; starts at SERR_OK.
extern thread_local int serrno;

// Text of each error code, indexed by serrno.
extern const char* const serrlib[8];

// One IPv4 endpoint. A constructor allocates the record and fills the slots;
// callers call a slot and pass the record itself first:
//     s->bind(s, port); s->receive(s, buf, 2048); s->send(s, "text");
struct Server {
    int32_t type;               // SERV_UDP or SERV_TCP
    int32_t socket_fd;          // datagram socket (UDP) or listening socket (TCP); owned
    int32_t client_fd;          // TCP: connection accepted last, -1 when none
    sockaddr_in local_addr;     // filled by bind (the port the system chose for 0); zero before
    sockaddr_in client_addr;    // UDP: sender of the datagram received last
    socklen_t client_addr_len;  // 16 from creation

    // Binds to `port` on every local IPv4 address; TCP also listens (backlog
    // 128). 1 on success. 0 on failure, and the record has then been released
    // (socket closed): the caller must not use or close it again.
    int (*bind)(Server* self, int port);
    // Zero-fills `size` bytes of `buffer`, then makes one read (TCP, from
    // client_fd) or one datagram receive (UDP, recording the sender).
    // Returns the byte count (0 is valid: peer closed / empty datagram) or -1.
    ssize_t (*receive)(Server* self, char* buffer, size_t size);
    // Sends the text without its NUL in one write (TCP, on client_fd) or one
    // datagram (UDP, to client_addr). 1 on success, even when short; 0 on
    // failure. A peer that has gone never raises SIGPIPE.
    int (*send)(Server* self, const char* text);
    // TCP only (null for UDP): waits for one connection and stores it in
    // client_fd, overwriting the previous one without closing it; -1 is stored
    // on failure. 1 on success, 0 on failure.
    int (*accept)(Server* self);
};

// Constructors: a new unbound endpoint owned by the caller, or null.
// The TCP socket has SO_REUSEADDR set.
Server* server_create_tcp();
Server* server_create_udp();

// A TCP endpoint record, by value, for a connection accepted elsewhere (or
// one end of a socket pair): type SERV_TCP, listening on nothing (socket_fd
// -1), `fd` in client_fd, addresses zero, the TCP slots (its accept slot
// fails, having no listening socket). The record names `fd` without
// duplicating it; whoever ends the connection calls server_close_client on
// the record or on a clone of it (add_client clones it, and the registry then
// owns the connection). Never pass it to server_close: the record is the
// caller's value, not an allocation.
Server server_tcp_connection(int fd);

// Makes a listening TCP endpoint hold `fd` as its current connection, as if
// its accept slot had just accepted it: for connections accepted earlier and
// handed out later (the accept thread pairs them first). The previous
// client_fd is overwritten without being closed, as accept does.
void server_hold_connection(Server* s, int fd);

// Slot functions, also callable directly with a record of the matching type.
int server_bind_tcp(Server* s, int port);
int server_bind(Server* s, int port);  // UDP
int server_accept_tcp(Server* s);
ssize_t server_receive_tcp(Server* s, char* buffer, size_t size);
ssize_t server_receive_udp(Server* s, char* buffer, size_t size);
int server_send_tcp(Server* s, const char* text);
int server_send_udp(Server* s, const char* text);

// Binds as the bind slots do, to `port` on one local IPv4 address only
// (network byte order; INADDR_ANY for all of them, which is what the slots
// use). Port 0 lets the system choose a free port; local_addr then holds it.
// Same results as the slots: on failure the record has been released.
int server_bind_tcp_on(Server* s, in_addr address, int port);
int server_bind_on(Server* s, in_addr address, int port);  // UDP
// As server_bind_tcp_on, for callers that try several ports: a failure
// writes no report and releases nothing (serrno is SERR_BIND, errno tells
// why), so the endpoint can be bound again or closed with server_close.
int server_try_bind_tcp(Server* s, in_addr address, int port);

// The port that the endpoint's socket is bound to, as the system reports it;
// -1 when it is not bound.
int server_local_port(const Server* s);

// Reads a dotted-quad IPv4 address ("127.0.0.1") into `address` (which may
// be null to only check the text). 1 on success, 0 for any other text.
int server_parse_ipv4(const char* text, in_addr* address);

// Closes client_fd only (never the listening socket). 1 on success; 0 on a
// failed close or for a UDP endpoint (SERR_TYPE, nothing closed).
int server_close_client(Server* s);


// Closes socket_fd and releases the record (also when the close fails).
// client_fd is left alone. Never pass a clone: it shares socket_fd.
void server_close(Server* s);

// A new record with every field and slot copied, naming the same descriptors.
// Owned by the caller, who ends it with server_close_client and then releases
// it with free(), never with server_close. Null when memory runs out.
Server* server_clone(const Server* s);

}  // namespace kestrelvaunty
