// Attribute tables of the classes that hold one record: each attribute is listed once, as its
// name, the record's member and its doc, and the constructor's keywords and conversions, the
// getters and the setters are made from that list.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "boundary.hpp"
#include "config/settings.hpp"
#include "convert.hpp"
#include "type_support.hpp"
#include "util/secret.hpp"

namespace kiv::py {

// ---- conversions, chosen by the member's type ----

template <class T>
struct As {};

inline Ref value_to_python(const std::string& value) { return utf8_to_str(value); }

inline Ref value_to_python(const ScopeSet& scopes) {
    Ref set = check(PySet_New(nullptr));
    for (const std::string& scope : scopes) {
        Ref text = utf8_to_str(scope);
        check_status(PySet_Add(set.get(), text.get()));
    }
    return set;
}

inline Ref value_to_python(const ClientSecret& value) { return to_python(value); }

template <class T>
Ref value_to_python(const std::optional<T>& value) {
    return value ? value_to_python(*value) : Ref::borrow(Py_None);
}

inline std::string value_from_python(PyObject* object, As<std::string>) {
    return extract_string(object);
}

inline ClientSecret value_from_python(PyObject* object, As<ClientSecret>) {
    return ClientSecret(extract_string(object));
}

// None is absent.
inline std::optional<std::string> value_from_python(PyObject* object,
                                                    As<std::optional<std::string>>) {
    if (object == Py_None) return std::nullopt;
    return extract_string(object);
}

inline std::optional<ScopeSet> value_from_python(PyObject* object, As<std::optional<ScopeSet>>) {
    return extract_scopes(object);
}

// ---- attributes ----

template <class B>
using BoxValue = std::remove_cvref_t<decltype(std::declval<B&>().value)>;

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using type = T;
};
template <auto Member>
using MemberType = typename MemberOf<decltype(Member)>::type;

// One attribute of the class whose instances are boxes B.
template <class B>
struct Attribute {
    const char* name;
    const char* doc;
    getter get;
    setter set;  // none: read-only
    // The constructor's conversion of the argument into the record; its errors carry the note
    // naming the argument.
    void (*init)(BoxValue<B>& record, PyObject* argument, const char* name);
};

template <class B, auto Member>
PyObject* get_member(PyObject* self, void*) {
    return guard([&] {
        B* box = as_box<B>(self);
        if constexpr (requires { box->borrow; }) {
            ReadBorrow reading(box->borrow);
            return value_to_python(box->value.*Member);
        } else {
            return value_to_python(box->value.*Member);
        }
    });
}

// Converts first, so a failed conversion leaves the instance as it was.
template <class B, auto Member>
int set_member(PyObject* self, PyObject* value, void* closure) {
    return guard_status([&] {
        const char* name = static_cast<const Attribute<B>*>(closure)->name;
        refuse_delete(value, name);
        MemberType<Member> converted = convert_argument(
            name, [&] { return value_from_python(value, As<MemberType<Member>>{}); });
        B* box = as_box<B>(self);
        WriteBorrow writing(box->borrow);
        box->value.*Member = std::move(converted);
    });
}

template <class R, auto Member>
void init_member(R& record, PyObject* argument, const char* name) {
    record.*Member = convert_argument(
        name, [&] { return value_from_python(argument, As<MemberType<Member>>{}); });
}

template <class B, auto Member>
constexpr Attribute<B> read_write(const char* name, const char* doc) {
    return {name, doc, get_member<B, Member>, set_member<B, Member>,
            init_member<BoxValue<B>, Member>};
}

template <class B, auto Member>
constexpr Attribute<B> read_only(const char* name, const char* doc) {
    return {name, doc, get_member<B, Member>, nullptr, init_member<BoxValue<B>, Member>};
}

// The constructor's conversion of each attribute's argument, in order, from the leading
// `values`.
template <class B, std::size_t N, std::size_t M>
void init_members(const std::array<Attribute<B>, N>& attributes, BoxValue<B>& record,
                  const std::array<PyObject*, M>& values) {
    static_assert(N <= M);
    for (std::size_t i = 0; i < N; ++i) attributes[i].init(record, values[i], attributes[i].name);
}

// The class's getset table: one entry per attribute, then `extra`, then the end marker. The
// attributes must outlive the class (a table at namespace scope): each entry points to its own.
template <class B, std::size_t N, std::size_t E = 0>
std::array<PyGetSetDef, N + E + 1> getset_of(const std::array<Attribute<B>, N>& attributes,
                                             const std::array<PyGetSetDef, E>& extra = {}) {
    std::array<PyGetSetDef, N + E + 1> out{};
    std::size_t i = 0;
    for (const Attribute<B>& a : attributes) {
        out[i++] = {a.name, a.get, a.set, a.doc, const_cast<Attribute<B>*>(&a)};
    }
    for (const PyGetSetDef& d : extra) out[i++] = d;
    out[i] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    return out;
}

// The attributes' names, then `extra`.
template <class B, std::size_t N, class... Extra>
constexpr std::array<const char*, N + sizeof...(Extra)> keyword_names(
    const std::array<Attribute<B>, N>& attributes, Extra... extra) {
    std::array<const char*, N + sizeof...(Extra)> out{};
    std::size_t i = 0;
    for (const Attribute<B>& a : attributes) out[i++] = a.name;
    ((out[i++] = extra), ...);
    return out;
}

// A constructor's keyword arguments: the first `required` must be given, the others default to
// None.
template <std::size_t N>
class Signature {
  public:
    Signature(const std::array<const char*, N>& names, std::size_t required, std::string function)
        : required_(required) {
        for (std::size_t i = 0; i < N; ++i) {
            keywords_[i] = names[i];
            if (i == required) format_ += '|';
            format_ += 'O';
        }
        keywords_[N] = nullptr;
        format_ += ':' + function;
    }

    // Borrowed references, one per keyword.
    std::array<PyObject*, N> parse(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, N> values{};
        for (std::size_t i = required_; i < N; ++i) values[i] = Py_None;
        const bool parsed = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return PyArg_ParseTupleAndKeywords(args, kwargs, format_.c_str(),
                                               const_cast<char**>(keywords_.data()),
                                               &values[I]...) != 0;
        }(std::make_index_sequence<N>{});
        if (!parsed) throw ErrorAlreadySet{};
        return values;
    }

    // "Class(a, b, c=None)", the first line of the class's doc.
    std::string text(std::string_view class_name) const {
        std::string out(class_name);
        out += '(';
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) out += ", ";
            out += keywords_[i];
            if (i >= required_) out += "=None";
        }
        out += ')';
        return out;
    }

  private:
    std::array<const char*, N + 1> keywords_{};
    std::string format_;
    std::size_t required_;
};

}  // namespace kiv::py
