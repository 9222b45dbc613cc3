// Entry point of the extension module kiv_api_client_common._kiv_api_client_common: the module
// definition and its execution step, which fills the top module and the submodule
// `configuration` in a fixed order.
#include "ref.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <string>

#include "boundary.hpp"
#include "classes.hpp"
#include "config/load.hpp"
#include "config/settings.hpp"
#include "convert.hpp"
#include "exceptions.hpp"
#include "fork_hook.hpp"
#include "functions.hpp"
#include "gate.hpp"
#include "net/curl_api.hpp"
#include "standard_streams.hpp"
#include "token_calls.hpp"
#include "util/invariant.hpp"

namespace kiv::py {
namespace {

constexpr const char* kModuleDoc =
    "A suite of common functionalities for KIV client applications.\n"
    "\n"
    "This package offers reusable middleware implementations\n"
    "that can be integrated into various client libraries.\n"
    "This allows for consistent behavior across different projects\n"
    "and facilitates easier maintenance and scalability of client-side logic.\n"
    "\n"
    "\u26a0\ufe0f This package is still in early development\n"
    "and breaking changes should be expected between minor versions.\n";

// Appends `name` to the module's __all__ (made when absent), then sets the attribute.
void add(PyObject* module, const char* name, PyObject* value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    Ref all_key = check(PyUnicode_FromString("__all__"));
    Ref all = Ref::borrow(PyDict_GetItemWithError(dict, all_key.get()));
    if (!all) {
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        all = check(PyList_New(0));
        check_status(PyDict_SetItem(dict, all_key.get(), all.get()));
    } else if (!PyList_Check(all.get())) {
        raise_not_instance(all.get(), "list");
    }
    Ref name_text = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), name_text.get()) < 0) {
        PyErr_Clear();
        invariant_violated("could not append __name__ to __all__");
    }
    check_status(PyObject_SetAttr(module, name_text.get(), value));
}

#ifdef KIV_CURL_LOADER
// A wheel carries its own libcurl, named by a loader module that sits beside this one
// (CMakeLists.txt, KIV_WHEEL); the system's is never used.
void use_bundled_curl() {
    std::string path;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<const void*>(&add), &self) != 0 && self.dli_fname != nullptr) {
        path = self.dli_fname;
        const std::size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash + 1);
    }
    net::set_curl_library(path + KIV_CURL_LOADER);
}
#endif

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type_object)();
};

// In the submodule's order.
constexpr ClassEntry kClasses[] = {
    {"ClientConfiguration", client_configuration_type_object},
    {"ClientConfigurationBuilder", client_configuration_builder_type_object},
    {"AuthServer", auth_server_type_object},
    {"OAuthSession", oauth_session_type_object},
    {"RefreshToken", refresh_token_type_object},
    {"ClientCredentials", client_credentials_type_object},
    {"ClientSecret", client_secret_type_object},
    {"ExternallyManaged", externally_managed_type_object},
    {"AuthTokens", auth_tokens_type_object},
    {"SecretAccessToken", secret_access_token_type_object},
    {"SecretRefreshToken", secret_refresh_token_type_object},
    {"TokenDispatcher", token_dispatcher_type_object},
};

struct ConstantEntry {
    const char* name;
    const char* value;
};

constexpr ConstantEntry kConstants[] = {
    {"API_URL_VAR", kApiUrlVar},
    {"DEFAULT_API_URL", kDefaultApiUrl},
    {"DEFAULT_GRPC_API_URL", kDefaultGrpcApiUrl},
    {"DEFAULT_PROFILE_NAME", kDefaultProfileName},
    {"DEFAULT_TARSKC_URL", kDefaultTarskcUrl},
    {"DEFAULT_JYX_URL", kDefaultJyxUrl},
    {"DEFAULT_SECRETS_PATH", kDefaultSecretsPath},
    {"DEFAULT_SETTINGS_PATH", kDefaultSettingsPath},
    {"GRPC_API_URL_VAR", kGrpcUrlVar},
    {"PROFILE_NAME_VAR", kProfileNameVar},
    {"TARSKC_URL_VAR", kTarskcUrlVar},
    {"JYX_URL_VAR", kJyxUrlVar},
    {"SECRETS_PATH_VAR", kSecretsPathVar},
    {"SETTINGS_PATH_VAR", kSettingsPathVar},
};

struct ExceptionEntry {
    const char* name;
    ExceptionKind kind;
};

constexpr ExceptionEntry kExceptions[] = {
    {"ClientConfigurationBuilderError", ExceptionKind::ClientConfigurationBuilderError},
    {"ConfigurationError", ExceptionKind::ConfigurationError},
    {"LoadError", ExceptionKind::LoadError},
    {"TokenError", ExceptionKind::TokenError},
};

// The module functions, in their order: get_oauth_session, get_oauth_session_async,
// get_bearer_access_token, get_bearer_access_token_async, request_access_token,
// request_access_token_async. Each is bound to the submodule.
#define KIV_REQUEST_ACCESS_TOKEN_DOC                                        \
    "Request and return an updated access token using these credentials.\n" \
    "\n"                                                                    \
    "# Errors\n"                                                            \
    "\n"                                                                    \
    "Raises a `TokenError` if there's a problem providing the token."

PyMethodDef kFunctions[] = {
    {"get_oauth_session",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_get_oauth_session)),
     METH_VARARGS | METH_KEYWORDS, "get_oauth_session(tokens)\n--\n\n"},
    {"get_oauth_session_async",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_get_oauth_session_async)),
     METH_VARARGS | METH_KEYWORDS, "get_oauth_session_async(tokens)\n--\n\n"},
    {"get_bearer_access_token",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_get_bearer_access_token)),
     METH_VARARGS | METH_KEYWORDS,
     "get_bearer_access_token(configuration)\n--\n\n" KIV_BEARER_TOKEN_DOC},
    {"get_bearer_access_token_async",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_get_bearer_access_token_async)),
     METH_VARARGS | METH_KEYWORDS,
     "get_bearer_access_token_async(configuration)\n--\n\n" KIV_BEARER_TOKEN_DOC},
    {"request_access_token",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_request_access_token)),
     METH_VARARGS | METH_KEYWORDS,
     "request_access_token(session)\n--\n\n" KIV_REQUEST_ACCESS_TOKEN_DOC},
    {"request_access_token_async",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn_request_access_token_async)),
     METH_VARARGS | METH_KEYWORDS,
     "request_access_token_async(session)\n--\n\n" KIV_REQUEST_ACCESS_TOKEN_DOC},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    return guard_status([module] {
        // The type objects, the runtime and the exit hook belong to the process, and so to its
        // main interpreter: another interpreter would share the classes and outlive neither.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "kiv_api_client_common supports the main interpreter only, "
                            "not subinterpreters");
            throw ErrorAlreadySet{};
        }
        add(module, "KivApiClientError", exception_type(ExceptionKind::KivApiClientError));

        Ref sys = check(PyImport_ImportModule("sys"));
        Ref modules = check(PyObject_GetAttrString(sys.get(), "modules"));
        const std::string key = std::string(kModuleName) + ".configuration";

        Ref submodule = check(PyModule_New("configuration"));
        for (const ClassEntry& entry : kClasses) {
            add(submodule.get(), entry.name, reinterpret_cast<PyObject*>(entry.type_object()));
        }
        for (const ConstantEntry& entry : kConstants) {
            Ref value = check(PyUnicode_FromString(entry.value));
            add(submodule.get(), entry.name, value.get());
        }
        for (const ExceptionEntry& entry : kExceptions) {
            add(submodule.get(), entry.name, exception_type(entry.kind));
        }
        Ref submodule_name = check(PyModule_GetNameObject(submodule.get()));
        for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
            Ref function = check(PyCFunction_NewEx(def, submodule.get(), submodule_name.get()));
            add(submodule.get(), def->ml_name, function.get());
        }
        add(module, "configuration", submodule.get());
        check_status(PyMapping_SetItemString(modules.get(), key.c_str(), submodule.get()));

        Ref doc = check(PyUnicode_FromString(kModuleDoc));
        check_status(PyObject_SetAttrString(module, "__doc__", doc.get()));
        // OpenSSL frees its state in a C exit handler, after the interpreter has finalized, and
        // a thread still in a handshake then takes a lock that no longer exists. The exit gate
        // stops the transfer thread first; when the library is the first to initialize OpenSSL
        // (its first caller decides), it also asks for no such handler: the process's memory goes
        // with the process.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#ifdef KIV_CURL_LOADER
        use_bundled_curl();
#endif
        install_exit_gate();
        install_fork_hook();
        install_standard_line_sink();
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kiv_api_client_common",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kiv::py

PyMODINIT_FUNC PyInit__kiv_api_client_common() { return PyModuleDef_Init(&kiv::py::module_def); }
