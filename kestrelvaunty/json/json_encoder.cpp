#include "kestrelvaunty/json/json_encoder.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestrelvaunty/util/report.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kestrelvaunty {

namespace {

// What ftoa needs for any count of decimals (it writes at most 22 bytes).
constexpr size_t kNumberBufferSize = 24;

// "-2147483648" and the terminator.
constexpr size_t kIntegerBufferSize = 12;

// A node, the length of the object text up to it, and its fragment share
// one allocation, the node record first: freeing the node releases it all.
struct NodeBlock {
    EncoderNode node;
    // Bytes of the fragments from `first` through this one and of the ", "
    // between them, when this node was appended. While the node is `last`,
    // 2 more (the braces) is the object's length, add_node fragments
    // included, which `length` leaves out.
    size_t through;
};

NodeBlock* block_of(EncoderNode* node)
{
    return reinterpret_cast<NodeBlock*>(node);
}

const NodeBlock* block_of(const EncoderNode* node)
{
    return reinterpret_cast<const NodeBlock*>(node);
}

EncoderNode* new_node(size_t length)
{
    auto* block = static_cast<NodeBlock*>(std::malloc(sizeof(NodeBlock) + length + 1));
    if (block == nullptr) {
        return nullptr;
    }
    block->node.text = reinterpret_cast<char*>(block + 1);
    block->node.text[length] = '\0';
    return &block->node;
}

// An add that runs out of memory leaves the encoder failed: it takes no more
// members and encodes to null until it is cleaned, rather than giving an
// object with a member silently missing.
constexpr int32_t kFailedLength = -1;

bool has_failed(const JsonEncoder* encoder)
{
    return encoder->length < 0;
}

// A member fragment being written straight into its node's text, so that no
// scratch copy is needed.
struct Member {
    EncoderNode* node;
    char* value;  // where the value text goes
    size_t length;
};

// Allocates `"key": ` followed by room for value_length bytes and writes the
// key part and the terminator; the caller fills `value`. False when the
// encoder has failed, or when memory runs out, which fails it.
bool start_member(JsonEncoder* encoder, const char* key, size_t value_length, Member* member)
{
    if (has_failed(encoder)) {
        return false;
    }
    const size_t key_length = std::strlen(key);
    member->length = key_length + 4 + value_length;  // two quotes, ':', ' '
    member->node = new_node(member->length);
    if (member->node == nullptr) {
        encoder->length = kFailedLength;
        return false;
    }
    char* out = member->node->text;
    *out++ = '"';
    std::memcpy(out, key, key_length);
    out += key_length;
    std::memcpy(out, "\": ", 3);
    member->value = out + 3;
    return true;
}

// Links a node whose fragment of `length` bytes is written at the end of
// the chain.
void append(JsonEncoder* encoder, EncoderNode* node, size_t length, bool counted)
{
    const EncoderNode* last = encoder->last;
    block_of(node)->through = last == nullptr ? length : block_of(last)->through + 2 + length;
    node->prev = encoder->last;
    node->next = nullptr;
    if (encoder->first == nullptr) {
        encoder->first = node;
    } else {
        encoder->last->next = node;
    }
    encoder->last = node;
    if (counted) {
        encoder->length += static_cast<int32_t>(length + 2);
    }
}

// Appends the counted member `"key": value` for a value text used as is.
void append_member(JsonEncoder* encoder, const char* key, const char* value, size_t value_length)
{
    Member member;
    if (!start_member(encoder, key, value_length, &member)) {
        return;
    }
    std::memcpy(member.value, value, value_length);
    append(encoder, member.node, member.length, true);
}

// Appends a copy of a caller's fragment.
void append_copy(JsonEncoder* encoder, const char* fragment, bool counted)
{
    if (has_failed(encoder)) {
        return;
    }
    const size_t length = std::strlen(fragment);
    EncoderNode* node = new_node(length);
    if (node == nullptr) {
        encoder->length = kFailedLength;
        return;
    }
    std::memcpy(node->text, fragment, length);
    append(encoder, node, length, counted);
}

// Bytes of the object text, terminator excluded, as the appends left them:
// no walk of the chain.
size_t recorded_length(const JsonEncoder* encoder)
{
    return 2 + (encoder->last != nullptr ? block_of(encoder->last)->through : 0);
}

// Bytes of the object text, terminator excluded, by a walk of the chain. A
// copy of the record taken before later adds shares their nodes, and its
// walk goes on past its own `last`; only then does this differ from
// recorded_length.
size_t measured_length(const JsonEncoder* encoder)
{
    size_t total = 2;  // the braces
    for (const EncoderNode* node = encoder->first; node != nullptr; node = node->next) {
        total += std::strlen(node->text);
        if (node != encoder->first) {
            total += 2;  // ", "
        }
    }
    return total;
}

// Writes the object text (no terminator) at `out`, which holds `room`
// bytes. Returns its length, or room + 1 when it does not fit.
size_t write_object_within(const JsonEncoder* encoder, char* out, size_t room)
{
    char* const start = out;
    char* const limit = out + room;
    if (room < 2) {
        return room + 1;
    }
    *out++ = '{';
    for (const EncoderNode* node = encoder->first; node != nullptr; node = node->next) {
        if (node != encoder->first) {
            if (limit - out < 2) {
                return room + 1;
            }
            *out++ = ',';
            *out++ = ' ';
        }
        const size_t length = std::strlen(node->text);
        if (static_cast<size_t>(limit - out) < length) {
            return room + 1;
        }
        std::memcpy(out, node->text, length);
        out += length;
    }
    if (out >= limit) {
        return room + 1;
    }
    *out++ = '}';
    return static_cast<size_t>(out - start);
}

// 2^31: ftoa writes the value itself only for magnitudes below it.
constexpr float kFtoaLimit = 2147483648.0f;

// Narrowing a double beyond float's range is undefined behaviour; such values
// are outside what ftoa writes faithfully anyway, and add_number refuses them.
float to_single(double value)
{
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
        const float infinity = std::numeric_limits<float>::infinity();
        return value < 0 ? -infinity : infinity;
    }
    return static_cast<float>(value);
}

}  // namespace

void ini_encoder(JsonEncoder* encoder)
{
    encoder->first = nullptr;
    encoder->last = nullptr;
    encoder->length = 0;
}

void add_string(JsonEncoder* encoder, const char* key, const char* value)
{
    const size_t value_length = std::strlen(value);
    Member member;
    if (!start_member(encoder, key, value_length + 2, &member)) {
        return;
    }
    member.value[0] = '"';
    std::memcpy(member.value + 1, value, value_length);
    member.value[value_length + 1] = '"';
    append(encoder, member.node, member.length, true);
}

void add_number(JsonEncoder* encoder, const char* key, int decimals, double value)
{
    const float single = to_single(value);
    // Beyond its domain ftoa still writes a valid number, but another one
    // (2147483647 for 1e300 or an infinity, 0 for NaN): the reader would take
    // it for the value. NaN fails the comparison too.
    if (!(std::fabs(single) < kFtoaLimit)) {
        KV_REPORT_MESSAGE_LIMITED("Nombre hors de ce que le JSON écrit (NaN, infini ou valeur absolue d'au moins 2^31 "
                                  "en simple précision), membre non ajouté");
        return;
    }
    char number[kNumberBufferSize];
    ftoa(number, decimals, single);
    append_member(encoder, key, number, std::strlen(number));
}

void add_integer(JsonEncoder* encoder, const char* key, int32_t value)
{
    char number[kIntegerBufferSize];
    const auto result = std::to_chars(number, number + sizeof number, value);
    append_member(encoder, key, number, static_cast<size_t>(result.ptr - number));
}

void add_boolean(JsonEncoder* encoder, const char* key, int flag)
{
    const char* value = flag != 0 ? "true" : "false";
    append_member(encoder, key, value, std::strlen(value));
}

void add_array(JsonEncoder* encoder, const char* key, const char* array_text)
{
    append_member(encoder, key, array_text, std::strlen(array_text));
}

void add_object(JsonEncoder* encoder, const char* key, JsonEncoder inner)
{
    // An inner encoder that lost a member fails the outer one too.
    if (has_failed(&inner)) {
        encoder->length = kFailedLength;
        return;
    }
    // The inner text goes straight into the member; the inner chain is only
    // read, and stays its owner's to clean. The member's size must be exact,
    // so the inner chain is measured.
    const size_t inner_length = measured_length(&inner);
    Member member;
    if (!start_member(encoder, key, inner_length, &member)) {
        return;
    }
    write_object_within(&inner, member.value, inner_length);
    append(encoder, member.node, member.length, true);
}

void add_value(JsonEncoder* encoder, const char* fragment)
{
    append_copy(encoder, fragment, true);
}

void add_node(JsonEncoder* encoder, const char* fragment)
{
    append_copy(encoder, fragment, false);
}

void delete_node(EncoderNode* node)
{
    // The text lives in the node's own allocation, which the node's holder
    // releases with the node: there is nothing to release apart from it.
    static_cast<void>(node);
}

char* json_encode(const JsonEncoder* encoder)
{
    return json_encode_framed(encoder, "", "");
}

char* json_encode_framed(const JsonEncoder* encoder, const char* before, const char* after)
{
    if (has_failed(encoder)) {
        return nullptr;
    }
    const size_t before_length = std::strlen(before);
    const size_t after_length = std::strlen(after);
    // Sized from what the appends recorded, and written in one walk. Only a
    // record whose chain runs past what it recorded (a copy taken before
    // later adds) does not fit, and is measured instead.
    size_t object = recorded_length(encoder);
    for (int attempt = 0; attempt < 2; attempt++) {
        auto* text = static_cast<char*>(std::malloc(before_length + object + after_length + 1));
        if (text == nullptr) {
            return nullptr;
        }
        std::memcpy(text, before, before_length);
        const size_t written = write_object_within(encoder, text + before_length, object);
        if (written <= object) {
            std::memcpy(text + before_length + written, after, after_length + 1);
            return text;
        }
        std::free(text);
        object = measured_length(encoder);
    }
    return nullptr;
}

void clean_json_encoder(JsonEncoder* encoder)
{
    EncoderNode* node = encoder->first;
    while (node != nullptr) {
        EncoderNode* next = node->next;
        std::free(node);
        node = next;
    }
    ini_encoder(encoder);
}

}  // namespace kestrelvaunty
