#pragma once
// The bytes both ends of the wire agree on: the server core writes and reads
// them, and the client side (remote/) sends and expects them. Each stands
// here once, so that a change reaches both sides.

#include <cstddef>

namespace kestrelvaunty::wire {

// Discovery over UDP: a datagram whose text is a prefix of the phrase (the
// phrase itself included) is answered with the reply, both without a NUL.
inline constexpr char discovery_phrase[] = "looking for kestrelvaunty servers";
inline constexpr char discovery_reply[] = "i'm a kestrelvaunty server";

// The server takes one read of at most this many bytes as one request, and
// one datagram of at most this many bytes as one search.
inline constexpr std::size_t read_size = 2048;

// Notifications travel on the port after the request port: P + 1.
inline constexpr int notification_port_offset = 1;

// The pairing token a client may send as the first line of each of its two
// connections, "PAIR <32 hex digits>", spaces allowed before its line end
// (docs/protocol.md, "Pairing token"): the server pairs a request
// connection that carries one only with the notification connection that
// carries the same.
inline constexpr char pair_token_prefix[] = "PAIR ";
inline constexpr std::size_t pair_token_digits = 32;

// The error reply {"statut": <status>, "message": <message>}: its two member
// names, and the status and message of each kind of error.
inline constexpr char error_status_key[] = "statut";
inline constexpr char error_message_key[] = "message";
inline constexpr char unknown_error_status[] = "520";
inline constexpr char unknown_error_message[] = "Unknown error";
inline constexpr char bad_request_status[] = "400";
inline constexpr char bad_request_message[] = "Bad Request";

}  // namespace kestrelvaunty::wire
