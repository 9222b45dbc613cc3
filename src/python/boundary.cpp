/*
 * Turns the C++ exception being handled into the interpreter's error indicator. set_error rethrows
 * it and maps each exception type in turn to an error. set_error_from_current_exception wraps that
 * mapping: if the mapping itself throws, it retries once, then settles for a fixed SystemError,
 * while letting a forced unwind pass through.
 */
#include "boundary.hpp"

#include <exception>
#include <new>

#include "exceptions.hpp"
#include "util/invariant.hpp"

namespace kiv::py {
namespace {

void set_error(const std::exception_ptr& current) {
    try {
        std::rethrow_exception(current);
    } catch (const ErrorAlreadySet&) {
        // An ErrorAlreadySet with no error set would make the slot return NULL without an
        // exception, so a SystemError is set in its place.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without an exception set");
        }
    } catch (const PythonError& error) {
        error.raise();
    } catch (const InvariantViolation& violation) {
        raise_internal_error(violation.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& other) {
        PyErr_SetString(PyExc_SystemError, other.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace

void set_error_from_current_exception() {
    catch_all_but_forced_unwind(
        [] { set_error(std::current_exception()); },
        [] {
            // Raising the error itself failed (an exception type that could not be made).
            catch_all_but_forced_unwind(
                [] { set_error(std::current_exception()); },
                [] { PyErr_SetString(PyExc_SystemError, "failed to raise an error"); });
        });
}

}  // namespace kiv::py
