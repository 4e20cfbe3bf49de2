#pragma once
// Builds the text of one JSON object from member fragments. Nothing is
// escaped: keys and values are written byte for byte.

#include <cstdint>

namespace kestrelvaunty {

// One finished member fragment, in a doubly linked chain.
struct EncoderNode {
    EncoderNode* prev;
    EncoderNode* next;
    char* text;  // owned copy
};

// One object under construction. The record belongs to the caller and is
// small enough to pass by value; copies share nodes, and only one is cleaned.
struct JsonEncoder {
    EncoderNode* first;
    EncoderNode* last;
    // Sum over counted fragments (all but add_node's) of their length + 2;
    // equals the encoded length when every fragment was counted. Negative
    // once an add ran out of memory: the encoder then takes no more members
    // and encodes to null until it is cleaned.
    int32_t length;
};

// Makes the encoder empty without releasing anything.
void ini_encoder(JsonEncoder* encoder);

// Typed members: "key": value.
void add_string(JsonEncoder* encoder, const char* key, const char* value);
// The value is written by ftoa in single precision with `decimals` fraction
// digits, truncated. A value that ftoa cannot write as itself (NaN, an
// infinity, or a magnitude of 2^31 or more once in single precision, such as
// 1e300 or 2147483648.0) is refused: no member is added, one report line says
// so, and the encoder stays usable, its other members as they were.
void add_number(JsonEncoder* encoder, const char* key, int decimals, double value);
void add_integer(JsonEncoder* encoder, const char* key, int32_t value);
void add_boolean(JsonEncoder* encoder, const char* key, int flag);
void add_array(JsonEncoder* encoder, const char* key, const char* array_text);
// The inner encoder is only read; its owner still cleans it.
void add_object(JsonEncoder* encoder, const char* key, JsonEncoder inner);

// A ready-made fragment, counted in `length`.
void add_value(JsonEncoder* encoder, const char* fragment);
// A ready-made fragment, not counted in `length`.
void add_node(JsonEncoder* encoder, const char* fragment);

// Releases the node's text only; the node and its links stay. A node's text
// shares the node's allocation, so it goes when the node itself is freed:
// this call has nothing to do, and the node must not be reached again
// through an encoder that is encoded or cleaned later.
void delete_node(EncoderNode* node);

// "{" fragments joined by ", " "}" as a new text (caller frees), or null when
// memory runs out or an add failed; the encoder is unchanged.
char* json_encode(const JsonEncoder* encoder);

// The object text between `before` and `after`, in one new text (caller
// frees), or null as for json_encode: a whole message such as the object and
// its line end, built in one allocation.
char* json_encode_framed(const JsonEncoder* encoder, const char* before, const char* after);

// Releases every node; the encoder is empty and usable again.
void clean_json_encoder(JsonEncoder* encoder);

}  // namespace kestrelvaunty
