// The console lines of the logins through sys.stdout and sys.stderr: redirect_stdout, notebooks
// and programs that replace the streams see them; the descriptors take them when the interpreter
// cannot.
#include "standard_streams.hpp"

#include "gate.hpp"
#include "util/standard_streams.hpp"

namespace kiv::py {
namespace {

// With the interpreter lock held. False, and no Python error left set, when the stream is
// missing or None or writing raised; a flush that raises after the write leaves the line written.
bool write_to_sys_stream(StandardStream stream, std::string_view line) {
    PyObject* file = PySys_GetObject(stream == StandardStream::Out ? "stdout" : "stderr");
    if (file == nullptr || file == Py_None) return false;
    Ref keep = Ref::borrow(file);  // the write may replace sys.stdout
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    Ref written = Ref::steal(PyObject_CallMethod(keep.get(), "write", "(O)", text.get()));
    if (!written) {
        PyErr_Clear();
        return false;
    }
    Ref flushed = Ref::steal(PyObject_CallMethod(keep.get(), "flush", nullptr));
    if (!flushed) PyErr_Clear();
    return true;
}

bool python_line_sink(StandardStream stream, std::string_view line) {
    if (holds_gil()) {
        // A thread already in Python: keep whatever error it has pending.
        Ref pending = fetch_exception();
        const bool written = write_to_sys_stream(stream, line);
        restore_exception(std::move(pending));
        return written;
    }
    RuntimeEntry entry;
    if (!entry.entered()) return false;  // the interpreter is exiting
    bool written = false;
    // The stream's write is the user's code: exit does not wait for it.
    entry.run_user_code([&] { written = write_to_sys_stream(stream, line); });
    return written;
}

}  // namespace

void install_standard_line_sink() { set_standard_line_sink(python_line_sink); }

}  // namespace kiv::py
