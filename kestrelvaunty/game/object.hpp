#pragma once
// Objects of the library's JSON dialect as C++ values: built from an
// initialiser list, read by whole key with std::optional results, written
// through the library's encoder (json_encode) and read through its parser
// (json_parse).
//
// The dialect escapes nothing, so what it cannot carry is refused when a
// value is made, with InvalidValue, never on the wire:
// - a text holding a double quote, a backslash, a line break or a carriage
//   return (keys alike);
// - an integer outside 32 bits, a number whose single-precision magnitude
//   is 2^31 or more, not a number or infinite (what ftoa writes), or a count
//   of decimals outside 0..9;
// - inside a nested object (or an object of an array), a text holding a
//   brace, which the parser counts when it finds where the object ends;
// - inside an array, a text holding ']' or another array: the parser ends an
//   array at its first ']'.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrelvaunty {

struct JsonEncoder;
struct JsonParser;

// A value or a key that the dialect cannot carry.
class InvalidValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Value;
class Object;

// A number written with a given count of fraction digits, truncated as ftoa
// writes them. A plain double is written with two.
struct Number {
    double value;
    int decimals = 2;
};

// An array of values: Array{1, 2, 3}, Array{"a", "b"}, Array{Object{...}}.
class Array {
public:
    Array() = default;
    Array(std::initializer_list<Value> values);
    explicit Array(std::vector<Value> values);

    void push_back(Value value);
    const std::vector<Value>& values() const { return values_; }
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Value& operator[](size_t i) const { return values_[i]; }

    friend bool operator==(const Array&, const Array&) = default;

private:
    std::vector<Value> values_;
};

// One member of an object: {"x", 3}.
struct Member;

class Object {
public:
    Object() = default;
    Object(std::initializer_list<Member> members);

    // Adds a member at the end (a key added twice is written twice; reads
    // take the first).
    Object& set(std::string_view key, Value value);

    // Whole-key reads: the first member of exactly that key, when it has the
    // type asked for. integer() takes only a whole number within 32 bits
    // (27.8 is not one); number() any number.
    std::optional<int> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    std::optional<Object> object(std::string_view key) const;
    std::optional<Array> array(std::string_view key) const;
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    const std::vector<Member>& members() const { return members_; }
    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }

    // The object's text, as the encoder writes it ({"x": 3, "name": "a"}).
    std::string encode() const;
    // Fills an initialised encoder with the members (the caller cleans it).
    void encode_into(JsonEncoder* encoder) const;

    // What the parser read: every member, in order; nested objects parsed in
    // turn. A text that does not parse gives nullopt.
    static std::optional<Object> parse(std::string_view text);
    static Object from_parser(const JsonParser* parser);

    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { integer, number, boolean, text, object, array };

    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Value(T value) : Value(IntegerTag{}, std::in_range<std::int32_t>(value) ? static_cast<int>(value) : out_of_range())
    {
    }
    Value(double value);
    Value(Number value);
    Value(bool value);
    Value(const char* text);
    Value(std::string text);
    Value(std::string_view text);
    Value(Object object);
    Value(Array array);

    Kind kind() const { return kind_; }
    // The integer of an integer value, or of a number value that is whole
    // and within 32 bits.
    std::optional<int> integer() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    const std::string* text() const { return kind_ == Kind::text ? &text_ : nullptr; }
    const Object* object() const;
    const Array* array() const;

    // The value's text as the encoder writes it in an array or an object.
    std::string encode() const;

    friend bool operator==(const Value&, const Value&);

private:
    struct IntegerTag {};
    Value(IntegerTag, int value);
    [[noreturn]] static int out_of_range();
    friend class Object;
    friend class Array;

    Kind kind_ = Kind::integer;
    int integer_ = 0;
    double number_ = 0;
    int decimals_ = 0;
    std::string text_;
    // Shared, read-only once made: values are copied freely.
    std::vector<Object> object_;  // one element for an object
    std::vector<Array> array_;    // one element for an array
};

struct Member {
    Member(std::string_view key, Value value);

    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Object& a, const Object& b)
{
    return a.members_ == b.members_;
}

}  // namespace kestrelvaunty
