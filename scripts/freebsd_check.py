#!/usr/bin/env python3
"""FreeBSD 14 (x86-64) cross-check: compiles every source of the library, the extension and the
tests with zig's clang (libc++ and FreeBSD's libc headers), then links the extension against the
FreeBSD 14.0 libc stubs with -z defs and checks what is left undefined.

The dependencies' headers (Boost, toml++, nlohmann json, curl, OpenSSL, googletest: Debian's;
CPython 3.12's) are gathered into an include folder of their own, so that no glibc header can
leak into the build through /usr/include. Nothing is run: only compiled and linked.

Usage: freebsd_check.py BUILD_DIR [--jobs N] [--python-include DIR]
"""

from __future__ import annotations

import argparse
import os
import re
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = "x86_64-freebsd.14.0"
# The child-process backend a FreeBSD build chooses (cmake/process_backend.cmake).
BACKEND = "freebsd"

# Debian's header folders of the dependencies, by the name they are included under.
DEPENDENCY_HEADERS = {
    "boost": ["/usr/include/boost"],
    "toml++": ["/usr/include/toml++"],
    "nlohmann": ["/usr/include/nlohmann"],
    "curl": ["/usr/include/x86_64-linux-gnu/curl", "/usr/include/curl"],
    "gtest": ["/usr/include/gtest"],
    "gmock": ["/usr/include/gmock"],
}
# OpenSSL's headers are split on Debian: the configuration headers live in the multiarch folder.
OPENSSL_HEADERS = ["/usr/include/openssl", "/usr/include/x86_64-linux-gnu/openssl"]

# The build's own compile definitions (CMakeLists.txt), as in a build with the tests, whose
# hooks the tests use.
DEFINES = [
    "KIV_TEST_HOOKS",
    "BOOST_ASIO_NO_DEPRECATED",
    "BOOST_URL_NO_LIB",
    'KIV_DEFAULT_API_URL="https://api.kiv.example.com"',
    'KIV_DEFAULT_GRPC_API_URL="https://grpc.kiv.example.com"',
    'KIV_DEFAULT_CLIENT_ID="0oa1kivexampleclient"',
    'KIV_DEFAULT_ISSUER="https://auth.kiv.example.com/oauth2/aus1kivexampleissuer"',
]
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wno-missing-field-initializers", "-Werror"]

# What the extension may leave to the loader: the interpreter's API, OpenSSL's libcrypto (linked;
# libssl and libcurl are loaded with dlopen), and environ (the executable's on FreeBSD, from crt1).
ALLOWED_UNDEFINED = re.compile(
    r"^(_?Py\w*|environ"
    r"|(OPENSSL|CRYPTO|EVP|ERR|RAND|X509|BIO|PEM|BN|EC|ECDSA|HMAC|SHA\d*|OBJ|ASN1|OSSL)(_\w*)?"
    r"|d2i_\w+|i2d_\w+)$"
)


def first_existing(paths: list[str]) -> Path:
    for p in paths:
        if Path(p).is_dir():
            return Path(p)
    sys.exit(f"freebsd-check: none of {paths} exists (scripts/bootstrap installs them)")


def gather_headers(include: Path, python_include: Path) -> None:
    include.mkdir(parents=True, exist_ok=True)
    links = {name: first_existing(paths) for name, paths in DEPENDENCY_HEADERS.items()}
    links["python3.12"] = python_include
    for name, target in links.items():
        link = include / name
        if link.is_symlink() and Path(os.readlink(link)) == target:
            continue
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)
    ssl = include / "openssl"
    ssl.mkdir(exist_ok=True)
    for folder in OPENSSL_HEADERS:
        for header in Path(folder).glob("*.h"):
            link = ssl / header.name
            if not link.is_symlink():
                link.symlink_to(header)


def sources() -> dict[str, list[Path]]:
    glob = lambda pattern: sorted(ROOT.glob(pattern))  # noqa: E731
    return {
        "core": glob("src/core/*/*.cpp"),
        "python": glob("src/python/*.cpp"),
        "hooks": glob("src/python/test_hooks/*.cpp"),
        "tests": glob("tests/core/*.cpp") + glob("tests/support/*.cpp"),
    }


def objects_of(build: Path, files: list[Path]) -> list[Path]:
    return [build / "obj" / src.relative_to(ROOT).with_suffix(".o") for src in files]


def write_ninja(build: Path, zig: list[str], include: Path, groups: dict[str, list[Path]]) -> None:
    q = lambda items: " ".join(shlex.quote(str(i)) for i in items)  # noqa: E731
    flags = (
        ["-target", TARGET, "-std=c++20", "-fPIC", "-O0", "-g0", "-fno-color-diagnostics"]
        + ["-fvisibility=hidden", "-fvisibility-inlines-hidden"]
        + WARNINGS
        + [f"-D{d}" for d in DEFINES]
        + ["-isystem", include, "-isystem", include / "python3.12"]
        + ["-I", ROOT / "src/core", "-I", ROOT / "src/python", "-I", ROOT / "tests"]
    )
    lines = [
        "ninja_required_version = 1.7",
        f"cxx = {q(zig)} c++",
        f"flags = {q(flags)}",
        "rule cxx",
        "  command = $cxx $flags -MD -MF $out.d -c $in -o $out",
        "  deps = gcc",
        "  depfile = $out.d",
        "  description = c++ $in",
    ]
    objects: dict[str, list[str]] = {}
    for group, files in groups.items():
        for src in files:
            obj = build / "obj" / src.relative_to(ROOT).with_suffix(".o")
            objects.setdefault(group, []).append(str(obj))
            lines.append(f"build {q([obj])}: cxx {q([src])}")
            # Each process backend compiles to nothing unless chosen (cmake/process_backend.cmake).
            if src.name == f"process_{BACKEND}.cpp":
                lines.append(f"  flags = $flags -DKIV_PROCESS_BACKEND_{BACKEND.upper()}")
            elif group == "tests":
                lines.append(f"  flags = $flags '-DKIV_TEST_PROCESS_BACKEND=\"{BACKEND}\"'")
    lines.append(f"default {q([o for group in objects.values() for o in group])}")
    text = "\n".join(lines) + "\n"
    path = build / "build.ninja"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def link_extension(build: Path, zig: list[str], objects: list[Path], env: dict) -> set[str]:
    """Links the extension against the FreeBSD 14.0 stubs with -z defs; returns every symbol
    left undefined, or raises with the linker's output when it fails otherwise.

    The linker names a limited number of undefined symbols per run: those it named (when
    allowed) are defined in a stub library of their own and the link runs again, until it
    succeeds or names a symbol that is not allowed."""
    stub_dir = build / "stub"
    stub_dir.mkdir(exist_ok=True)
    found: set[str] = set()
    while True:
        stub = []
        if found:
            source = stub_dir / "loader.c"
            source.write_text("".join(f"void {name}(void) {{}}\n" for name in sorted(found)))
            stub = [stub_dir / "libloader.so"]
            subprocess.run(zig + ["cc", "-target", TARGET, "-shared", "-fno-builtin", "-w",
                                  "-o", str(stub[0]), str(source)], env=env, check=True)
        out = subprocess.run(
            zig + ["c++", "-target", TARGET, "-shared", "-Wl,-z,defs", "-o",
                   str(build / "_kiv_api_client_common.so"), *map(str, objects), *map(str, stub),
                   "-lthr"], env=env, capture_output=True, text=True)
        if out.returncode == 0:
            return found
        named = set(re.findall(r"undefined symbol: (\S+)", out.stdout + out.stderr))
        if not named or named <= found:
            raise RuntimeError(out.stdout + out.stderr)
        found |= named
        if any(not ALLOWED_UNDEFINED.match(name) for name in named):
            return found


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--python-include", type=Path)
    args = parser.parse_args()

    python_include = args.python_include or Path(sysconfig.get_paths()["include"])
    if not (python_include / "Python.h").is_file():
        sys.exit(f"freebsd-check: no Python.h in {python_include}")
    build = args.build.resolve()
    build.mkdir(parents=True, exist_ok=True)
    include = build / "include"
    gather_headers(include, python_include.resolve())
    groups = sources()
    zig = [sys.executable, "-m", "ziglang"]
    write_ninja(build, zig, include, groups)
    # zig keeps the libc++ it builds for the target in its cache: beside the build, not in $HOME.
    env = dict(os.environ, ZIG_GLOBAL_CACHE_DIR=str(build / "zig-cache"))
    ninja = subprocess.run(["ninja", "-C", str(build), "-j", str(args.jobs), "-k", "0"], env=env)
    if ninja.returncode != 0:
        print("freebsd-check: a source does not compile for FreeBSD 14", file=sys.stderr)
        return 1

    try:
        undefined = link_extension(build, zig, objects_of(build, groups["core"] + groups["python"]),
                                   env)
    except RuntimeError as failure:
        print(failure, file=sys.stderr)
        print("freebsd-check: the extension does not link", file=sys.stderr)
        return 1
    unexpected = sorted(s for s in undefined if not ALLOWED_UNDEFINED.match(s))
    python = sorted(s for s in undefined if s.startswith(("Py", "_Py")))
    others = sorted(s for s in undefined if s not in python and s not in unexpected)
    count = sum(len(files) for files in groups.values())
    print(
        f"freebsd-check: {count} files compiled for {TARGET} "
        f"(core {len(groups['core'])}, extension {len(groups['python'])}, "
        f"test hooks {len(groups['hooks'])}, tests {len(groups['tests'])}); "
        f"the extension links with {len(python)} symbols of the interpreter left undefined, "
        f"and: {' '.join(others) or 'none'}"
    )
    if unexpected:
        print("freebsd-check: undefined on FreeBSD 14:", " ".join(unexpected), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
