#include "kestrelvaunty/game/object.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "kestrelvaunty/json/json_encoder.hpp"
#include "kestrelvaunty/json/json_parser.hpp"
#include "kestrelvaunty/util/str.hpp"

namespace kestrelvaunty {

namespace {

// Magnitudes from here on have an integer part that ftoa cannot hold.
constexpr float ftoa_limit = 2147483648.0F;

// The text for a message, its line ends and NUL bytes shown as escapes.
std::string quoted(std::string_view text)
{
    std::string shown = "« ";
    for (const char c : text) {
        shown += c == '\n'   ? std::string("\\n")
                 : c == '\r' ? std::string("\\r")
                 : c == '\0' ? std::string("\\0")
                             : std::string(1, c);
    }
    return shown + " »";
}

void check_text(std::string_view text, const char* what)
{
    for (const char c : text) {
        const char* why = c == '"'    ? "un guillemet"
                          : c == '\\' ? "une barre oblique inverse"
                          : c == '\n' ? "un saut de ligne"
                          : c == '\r' ? "un retour chariot"
                          : c == '\0' ? "un octet nul"
                                      : nullptr;
        if (why != nullptr) {
            throw InvalidValue(std::string(what) + " " + quoted(text) + " contient " + why +
                               ", que le dialecte JSON ne transporte pas");
        }
    }
}

void check_no(std::string_view text, std::string_view bytes, const char* where)
{
    if (text.find_first_of(bytes) != std::string_view::npos) {
        throw InvalidValue("le texte " + quoted(text) + " contient « " + std::string(bytes) + " », interdit " + where);
    }
}

void check_nestable(const Object& object);

// A value inside a nested object: no brace in its texts.
void check_nestable(const Value& value)
{
    if (const std::string* text = value.text()) {
        check_no(*text, "{}", "dans un objet imbriqué");
    } else if (const Object* inner = value.object()) {
        check_nestable(*inner);
    } else if (const Array* array = value.array()) {
        for (const Value& element : array->values()) {
            check_nestable(element);
        }
    }
}

void check_nestable(const Object& object)
{
    for (const Member& m : object.members()) {
        check_no(m.key, "{}", "dans un objet imbriqué");
        check_nestable(m.value);
    }
}

// A value inside an array: no array, no ']' in its texts, and its objects
// nestable.
void check_in_array(const Value& value)
{
    if (value.array() != nullptr) {
        throw InvalidValue("un tableau dans un tableau : le dialecte JSON termine un tableau à son premier « ] »");
    }
    if (const std::string* text = value.text()) {
        check_no(*text, "]", "dans un tableau");
    } else if (const Object* inner = value.object()) {
        check_nestable(*inner);
        for (const Member& m : inner->members()) {
            check_no(m.key, "]", "dans un tableau");
            check_in_array(m.value);
        }
    }
}

std::string entry_text(const char* start, int32_t length)
{
    return std::string(start, static_cast<size_t>(length));
}

// The decimals a number was written with (at most 9), for writing it back.
int decimals_of(const std::string& slice)
{
    const size_t point = slice.find('.');
    int decimals = 0;
    while (point != std::string::npos && decimals < 9 && point + 1 + static_cast<size_t>(decimals) < slice.size() &&
           slice[point + 1 + static_cast<size_t>(decimals)] >= '0' &&
           slice[point + 1 + static_cast<size_t>(decimals)] <= '9') {
        decimals++;
    }
    return decimals;
}

// The elements of an array slice "[a, b, c]": split at the commas outside
// strings and nested objects, each read as the value of a one-member object.
std::optional<Array> read_array(const std::string& slice)
{
    std::vector<std::string> elements;
    std::string current;
    bool in_string = false;
    int depth = 0;
    for (size_t i = 1; i + 1 < slice.size(); i++) {
        const char c = slice[i];
        if (c == '"') {
            in_string = !in_string;
        } else if (!in_string && c == '{') {
            depth++;
        } else if (!in_string && c == '}') {
            depth--;
        } else if (!in_string && depth == 0 && c == ',') {
            elements.push_back(std::move(current));
            current.clear();
            continue;
        }
        current += c;
    }
    if (current.find_first_not_of(' ') != std::string::npos || !elements.empty()) {
        elements.push_back(std::move(current));
    }
    Array array;
    for (std::string& element : elements) {
        const size_t first = element.find_first_not_of(' ');
        if (first == std::string::npos) {
            return std::nullopt;
        }
        const std::optional<Object> holder = Object::parse("{\"v\": " + element.substr(first) + "}");
        if (!holder || holder->size() != 1) {
            return std::nullopt;
        }
        array.push_back(holder->members()[0].value);
    }
    return array;
}

}  // namespace

// --- Value ----------------------------------------------------------------------

Value::Value(IntegerTag, int value) : kind_(Kind::integer), integer_(value) {}

int Value::out_of_range()
{
    throw InvalidValue("entier hors des 32 bits que le dialecte JSON écrit");
}

Value::Value(double value) : Value(Number{value, 2}) {}

Value::Value(Number value) : kind_(Kind::number), number_(value.value), decimals_(value.decimals)
{
    if (value.decimals < 0 || value.decimals > 9) {
        throw InvalidValue("nombre de décimales hors de 0 à 9 : " + std::to_string(value.decimals));
    }
    if (!std::isfinite(value.value) || std::fabs(value.value) >= double(ftoa_limit) ||
        std::fabs(static_cast<float>(value.value)) >= ftoa_limit) {
        throw InvalidValue("nombre hors de ce que ftoa écrit (fini, de valeur absolue inférieure à 2^31) : " +
                           std::to_string(value.value));
    }
}

Value::Value(bool value) : kind_(Kind::boolean), integer_(value ? 1 : 0) {}

Value::Value(const char* text) : Value(std::string(text != nullptr ? text : "")) {}

Value::Value(std::string_view text) : Value(std::string(text)) {}

Value::Value(std::string text) : kind_(Kind::text), text_(std::move(text))
{
    check_text(text_, "le texte");
}

Value::Value(Object object) : kind_(Kind::object)
{
    check_nestable(object);
    object_.push_back(std::move(object));
}

Value::Value(Array array) : kind_(Kind::array)
{
    for (const Value& element : array.values()) {
        check_in_array(element);
    }
    array_.push_back(std::move(array));
}

std::optional<int> Value::integer() const
{
    if (kind_ == Kind::integer) {
        return integer_;
    }
    if (kind_ == Kind::number && std::trunc(number_) == number_ && number_ >= -2147483648.0 &&
        number_ <= 2147483647.0) {
        return static_cast<int>(number_);
    }
    return std::nullopt;
}

std::optional<double> Value::number() const
{
    if (kind_ == Kind::integer) {
        return integer_;
    }
    if (kind_ == Kind::number) {
        return number_;
    }
    return std::nullopt;
}

std::optional<bool> Value::boolean() const
{
    if (kind_ != Kind::boolean) {
        return std::nullopt;
    }
    return integer_ != 0;
}

const Object* Value::object() const
{
    return kind_ == Kind::object && !object_.empty() ? &object_[0] : nullptr;
}

const Array* Value::array() const
{
    return kind_ == Kind::array && !array_.empty() ? &array_[0] : nullptr;
}

std::string Value::encode() const
{
    switch (kind_) {
    case Kind::integer:
        return std::to_string(integer_);
    case Kind::number: {
        char buffer[32];
        ftoa(buffer, decimals_, static_cast<float>(number_));
        return buffer;
    }
    case Kind::boolean:
        return integer_ != 0 ? "true" : "false";
    case Kind::text:
        return "\"" + text_ + "\"";
    case Kind::object:
        return object_.empty() ? "{}" : object_[0].encode();
    case Kind::array: {
        std::string out = "[";
        if (!array_.empty()) {
            for (const Value& element : array_[0].values()) {
                out += (out.size() > 1 ? ", " : "") + element.encode();
            }
        }
        return out + "]";
    }
    }
    return {};
}

bool operator==(const Value& a, const Value& b)
{
    if (a.kind_ != b.kind_) {
        return false;
    }
    switch (a.kind_) {
    case Value::Kind::integer:
    case Value::Kind::boolean:
        return a.integer_ == b.integer_;
    case Value::Kind::number:
        return a.number_ == b.number_;
    case Value::Kind::text:
        return a.text_ == b.text_;
    case Value::Kind::object:
        return a.object_ == b.object_;
    case Value::Kind::array:
        return a.array_ == b.array_;
    }
    return false;
}

// --- Array ----------------------------------------------------------------------

Array::Array(std::initializer_list<Value> values) : values_(values) {}

Array::Array(std::vector<Value> values) : values_(std::move(values)) {}

void Array::push_back(Value value)
{
    values_.push_back(std::move(value));
}

// --- Object ---------------------------------------------------------------------

Member::Member(std::string_view k, Value v) : key(k), value(std::move(v))
{
    check_text(key, "la clé");
}

Object::Object(std::initializer_list<Member> members) : members_(members) {}

Object& Object::set(std::string_view key, Value value)
{
    members_.emplace_back(key, std::move(value));
    return *this;
}

const Value* Object::find(std::string_view key) const
{
    for (const Member& m : members_) {
        if (m.key == key) {
            return &m.value;
        }
    }
    return nullptr;
}

std::optional<int> Object::integer(std::string_view key) const
{
    const Value* v = find(key);
    return v != nullptr ? v->integer() : std::nullopt;
}

std::optional<double> Object::number(std::string_view key) const
{
    const Value* v = find(key);
    return v != nullptr ? v->number() : std::nullopt;
}

std::optional<bool> Object::boolean(std::string_view key) const
{
    const Value* v = find(key);
    return v != nullptr ? v->boolean() : std::nullopt;
}

std::optional<std::string> Object::text(std::string_view key) const
{
    const Value* v = find(key);
    if (v == nullptr || v->text() == nullptr) {
        return std::nullopt;
    }
    return *v->text();
}

std::optional<Object> Object::object(std::string_view key) const
{
    const Value* v = find(key);
    if (v == nullptr || v->object() == nullptr) {
        return std::nullopt;
    }
    return *v->object();
}

std::optional<Array> Object::array(std::string_view key) const
{
    const Value* v = find(key);
    if (v == nullptr || v->array() == nullptr) {
        return std::nullopt;
    }
    return *v->array();
}

void Object::encode_into(JsonEncoder* encoder) const
{
    for (const Member& m : members_) {
        const char* key = m.key.c_str();
        const Value& v = m.value;
        switch (v.kind()) {
        case Value::Kind::integer:
            add_integer(encoder, key, v.integer_);
            break;
        case Value::Kind::number:
            add_number(encoder, key, v.decimals_, v.number_);
            break;
        case Value::Kind::boolean:
            add_boolean(encoder, key, v.integer_);
            break;
        case Value::Kind::text:
            add_string(encoder, key, v.text_.c_str());
            break;
        case Value::Kind::object: {
            JsonEncoder inner;
            ini_encoder(&inner);
            if (const Object* o = v.object()) {
                o->encode_into(&inner);
            }
            add_object(encoder, key, inner);
            clean_json_encoder(&inner);
            break;
        }
        case Value::Kind::array:
            add_array(encoder, key, v.encode().c_str());
            break;
        }
    }
}

std::string Object::encode() const
{
    JsonEncoder encoder;
    ini_encoder(&encoder);
    encode_into(&encoder);
    std::unique_ptr<char, decltype(&std::free)> text(json_encode(&encoder), &std::free);
    clean_json_encoder(&encoder);
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    return text.get();
}

Object Object::from_parser(const JsonParser* parser)
{
    Object object;
    if (parser == nullptr) {
        return object;
    }
    object.members_.reserve(static_cast<size_t>(parser->count));
    for (int i = 0; i < parser->count; i++) {
        std::string slice = entry_text(parser->values[i], parser->value_lengths[i]);
        Value value(Value::IntegerTag{}, 0);
        switch (parser->types[i]) {
        case JSON_STRING:
            // Taken as received: the parser never leaves a quote in it, and a
            // game that sends it on makes a new value, which is checked.
            value.kind_ = Value::Kind::text;
            value.text_ = std::move(slice);
            break;
        case JSON_NUMBER: {
            // A whole number without a point or an exponent within 32 bits is
            // an integer, anything else a number; kept as read, even beyond
            // what ftoa writes (only what the game makes is checked).
            const double number = std::strtod(slice.c_str(), nullptr);
            if (slice.find_first_of(".eE") == std::string::npos && number >= -2147483648.0 && number <= 2147483647.0) {
                value.integer_ = static_cast<int>(number);
            } else {
                value.kind_ = Value::Kind::number;
                value.number_ = number;
                value.decimals_ = decimals_of(slice);
            }
            break;
        }
        case JSON_BOOLEAN:
            value = Value(slice[0] == 't');
            break;
        case JSON_ARRAY:
            value.kind_ = Value::Kind::array;
            if (std::optional<Array> array = read_array(slice)) {
                value.array_.push_back(std::move(*array));
            }
            break;
        case JSON_OBJECT:
            value.kind_ = Value::Kind::object;
            if (std::optional<Object> inner = parse(slice)) {
                value.object_.push_back(std::move(*inner));
            }
            break;
        default:
            continue;
        }
        Member member("", std::move(value));
        member.key = entry_text(parser->keys[i], parser->key_lengths[i]);
        object.members_.push_back(std::move(member));
    }
    return object;
}

std::optional<Object> Object::parse(std::string_view text)
{
    const std::string copy(text);
    JsonParser parser{};
    if (json_parse(&parser, copy.c_str()) != 0) {
        return std::nullopt;
    }
    Object object = from_parser(&parser);
    clean_json_parser(&parser);
    return object;
}

}  // namespace kestrelvaunty
