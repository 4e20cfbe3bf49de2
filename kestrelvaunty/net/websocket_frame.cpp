#include "kestrelvaunty/net/websocket_frame.hpp"

#include <cstring>

namespace kestrelvaunty {

namespace {

constexpr unsigned opcode_text = 0x1;
constexpr unsigned opcode_binary = 0x2;
constexpr unsigned char final_bit = 0x80;

}  // namespace

// How many bytes from `p` are whole valid sequences: up to the first one
// that is invalid (`*bad` then) or cut short by the end of the `n` bytes (a
// prefix that may still be completed).
size_t utf8_prefix(const unsigned char* p, size_t n, bool* bad)
{
    const unsigned char* const start = p;
    const unsigned char* const end = p + n;
    *bad = false;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        size_t length;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;
            } else if (c == 0xED) {
                high = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;
            }
        } else {
            *bad = true;
            return static_cast<size_t>(p - start);
        }
        const size_t present = static_cast<size_t>(end - p) < length ? static_cast<size_t>(end - p) : length;
        if (present >= 2 && (p[1] < low || p[1] > high)) {
            *bad = true;
            return static_cast<size_t>(p - start);
        }
        for (size_t i = 2; i < present; i++) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                *bad = true;
                return static_cast<size_t>(p - start);
            }
        }
        if (present < length) {
            break;
        }
        p += length;
    }
    return static_cast<size_t>(p - start);
}

bool is_utf8(std::string_view text)
{
    bool bad;
    return utf8_prefix(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &bad) == text.size();
}

size_t websocket_frame_header(unsigned opcode, uint64_t length, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(final_bit | opcode);
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; i++) {
        out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    }
    return 10;
}

std::string websocket_message_frame(std::string_view text, bool notification)
{
    const uint64_t length = text.size() + (notification ? 1 : 0);
    // The mark is ASCII: it changes nothing of whether the text is UTF-8.
    const unsigned opcode = is_utf8(text) ? opcode_text : opcode_binary;
    unsigned char header[10];
    const size_t header_size = websocket_frame_header(opcode, length, header);
    std::string frame;
    frame.reserve(header_size + length);
    frame.append(reinterpret_cast<const char*>(header), header_size);
    if (notification) {
        frame.push_back(websocket_notification_mark);
    }
    frame.append(text);
    return frame;
}

}  // namespace kestrelvaunty
