// ClientConfiguration (immutable, loaded or built) and ClientConfigurationBuilder (mutable).
#include "attributes.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "client/builder.hpp"
#include "client/loader.hpp"
#include "config/load_error.hpp"
#include "exceptions.hpp"
#include "login_calls.hpp"
#include "token_calls.hpp"
#include "type_support.hpp"

namespace kiv::py {
namespace {

using ConfigurationBox = Box<ClientConfiguration>;
using BuilderBox = MutableBox<ClientConfigurationBuilder>;

// Follows the constructor's signature.
constexpr const char* kConfigurationDoc =
    "A configuration suitable for use as a KIV API Client.\n"
    "\n"
    "This configuration can be constructed in a few ways.\n"
    "\n"
    "The most common way is to use [`ClientConfiguration::load_default`]. This will load the\n"
    "configuration associated with your default KIV profile.\n"
    "\n"
    "When loading your config, any values set by environment variables will override the values "
    "in\n"
    "your configuration files.\n"
    "\n"
    "You can also build a configuration from scratch using [`ClientConfigurationBuilder`]. Using "
    "a\n"
    "builder bypasses configuration files and environment overrides.";

// The first line and the "--" line form the text signature that introspection reads from a
// docstring; the rest is the shown text.
constexpr const char* kBuilderDoc =
    "ClientConfigurationBuilder()\n--\n\n"
    "Builder for [`ClientConfiguration`](struct.ClientConfiguration.html).\n";

// Docstring of the builder's hand-written oauth_session property.
constexpr const char* kOAuthSessionDoc =
    "Provides a single, semi-shared access to user credential tokens.\n"
    "\n"
    "Note that the tokens are *not* shared when the `ClientConfiguration` is created multiple\n"
    "times, e.g. through [`ClientConfiguration::load_default`].";

// Used by the slots, whose self is an instance of the class; callers holding an arbitrary object
// check its type first, as as_client_configuration does.
ConfigurationBox* config_box(PyObject* self) { return as_box<ConfigurationBox>(self); }
BuilderBox* builder_box(PyObject* self) { return as_box<BuilderBox>(self); }

// The `oauth_session` argument or builder value: None, or a copy of an OAuthSession's value.
std::optional<OAuthSession> extract_optional_session(PyObject* object) {
    // None means no session. Any other object goes through oauth_session_from_python, which raises
    // TypeError unless it is an OAuthSession.
    if (object == Py_None) return std::nullopt;
    return oauth_session_from_python(object);
}

// Always wraps with the process-wide type object, unlike configuration_new, which uses the type it
// was called on.
Ref configuration_to_python(ClientConfiguration value) {
    return new_box<ConfigurationBox>(client_configuration_type_object(), std::move(value));
}

// The URL attributes of both classes, in the constructor's order.
struct UrlField {
    const char* name;
    const char* doc;
    // Member of ConfigurationTexts, the part of ClientConfiguration that holds the URLs read by
    // the read-only attributes.
    std::string ConfigurationTexts::* value;
    // The builder's counterpart: an empty optional means the URL is not set.
    std::optional<std::string> OptionalConfigurationTexts::* builder_value;
};

constexpr UrlField kUrlFields[] = {
    {"api_url", "The URL for the KIV REST API.", &ClientConfiguration::api_url,
     &ClientConfigurationBuilder::api_url},
    {"grpc_api_url", "The URL for the KIV gRPC API.", &ClientConfiguration::grpc_api_url,
     &ClientConfigurationBuilder::grpc_api_url},
    {"tarskc_url", "The URL of the tarskc server.", &ClientConfiguration::tarskc_url,
     &ClientConfigurationBuilder::tarskc_url},
    {"jyx_url", "The URL of the JYX server.", &ClientConfiguration::jyx_url,
     &ClientConfigurationBuilder::jyx_url},
};
// Four URLs, so oauth_session sits at index 4 of the parsed constructor values.
constexpr std::size_t kUrlCount = std::size(kUrlFields);

// Expands the index pack at compile time into one read-only attribute per entry: I = 0 gives an
// api_url attribute reading ClientConfiguration::api_url.
constexpr auto kConfigurationAttributes = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{
        read_only<ConfigurationBox, kUrlFields[I].value>(kUrlFields[I].name, kUrlFields[I].doc)...};
}(std::make_index_sequence<kUrlCount>{});

// Read-write attributes of the builder; they also name the constructor's parameters and fill its
// builder.
constexpr auto kBuilderAttributes = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{read_write<BuilderBox, kUrlFields[I].builder_value>(kUrlFields[I].name,
                                                                          kUrlFields[I].doc)...};
}(std::make_index_sequence<kUrlCount>{});

// The builder's URLs, then `oauth_session`.
const Signature<kUrlCount + 1>& configuration_signature() {
    // Built on the first call and shared by configuration_new and the class docstring, so the
    // parameters and the shown signature cannot drift apart. Its names are the four URLs followed
    // by oauth_session.
    static const Signature<kUrlCount + 1> instance(
        keyword_names(kBuilderAttributes, "oauth_session"), 0, "ClientConfiguration.__new__");
    return instance;
}

PyObject* configuration_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // values[0] to values[3] are the URLs, values[kUrlCount] is oauth_session.
        const auto values = configuration_signature().parse(args, kwargs);
        ClientConfigurationBuilder builder;
        // Sets the builder's URL members from the first kUrlCount values through the same
        // attribute definitions the builder's setters use.
        init_members(kBuilderAttributes, builder, values);
        // The conversion runs under the argument's name, so a TypeError from a wrong session
        // object reports the oauth_session argument.
        std::optional<OAuthSession> session = convert_argument(
            "oauth_session", [&] { return extract_optional_session(values[kUrlCount]); });
        set_builder_oauth_session(builder, std::move(session));
        Result<ClientConfiguration, ClientConfigurationBuilderError> built =
            build_client_configuration_with_defaults(builder);
        // Treated as an internal invariant failure rather than a user error: set_error turns it
        // into the internal error. builder_build instead raises the builder error for the caller.
        if (!built) {
            invariant_violated("our builder is valid regardless of which URLs are set: " +
                               built.error().debug());
        }
        // Uses the called type, so calling a subclass yields an instance of that subclass.
        return new_box<ConfigurationBox>(type, std::move(*built));
    });
}

// A loaded configuration, after one UserWarning per finding of the load (a warnings filter may
// turn it into an exception, which then fails the load).
Ref loaded_configuration_to_python(ClientConfiguration value) {
    // The warnings are moved out so the stored configuration carries none. The clear is needed
    // because a moved-from vector is left valid but in an unspecified state.
    std::vector<std::string> warnings = std::move(value.load_warnings);
    value.load_warnings.clear();
    for (const std::string& text : warnings) {
        // PyErr_WarnEx returns nonzero when a filter turns the warning into an exception. The
        // throw then stops the load before the configuration is wrapped; warnings already issued
        // stay issued.
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw ErrorAlreadySet{};
    }
    return configuration_to_python(std::move(value));
}

// An empty profile_name loads the default profile, as load_default passes. A load failure is
// converted into an exception and thrown to guard's handler.
Ref load(std::optional<std::string> profile_name) {
    Result<ClientConfiguration, LoadError> loaded =
        load_client_configuration(std::move(profile_name));
    if (!loaded) throw load_error_to_python_exception(std::move(loaded).error());
    return loaded_configuration_to_python(std::move(*loaded));
}

PyObject* configuration_load_default(PyObject*, PyObject*) {
    return guard([] { return load(std::nullopt); });
}

PyObject* configuration_load_profile(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // "O" accepts any object for profile_name; extract_string does the type check, so a
        // non-string fails under the argument's name.
        static const char* keywords[] = {"profile_name", nullptr};
        PyObject* name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_profile",
                                         const_cast<char**>(keywords), &name)) {
            throw ErrorAlreadySet{};
        }
        std::string text = convert_argument("profile_name", [&] { return extract_string(name); });
        return load(std::move(text));
    });
}

// Loads through the login path on a new event loop, then issues the same load warnings as the
// plain loads.
PyObject* configuration_load_default_with_login(PyObject*, PyObject*) {
    return guard([] {
        return loaded_configuration_to_python(load_with_login_on_new_event_loop(std::nullopt));
    });
}

PyObject* configuration_load_profile_with_login(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const char* keywords[] = {"profile_name", nullptr};
        PyObject* name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_profile_with_login",
                                         const_cast<char**>(keywords), &name)) {
            throw ErrorAlreadySet{};
        }
        std::string text = convert_argument("profile_name", [&] { return extract_string(name); });
        return loaded_configuration_to_python(load_with_login_on_new_event_loop(std::move(text)));
    });
}

// Same result as ClientConfigurationBuilder() with no arguments, but always of the base builder
// type.
PyObject* configuration_builder(PyObject*, PyObject*) {
    return guard([] {
        return new_box<BuilderBox>(client_configuration_builder_type_object(),
                                   ClientConfigurationBuilder{});
    });
}

PyObject* configuration_repr(PyObject* self) {
    return guard([&] { return utf8_to_str(client_configuration_debug(config_box(self)->value)); });
}

// Waits for the token on the calling thread; the _async variant returns an awaitable instead.
PyObject* configuration_get_bearer_access_token(PyObject* self, PyObject*) {
    return guard([&] { return get_bearer_access_token_blocking(config_box(self)->value); });
}

PyObject* configuration_get_bearer_access_token_async(PyObject* self, PyObject*) {
    return guard([&] { return get_bearer_access_token_awaitable(config_box(self)->value); });
}

// Hands over only the configuration's oauth_session member.
PyObject* configuration_get_oauth_session(PyObject* self, PyObject*) {
    return guard([&] { return get_oauth_session_blocking(config_box(self)->value.oauth_session); });
}

PyObject* configuration_get_oauth_session_async(PyObject* self, PyObject*) {
    return guard(
        [&] { return get_oauth_session_awaitable(config_box(self)->value.oauth_session); });
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // An empty keyword list with a format holding no units means any positional or keyword
        // argument raises TypeError.
        static const char* keywords[] = {nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":ClientConfigurationBuilder.__new__",
                                         const_cast<char**>(keywords))) {
            throw ErrorAlreadySet{};
        }
        return new_box<BuilderBox>(type, ClientConfigurationBuilder{});
    });
}

PyObject* builder_build(PyObject* self, PyObject*) {
    return guard([&] {
        // Holds a reader borrow of the builder for the whole build, the counterpart of the
        // setter's WriteBorrow.
        ReadBorrow reading(builder_box(self)->borrow);
        Result<ClientConfiguration, ClientConfigurationBuilderError> built =
            build_client_configuration_with_defaults(builder_box(self)->value);
        // Unlike configuration_new, a failed build here reaches the caller as the builder error's
        // Python exception.
        if (!built) throw builder_error_to_python_exception(std::move(built).error());
        return configuration_to_python(std::move(*built));
    });
}

PyObject* builder_get_oauth_session(PyObject* self, void*) {
    return guard([&] {
        ReadBorrow reading(builder_box(self)->borrow);
        const auto& field = builder_box(self)->value.oauth_session;
        // Both an unset field and an empty value read as None.
        if (!field || !*field) return Ref::borrow(Py_None);
        return to_python(**field);
    });
}

int builder_set_oauth_session(PyObject* self, PyObject* value, void*) {
    return guard_status([&] {
        // Per the setter protocol, a NULL value means deletion, which this property refuses.
        refuse_delete(value, "oauth_session");
        std::optional<OAuthSession> session =
            convert_argument("oauth_session", [&] { return extract_optional_session(value); });
        WriteBorrow writing(builder_box(self)->borrow);
        set_builder_oauth_session(builder_box(self)->value, std::move(session));
    });
}

}  // namespace

PyTypeObject* client_configuration_type_object() {
    // The type object is made on the first call and returned by every later call.
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        // Static because the type keeps pointers into the getset array for its whole life.
        static auto getset = getset_of(kConfigurationAttributes);
        // The signature text followed by "\n--\n\n" becomes the constructor's text signature,
        // ahead of the descriptive docstring.
        static const std::string doc =
            configuration_signature().text("ClientConfiguration") + "\n--\n\n" + kConfigurationDoc;
        // Static for the same reason as the getset array. The keyword-taking functions have three
        // parameters, so they pass through void* to fit the two-parameter PyCFunction field.
        static PyMethodDef methods[] = {
            {"load_default", configuration_load_default, METH_NOARGS | METH_STATIC,
             "load_default()\n--\n\n"},
            {"load_profile",
             reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(configuration_load_profile)),
             METH_VARARGS | METH_KEYWORDS | METH_STATIC, "load_profile(profile_name)\n--\n\n"},
            {"builder", configuration_builder, METH_NOARGS | METH_STATIC, "builder()\n--\n\n"},
            {"load_default_with_login", configuration_load_default_with_login,
             METH_NOARGS | METH_STATIC, "load_default_with_login()\n--\n\n"},
            {"load_profile_with_login",
             reinterpret_cast<PyCFunction>(
                 reinterpret_cast<void*>(configuration_load_profile_with_login)),
             METH_VARARGS | METH_KEYWORDS | METH_STATIC,
             "load_profile_with_login(profile_name)\n--\n\n"},
            {"get_bearer_access_token", configuration_get_bearer_access_token, METH_NOARGS,
             "get_bearer_access_token($self)\n--\n\n" KIV_BEARER_TOKEN_DOC},
            {"get_bearer_access_token_async", configuration_get_bearer_access_token_async,
             METH_NOARGS, "get_bearer_access_token_async($self)\n--\n\n"},
            {"get_oauth_session", configuration_get_oauth_session, METH_NOARGS,
             "get_oauth_session($self)\n--\n\n"
             "Get the configured [`OAuthSession`].\n"
             "\n"
             "# Errors\n"
             "\n"
             "Raises a `TokenError` if there is a problem fetching the tokens."},
            {"get_oauth_session_async", configuration_get_oauth_session_async, METH_NOARGS,
             "get_oauth_session_async($self)\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        // The GC flag plus traverse and clear let the collector visit and break a Python callable
        // that the boxed record holds.
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(configuration_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ConfigurationBox>)},
            {Py_tp_traverse, reinterpret_cast<void*>(box_traverse<ConfigurationBox>)},
            {Py_tp_clear, reinterpret_cast<void*>(box_clear<ConfigurationBox>)},
            {Py_tp_repr, reinterpret_cast<void*>(configuration_repr)},
            {Py_tp_getset, getset.data()},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        // An instance is exactly one ConfigurationBox; the class has no variable-size items.
        static PyType_Spec spec = {KIV_CLASS_NAME("ClientConfiguration"), sizeof(ConfigurationBox),
                                   0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return make_heap_type("ClientConfiguration", spec);
    });
}

PyTypeObject* client_configuration_builder_type_object() {
    static OnceCell<PyTypeObject> cell;
    return cell.get([] {
        // The URL attributes followed by the hand-written oauth_session property, whose getter and
        // setter take the builder's borrow.
        static auto getset = getset_of(
            kBuilderAttributes,
            std::array<PyGetSetDef, 1>{{{"oauth_session", builder_get_oauth_session,
                                         builder_set_oauth_session, kOAuthSessionDoc, nullptr}}});
        static PyMethodDef methods[] = {
            {"build", builder_build, METH_NOARGS, "build($self)\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(builder_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuilderBox>)},
            {Py_tp_traverse, reinterpret_cast<void*>(box_traverse<BuilderBox>)},
            {Py_tp_clear, reinterpret_cast<void*>(box_clear<BuilderBox>)},
            {Py_tp_getset, getset.data()},
            {Py_tp_methods, methods},
            {Py_tp_doc, const_cast<char*>(kBuilderDoc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {KIV_CLASS_NAME("ClientConfigurationBuilder"), sizeof(BuilderBox),
                                   0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return make_heap_type("ClientConfigurationBuilder", spec);
    });
}

// PyObject_TypeCheck also accepts subclass instances. The pointer is into the instance and is
// valid only while the object lives.
const ClientConfiguration* as_client_configuration(PyObject* object) {
    if (!PyObject_TypeCheck(object, client_configuration_type_object())) return nullptr;
    return &config_box(object)->value;
}

// Lets other code take its own reader or writer borrow of a builder instance.
BorrowFlag* client_configuration_builder_borrow(PyObject* object) {
    if (!PyObject_TypeCheck(object, client_configuration_builder_type_object())) return nullptr;
    return &builder_box(object)->borrow;
}

}  // namespace kiv::py
