#pragma once
// The frames that a WebSocket server writes (RFC 6455): unmasked, whole,
// one frame per message. Internal to the library; the server core frames a
// message once for all its browser players with these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelvaunty {

// A notification's first byte in a WebSocket message; a response's is
// always '{' (an object text).
inline constexpr char websocket_notification_mark = '!';

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF):
// what a browser accepts in a text message.
bool is_utf8(std::string_view text);

// How many of the `n` bytes at `p` are whole valid sequences: up to the
// first one that is invalid (`*bad` then) or cut short by the end (a prefix
// that more bytes may still complete), for a check that goes on as bytes
// come.
size_t utf8_prefix(const unsigned char* p, size_t n, bool* bad);

// The header of one final, unmasked frame of `opcode` carrying `length`
// bytes, written to `out` (room for 10 bytes); its size.
size_t websocket_frame_header(unsigned opcode, uint64_t length, unsigned char* out);

// One game message as its WebSocket frame: a notification gets its mark
// first; a text that is not UTF-8 goes as a binary message, which a browser
// takes as it is, where a text message would end the connection.
std::string websocket_message_frame(std::string_view text, bool notification);

}  // namespace kestrelvaunty
