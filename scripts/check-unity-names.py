#!/usr/bin/python3
"""Lists the file-local names that batched compilation could silently mix up.

Test executables, and in the sanitizer builds the libraries, compile their
sources in batches: one translation unit that includes several .cpp files.
A file-local name that two sources of one target both define then meets in
one unit. A second definition with the same signature fails to compile,
which is harmless; the silent cases are

  * file-local functions (anonymous namespace or `static`) of one name in two
    sources: with different parameters they overload each other, and a call
    may pick the other file's function without an error;
  * a `using namespace` directive at namespace scope, which stays in force
    for every file after it in the batch (the standard literal namespaces,
    such as std::chrono_literals, are let through: they hold only literal
    suffixes, which no other code can name by accident);
  * a `#define` that its .cpp file does not `#undef`, whose name another
    source of the target uses.

Usage: check-unity-names.py <build folder> [--target-regex REGEX]

The batches are read from <build folder>/**/<target>_unity/batch_*.cpp, so
the build folder must be configured with batching on. Prints one line per
finding and exits 1 if there is any, 0 otherwise.
"""

import argparse
import pathlib
import re
import sys
from collections import defaultdict

ROOT = pathlib.Path(__file__).resolve().parent.parent

IDENT = re.compile(r"[A-Za-z_]\w*")
TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{}();=<>,\[\]]|\S")
STANDARD_LITERALS = re.compile(r"(::)?std::(\w+::)?(literals|\w+_literals)")
NOT_NAMES = {
    "decltype", "alignas", "noexcept", "sizeof", "static_assert", "requires",
    "operator", "if", "while", "for", "switch", "return", "throw",
}
NOT_FUNCTIONS = {
    "using", "typedef", "namespace", "friend", "static_assert", "enum",
    "struct", "class", "union", "extern", "concept",
}
# GoogleTest's test-defining macros look like file-local functions at
# namespace scope, but each expands to a class named after its suite and
# case; a second one of the same name fails to compile.
TEST_MACROS = {
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
    "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P",
    "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
}


def strip_text(text):
    """Removes comments and the contents of string and character literals,
    and returns (code, preprocessor lines)."""
    out = []
    directives = []
    i = 0
    n = len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, continued by backslash-newline.
            j = i
            while j < n:
                k = text.find("\n", j)
                if k == -1:
                    k = n
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directives.append(text[i:k].replace("\\\n", " "))
            out.append("\n")
            i = k + 1
            line_start = True
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        if c == "\n":
            out.append(c)
            i += 1
            line_start = True
            continue
        line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k == -1 else k
            continue
        if text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k == -1 else k + 2
            out.append(" ")
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            i = n if end == -1 else end + len(raw.group(1)) + 2
            out.append('""')
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        i += 1
    return "".join(out), directives


def drop_attributes(tokens):
    """Removes __attribute__((...)) and [[...]] from a statement."""
    out = []
    i = 0
    while i < len(tokens):
        if tokens[i] == "__attribute__" and i + 1 < len(tokens) and tokens[i + 1] == "(":
            depth = 0
            i += 1
            while i < len(tokens):
                depth += {"(": 1, ")": -1}.get(tokens[i], 0)
                i += 1
                if depth == 0:
                    break
            continue
        if tokens[i] == "[" and i + 1 < len(tokens) and tokens[i + 1] == "[":
            k = i + 2
            while k + 1 < len(tokens) and not (tokens[k] == "]" and tokens[k + 1] == "]"):
                k += 1
            i = k + 2
            continue
        out.append(tokens[i])
        i += 1
    return out


def function_name(statement):
    """The name a namespace-scope statement declares as a function, or None."""
    tokens = drop_attributes(statement)
    if not tokens:
        return None
    # template <...> prefixes
    while tokens and tokens[0] == "template":
        depth = 0
        k = 1
        while k < len(tokens):
            depth += {"<": 1, ">": -1}.get(tokens[k], 0)
            k += 1
            if depth == 0:
                break
        tokens = tokens[k:]
    if not tokens or tokens[0] in NOT_FUNCTIONS:
        return None
    for k, token in enumerate(tokens):
        if token == "=":
            return None
        if token == "(":
            if k == 0:
                return None
            name = tokens[k - 1]
            if not IDENT.fullmatch(name) or name in NOT_NAMES or name in TEST_MACROS:
                return None
            if k >= 2 and tokens[k - 2] in ("::", "operator", "~"):
                return None
            return name
    return None


def file_locals(path):
    """Returns (file-local function names, using directives at namespace
    scope, macros left defined) of one source."""
    code, directives = strip_text(path.read_text(encoding="utf-8", errors="replace"))
    tokens = TOKEN.findall(code)
    # Scope stack entries: "anon", "ns" (named namespace or extern "C"), "other".
    scopes = []
    statement = []
    functions = set()
    usings = []

    def at_namespace_scope():
        return all(s in ("anon", "ns") for s in scopes)

    def file_local(stmt):
        return "anon" in scopes or "static" in stmt

    for token in tokens:
        if token == "{":
            if at_namespace_scope():
                if statement[:1] == ["namespace"]:
                    scopes.append("anon" if len(statement) == 1 else "ns")
                    statement = []
                    continue
                if statement[:1] == ["extern"] and len(statement) == 2:
                    scopes.append("ns")
                    statement = []
                    continue
                if file_local(statement):
                    name = function_name(statement)
                    if name:
                        functions.add(name)
            scopes.append("other")
            statement = []
        elif token == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif token == ";":
            if at_namespace_scope():
                if statement[:2] == ["using", "namespace"]:
                    nominated = "".join(statement[2:])
                    if not STANDARD_LITERALS.fullmatch(nominated):
                        usings.append(nominated)
                elif file_local(statement):
                    name = function_name(statement)
                    if name:
                        functions.add(name)
            statement = []
        else:
            statement.append(token)

    defined = {}
    for directive in directives:
        m = re.match(r"#\s*(define|undef)\s+([A-Za-z_]\w*)", directive)
        if not m:
            continue
        if m.group(1) == "define":
            defined[m.group(2)] = True
        else:
            defined.pop(m.group(2), None)
    return functions, usings, set(defined)


def batches(build_dir):
    """{target: [source paths relative to the root]} from the batch files."""
    targets = defaultdict(list)
    for batch in sorted(build_dir.rglob("batch_*.cpp")):
        if not batch.parent.name.endswith("_unity"):
            continue
        target = batch.parent.name[: -len("_unity")]
        for line in batch.read_text().splitlines():
            m = re.match(r'#include "(.+)"', line)
            if m:
                targets[target].append(m.group(1))
    return targets


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--target-regex", default=".*",
                        help="check only the targets whose name matches")
    args = parser.parse_args()

    targets = batches(args.build_dir)
    if not targets:
        print(f"no batches under {args.build_dir}", file=sys.stderr)
        return 2
    findings = []
    for target, sources in sorted(targets.items()):
        if not re.fullmatch(args.target_regex, target):
            continue
        owners = defaultdict(list)
        for source in sources:
            functions, usings, macros = file_locals(ROOT / source)
            for name in functions:
                owners[name].append(source)
            for using in usings:
                findings.append(f"{target}: using namespace {using} at namespace scope in {source}")
            for macro in sorted(macros):
                users = [s for s in sources if s != source and macro in identifiers_of(s)]
                if users:
                    findings.append(f"{target}: macro {macro} of {source} is not undefined "
                                    f"and is used by {', '.join(users)}")
        for name, files in sorted(owners.items()):
            if len(files) > 1:
                findings.append(f"{target}: file-local function {name} in {', '.join(files)}")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


_identifier_cache = {}


def identifiers_of(source):
    """Every identifier of a source outside comments and literals."""
    if source not in _identifier_cache:
        code, _ = strip_text((ROOT / source).read_text(encoding="utf-8", errors="replace"))
        _identifier_cache[source] = set(IDENT.findall(code))
    return _identifier_cache[source]


if __name__ == "__main__":
    sys.exit(main())
