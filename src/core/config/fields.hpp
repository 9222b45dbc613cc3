// Field tables of the configuration files' records: each record lists its fields once, in the
// order of the files' positional form, and the readers are made from that list.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kiv {

// What reading does with a field that the file leaves out.
enum class WhenAbsent {
    Keep,      // the record's own default stays
    Required,  // the file fails with "missing field `key`"
    Fallback,  // the field takes `fallback()`, read when the file is read
};

template <class Record, class T>
struct Field {
    std::string_view key;
    T Record::* member;
    WhenAbsent absent = WhenAbsent::Keep;
    T (*fallback)() = nullptr;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::* member) {
    return {key, member, WhenAbsent::Keep, nullptr};
}

template <class Record, class T>
constexpr Field<Record, T> required_field(std::string_view key, T Record::* member) {
    return {key, member, WhenAbsent::Required, nullptr};
}

template <class Record, class T>
constexpr Field<Record, T> field_or(std::string_view key, T Record::* member, T (*fallback)()) {
    return {key, member, WhenAbsent::Fallback, fallback};
}

// How short an array may be that writes the record by position.
enum class Positional {
    Prefix,    // any leading part; the fields left out count as absent
    Complete,  // every field
};

template <class Record, class... F>
struct RecordFields {
    std::string_view name;  // the record's name in messages: "struct <name>"
    Positional positional;
    std::tuple<F...> fields;

    static constexpr std::size_t size = sizeof...(F);
    constexpr std::size_t least_length() const {
        return positional == Positional::Complete ? size : 0;
    }
};

template <class Record, class... T>
constexpr RecordFields<Record, Field<Record, T>...> record_fields(std::string_view name,
                                                                  Positional positional,
                                                                  Field<Record, T>... fields) {
    return {name, positional, std::tuple<Field<Record, T>...>(fields...)};
}

// A record with a field table: `fields_of(std::type_identity<R>{})` names it, found by argument
// lookup next to the record.
template <class R>
concept HasFields = requires { fields_of(std::type_identity<R>{}); };

}  // namespace kiv
