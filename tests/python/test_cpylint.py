"""Cheap checks of the extension's C API code for hazards that tests rarely catch."""

import functools
import pathlib
import re

import pytest

SOURCE_DIR = pathlib.Path(__file__).parents[2] / "src" / "python"
SOURCES = sorted(SOURCE_DIR.rglob("*.[ch]pp"))  # with the test hooks in test_hooks/
UNITS = [p for p in SOURCES if p.suffix == ".cpp"]


def source_id(path):
    return path.relative_to(SOURCE_DIR).as_posix()


def test_sources_found():
    assert any(p.name == "module.cpp" for p in SOURCES)


# ---- reading the sources ----

@functools.cache
def code_of(path):
    """The file's text with comments, string and character literals (their contents, the quotes
    kept) and preprocessor lines blanked, every other character in its place."""
    text = path.read_text()
    out = list(text)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    i = 0
    while i < len(text):
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
        elif text.startswith("/*", i):
            end = text.index("*/", i) + 2
        elif raw := re.compile(r'\bR"([^(\s]*)\(').match(text, i):
            end = text.index(")" + raw.group(1) + '"', raw.end()) + len(raw.group(1)) + 2
            blank(i + 2, end - 1)
            i = end
            continue
        elif text[i] in "\"'" and not (text[i] == "'" and i > 0 and text[i - 1].isalnum()):
            end = i + 1
            while text[end] != text[i]:
                end += 2 if text[end] == "\\" else 1
            blank(i + 1, end)
            i = end + 1
            continue
        elif text[i] == "#" and not text[text.rfind("\n", 0, i) + 1:i].strip():
            end = i
            while True:  # through the continuation lines
                end = text.find("\n", end)
                end = len(text) if end < 0 else end
                if text[end - 1] != "\\":
                    break
                end += 1
        else:
            i += 1
            continue
        blank(i, end)
        i = end
    return "".join(out)


CLOSING = {"(": ")", "[": "]", "{": "}"}


def matching(code, start):
    """The index of the bracket that closes the one at `start`."""
    expected = []
    for i in range(start, len(code)):
        if code[i] in CLOSING:
            expected.append(CLOSING[code[i]])
        elif code[i] in ")]}":
            if code[i] != expected.pop():
                break
            if not expected:
                return i
    raise ValueError(f"unbalanced bracket at offset {start}")


def fields(code, start, end):
    """The comma-separated fields of code[start:end], template argument lists kept whole."""
    out, depth, begin = [], 0, start
    for i in range(start, end):
        ch = code[i]
        if ch in "([{" or (ch == "<" and (code[i - 1].isalnum() or code[i - 1] == "_")):
            depth += 1
        elif ch in ")]}" or (ch == ">" and depth and code[i - 1] != "-"):
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(code[begin:i].strip())
            begin = i + 1
    if code[begin:end].strip():
        out.append(code[begin:end].strip())
    return out


def innermost_groups(code, start, end):
    """The brace groups in code[start:end] that hold no other: the entries of an initializer."""
    inner = []
    i = start + 1
    while i < end:
        if code[i] == "{":
            close = matching(code, i)
            inner += innermost_groups(code, i, close)
            i = close
        i += 1
    return inner or [(start, end)]


def line_of(path, offset):
    return f"{source_id(path)}:{code_of(path).count(chr(10), 0, offset) + 1}"


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)


def project_header(name, including):
    for base in (including.parent, SOURCE_DIR):
        if (base / name).is_file():
            return (base / name).resolve()
    return None  # a system header or one of the core's


def includes(path):
    """The includes of a file, in order: (name, the src/python header it names or None)."""
    return [(name, project_header(name, path) if kind == '"' else None)
            for kind, name in INCLUDE.findall(path.read_text())]


def translation_unit(unit):
    """The unit and the src/python headers it includes, directly or not."""
    found = [unit.resolve()]
    for path in found:
        found += [h for _, h in includes(path) if h and h not in found]
    return found


# ---- the slots: every function the interpreter calls through a table ----

# The tables, by type: the fields of an entry that hold functions, with the slot each one fills
# (None: the type slot or module slot the entry names in its first field).
TABLE_TYPES = {"PyMethodDef": {1: "PyMethodDef"}, "PyGetSetDef": {1: "getter", 2: "setter"},
               "PyType_Slot": {1: None}, "PyModuleDef_Slot": {1: None},
               "PyModuleDef": {6: "m_traverse", 7: "m_clear", 8: "m_free"}}
TABLE_TYPE = re.compile(r"\b(" + "|".join(TABLE_TYPES) + r")\b")
# attributes.hpp's entries, which getset_of turns into PyGetSetDef: {name, doc, get, set, init}.
ATTRIBUTE_FIELDS = {2: "getter", 3: "setter"}
ATTRIBUTE_ENTRY = re.compile(r"\bAttribute<[^<>;{}]*>\s+\w+\([^(){};]*\)\s*\{\s*return\s*(\{)")
# Type and module slots whose value is data, not a function.
DATA_SLOTS = {"Py_tp_doc", "Py_tp_methods", "Py_tp_getset", "Py_tp_members", "Py_tp_base",
              "Py_tp_bases", "Py_mod_multiple_interpreters", "Py_mod_gil"}
# Slots that cannot report an error, and that the interpreter calls where no Python code may run
# (the collector, an object's release): no boundary, and declared noexcept.
QUIET_SLOTS = {"Py_tp_dealloc", "Py_tp_traverse", "Py_tp_clear", "Py_tp_free", "m_traverse",
               "m_clear", "m_free"}
CAST = re.compile(r"\b(?:reinterpret|static|const)_cast<[^()]*>")


def tables(path, problems):
    """(kind, offset, start, end) of each table initializer of the file. A use of a table type
    that is neither a table nor a pointer, reference or empty value is a problem."""
    code = code_of(path)
    found = [("Attribute", m.start(), m.start(1), matching(code, m.start(1)))
             for m in ATTRIBUTE_ENTRY.finditer(code)]
    for m in TABLE_TYPE.finditer(code):
        rest = re.compile(r"\s*(?:,[^<>{};]*>)?\s*").match(code, m.end()).end()
        if re.compile(r"[*&]|\w+\s*\(").match(code, rest):
            continue  # a pointer or reference, or a function that returns one
        table = re.compile(r"(?:\w+\s*)?(?:\[\s*\w*\s*\]\s*)?=?\s*(\{)").match(code, rest)
        if not table:
            problems.append(f"{line_of(path, m.start())}: a {m.group(1)} this check cannot read")
            continue
        start = table.start(1)
        end = matching(code, start)
        if code[start + 1:end].strip():  # not an empty value
            found.append((m.group(1), m.start(), start, end))
    return found


def function_named(field):
    """The function that a table field names (through casts and template arguments)."""
    bare = re.sub(r"[()]", " ", CAST.sub("", field)).strip().lstrip("&").strip()
    named = re.fullmatch(r"(?:\w+::)*(\w+)\s*(?:<.*>)?", bare, re.S)
    return named and named.group(1)


@functools.cache
def slots():
    """(table file, line, slot kind, function name) of every function installed in a table, and
    the problems of reading the tables."""
    out, problems = [], []
    for path in SOURCES:
        code = code_of(path)
        for kind, offset, start, end in tables(path, problems):
            where = line_of(path, offset)
            entries = [fields(code, a + 1, b) for a, b in innermost_groups(code, start, end)]
            for entry in entries:
                if entry[0] in ("nullptr", "0", "NULL"):
                    continue  # the end marker
                if entry[0] in DATA_SLOTS:
                    continue
                functions = ATTRIBUTE_FIELDS if kind == "Attribute" else TABLE_TYPES[kind]
                for index, slot in functions.items():
                    slot = slot or entry[0]
                    if index >= len(entry):
                        problems.append(f"{where}: entry {entry} is too short")
                    elif entry[index] == "nullptr":
                        continue  # none: no setter, no m_free
                    elif name := function_named(entry[index]):
                        out.append((path, where, slot, name))
                    else:
                        problems.append(f"{where}: no function named by {entry[index]!r} ({slot})")
    return out, problems


def definitions(name, path):
    """(file, noexcept, body) of each definition of the function in the file."""
    code = code_of(path)
    out = []
    for m in re.finditer(rf"(?<![\w.>:]){name}\s*\(", code):
        close = matching(code, m.end() - 1)
        head = re.compile(r"\s*(noexcept\b(?:\s*\([^()]*\))?)?\s*(?:->\s*[\w:*& ]+)?(\{)")
        if defined := head.match(code, close + 1):
            body_end = matching(code, defined.start(2))
            out.append((path, bool(defined.group(1)), code[defined.start(2) + 1:body_end]))
    return out


def find_definitions(table_path, name):
    """The definitions the table's unit sees: in its own file or headers, else in one other
    unit (a function with external linkage)."""
    own = translation_unit(table_path)
    found = [d for path in own for d in definitions(name, path)]
    if found:
        return found
    elsewhere = {path: definitions(name, path) for path in UNITS if path.resolve() not in own}
    elsewhere = {path: found for path, found in elsewhere.items() if found}
    assert len(elsewhere) <= 1, f"{name} is defined in several units: {sorted(elsewhere)}"
    return next(iter(elsewhere.values()), [])


BOUNDARY_CALL = re.compile(r"\s*return\s+(?:(?:kiv::)?py::)?guard(?:_status)?\s*\(")


def goes_through_the_boundary(body):
    """Whether the body is one statement, returning guard(...) or guard_status(...) of the rest,
    so that nothing runs outside the catch of every C++ exception."""
    call = BOUNDARY_CALL.match(body)
    return bool(call) and re.fullmatch(r"\s*;\s*", body[matching(body, call.end() - 1) + 1:])


def test_tables_found():
    found, problems = slots()
    assert not problems
    # Each kind of table that the extension uses, among them the module's functions.
    found = {(slot, path.name) for path, _, slot, _ in found}
    for expected in [("PyMethodDef", "module.cpp"), ("Py_mod_exec", "module.cpp"),
                     ("getter", "session.cpp"), ("setter", "attributes.hpp"),
                     ("Py_tp_new", "session.cpp"), ("Py_tp_traverse", "session.cpp"),
                     ("PyMethodDef", "gate.cpp")]:
        assert expected in found


@pytest.mark.parametrize("path, where, slot, name", slots()[0],
                         ids=[f"{where}:{name}" for _, where, _, name in slots()[0]])
def test_slots_go_through_the_boundary(path, where, slot, name):
    # A C++ exception must not unwind into the interpreter: every slot catches them at the
    # boundary (boundary.hpp), except those that must not run Python code, which cannot throw.
    found = find_definitions(path, name)
    assert found, f"{where}: no definition of {name} ({slot}) found in src/python"
    for defined_in, is_noexcept, body in found:
        if slot in QUIET_SLOTS:
            assert is_noexcept, f"{source_id(defined_in)}: {name} ({slot}) must be noexcept"
        else:
            assert goes_through_the_boundary(body), (
                f"{source_id(defined_in)}: {name} ({slot}) must be `return guard(...);` or "
                "`return guard_status(...);`")


def first_foreign_include(path, seen):
    """The first header that is not one of src/python's that the file includes, directly or
    through src/python's headers, in the preprocessor's order."""
    for name, header in includes(path):
        if header is None:
            return name
        if header not in seen:
            seen.add(header)
            if found := first_foreign_include(header, seen):
                return found
    return None


@pytest.mark.parametrize("unit", UNITS, ids=source_id)
def test_python_header_comes_first(unit):
    # Python.h sets feature macros that the standard headers read: it comes before them all.
    uses_python = any(name == "Python.h" for path in translation_unit(unit)
                      for name, _ in includes(path))
    first = first_foreign_include(unit, set())
    assert first == "Python.h" or not uses_python, f"{source_id(unit)}: {first} before Python.h"


# ---- other hazards ----

@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_no_return_inside_allow_threads(path):
    text = path.read_text()
    for block in re.findall(r"Py_BEGIN_ALLOW_THREADS(.*?)Py_END_ALLOW_THREADS", text, re.S):
        assert not re.search(r"\breturn\b|\bthrow\b|co_await", block), path


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_every_dealloc_releases_its_type(path):
    text = path.read_text()
    for name in re.findall(r"\{Py_tp_dealloc, reinterpret_cast<void\*>\((\w+)", text):
        assert name == "box_dealloc", f"{path.name}: {name} must drop the heap type reference"
    if "void box_dealloc" in text:
        body = text.split("void box_dealloc", 1)[1].split("\n}\n", 1)[0]
        assert "tp_free(self)" in body and "Py_DECREF(type)" in body


BLOCKING_WAIT = re.compile(r"\.(wait|join|lock)\(\)|future\.get\(\)")


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_blocking_waits_release_the_interpreter_lock(path):
    # A thread that waits on a C++ lock or a task while holding the interpreter lock deadlocks
    # with a runtime thread that needs the lock to finish: every wait sits in a GilRelease scope.
    lines = path.read_text().splitlines()
    in_fork_handler = False
    for number, line in enumerate(lines):
        # fork()'s prepare handlers lock mutexes whose holders never wait for the lock.
        if re.match(r"void \w+_for_fork\(\) \{", line):
            in_fork_handler = not line.rstrip().endswith("}")
            continue
        if in_fork_handler:
            in_fork_handler = line != "}"
            continue
        if BLOCKING_WAIT.search(line) and not line.lstrip().startswith("//"):
            preceding = "\n".join(lines[max(0, number - 12):number])
            assert "GilRelease" in preceding, f"{path.name}:{number + 1}: {line.strip()}"
