/*
 * Checks nesting and repeated keys while the text is being parsed, then converts single values to
 * C++ types without crossing between JSON types. Fields::read stands between the two: it resolves
 * a record's names to positions once, and callers pick values by index. Fields and as_array hand
 * out pointers into the parsed tree, so that tree has to stay alive and unchanged while they are
 * in use.
 */
#include "strict_json.hpp"

#include <set>

namespace quoralin::crypto::json {
namespace {

// Objects and arrays count together: 127 open levels are accepted and the 128th is refused.
constexpr int max_depth = 127;

// Thrown from the parser callback to end parsing at once; returning false there would only drop a
// value and read on.
struct Refused {
    std::string message;
};

std::string type_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::number_float: return "floating point";
        // Signed and unsigned integers both end up here.
        default: return "integer";
    }
}

tl::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail("invalid type: " + type_text(v) + ", expected " + std::string(expected));
}

}  // namespace

Result<Json> parse(std::string_view text) {
    // One set of names per open object, innermost last. Arrays add a level of depth but no set.
    std::vector<std::set<std::string>> keys;
    int depth = 0;
    auto check = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                [[fallthrough]];
            case Json::parse_event_t::array_start:
                if (++depth > max_depth) throw Refused{"recursion limit exceeded"};
                break;
            case Json::parse_event_t::object_end:
                // Closing an object gives up its names as well as its level, so the next key is
                // checked against the enclosing object.
                keys.pop_back();
                [[fallthrough]];
            case Json::parse_event_t::array_end:
                --depth;
                break;
            case Json::parse_event_t::key:
                // {"a":{"a":1}} passes, since each object has its own set; {"a":1,"a":2} is
                // refused at the second key.
                if (!keys.back().insert(parsed.get<std::string>()).second)
                    throw Refused{"duplicate field `" + parsed.get<std::string>() + "`"};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        // The last two arguments keep exceptions on, which the handlers below rely on, and make
        // comments a syntax error.
        return Json::parse(text.begin(), text.end(), check, true, false);
    } catch (const Refused& r) {
        return fail(r.message);
    } catch (const Json::parse_error& e) {
        return fail(text.empty() ? std::string("EOF while parsing a value") : std::string(e.what()));
    }
}

Result<std::string> write(const Ordered& value) {
    try {
        return value.dump();
    } catch (const Ordered::exception& e) {
        return fail(std::string(e.what()));
    }
}

Result<Fields> Fields::read(const Json& value, std::string_view type, std::initializer_list<const char*> names) {
    Fields out;
    out.values_.assign(names.size(), nullptr);
    if (value.is_object()) {
        std::size_t i = 0;
        for (const char* name : names) {
            auto it = value.find(name);
            if (it == value.end()) return fail("missing field `" + std::string(name) + "`");
            // Stored in the order of names, whatever the order in the text. Names that were not
            // asked for are ignored.
            out.values_[i++] = &*it;
        }
        return out;
    }
    if (value.is_array()) {
        // In array form position alone identifies a member, so the length must match exactly, with
        // no missing or extra elements.
        if (value.size() != names.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(type) +
                        " with " + std::to_string(names.size()) + " elements");
        for (std::size_t i = 0; i < names.size(); ++i) out.values_[i] = &value[i];
        return out;
    }
    return invalid_type(value, type);
}

Result<std::uint64_t> as_u64(const Json& v) {
    // The parser stores integers without a minus sign as unsigned, so -1 falls through to the next
    // line and 1.0 is a wrong type.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected u64");
    return invalid_type(v, "u64");
}

Result<std::uint8_t> as_u8(const Json& v) {
    if (!v.is_number_integer()) return invalid_type(v, "u8");
    // 255 is accepted; 256 and -1 are integers out of range and get the message below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
    return fail("invalid value: integer `" + v.dump() + "`, expected u8");
}

Result<std::string> as_string(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<Uuid> as_uuid(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "UUID");
    return Uuid::parse(v.get_ref<const std::string&>());
}

// Returns a pointer to avoid copying the array; it is valid only as long as v.
Result<const Json::array_t*> as_array(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    return &v.get_ref<const Json::array_t&>();
}

// The first element that is not an integer from 0 to 255 fails the whole array.
Result<Bytes> as_byte_array(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto b = as_u8(e);
        if (!b) return fail(std::move(b.error()));
        out.push_back(*b);
    }
    return out;
}

// The reverse of as_byte_array: the bytes 0 and 255 are written as [0,255].
Ordered byte_array(std::span<const std::uint8_t> bytes) {
    Ordered out = Ordered::array();
    for (auto b : bytes) out.push_back(b);
    return out;
}

}  // namespace quoralin::crypto::json
