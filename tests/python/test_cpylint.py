"""Cheap checks of the extension's C API code for hazards that tests rarely catch."""

import pathlib
import re

import pytest

SOURCE_DIR = pathlib.Path(__file__).parents[2] / "src" / "python"
SOURCES = sorted(SOURCE_DIR.rglob("*.[ch]pp"))  # with the test hooks in test_hooks/


def source_id(path):
    return path.relative_to(SOURCE_DIR).as_posix()


def test_sources_found():
    assert any(p.name == "module.cpp" for p in SOURCES)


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


@pytest.mark.parametrize("path", SOURCES, ids=source_id)
def test_slots_go_through_the_boundary(path):
    # Every function installed as a slot, getter, setter or method catches C++ exceptions.
    text = path.read_text()
    names = set(re.findall(r"reinterpret_cast<void\*>\((\w+)(?:<[^>]*>)?\)", text))
    for getter, setter in re.findall(r"^\s*\{\"\w+\", (\w+)(?:<[^>]*>)?, (\w+)", text, re.M):
        names |= {getter, setter}
    names -= {"box_dealloc", "nullptr"}
    for name in names:
        match = re.search(rf"\n\S.*\b{name}\(Py(?:Type)?Object\*[^{{]*\{{\n(.*?)\n\}}\n", text,
                          re.S)
        if match is None:
            continue  # a template or a shared helper defined elsewhere
        body = match.group(1)
        assert "guard" in body or "PyBool_FromLong" in body, f"{path.name}: {name}"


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
