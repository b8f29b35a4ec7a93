#!/usr/bin/python3
"""Names every #include of a product source that goes against ARCHITECTURE.md.

The map is the tables of <root>/ARCHITECTURE.md, each found by its first
two header cells:

  | Floor | Folder |    every product folder with its floor (0 at the
                        bottom); a folder cell holding "*" is a pattern for
                        headers included by bare name (generated code)
  | Tier | Domain |     the domain sub-folders of one folder (Core/platform)
                        with their tiers (0 at the bottom)
  | From | To |         deliberate upward arrows, folder to folder
  | File | Include |    single includes against the floors that exist today;
                        a listed one passes, and one that is gone or no
                        longer against the map is reported, so the list can
                        only shrink

A source may include headers of its own floor and of the floors below, or
along a deliberate arrow. Inside a folder with domains, a domain may include
its own headers and those of lower tiers, never those of a sibling of its
own tier. A source or an include that no row covers goes against the map
as well. Product sources are the C and C++ files below the top folders that
the floor table names (Core, Bridge, ...); only `#include "..."` lines count.

Usage: check-layers.py [ROOT]   (default: the repository this script is in)

Prints one line per finding and exits 1 if there is any, 0 otherwise, and 2
when the map cannot be read.
"""

import argparse
import fnmatch
import os
import pathlib
import re
import sys
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAP_NAME = "ARCHITECTURE.md"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SEPARATOR_CELL = re.compile(r"^:?-+:?$")


class MapError(Exception):
    pass


@dataclass
class LayerMap:
    floors: dict = field(default_factory=dict)    # folder -> floor
    patterns: dict = field(default_factory=dict)  # bare-name pattern -> floor
    tiers: dict = field(default_factory=dict)     # domain folder -> tier
    arrows: list = field(default_factory=list)    # (from folder, to folder)
    known: set = field(default_factory=set)       # (source, include)


def markdown_tables(text):
    """Every table of a Markdown text as (header cells, body rows)."""
    tables = []
    rows = []
    for line in text.splitlines() + [""]:
        if line.lstrip().startswith("|"):
            cells = [c.strip().replace("`", "") for c in line.strip().strip("|").split("|")]
            rows.append(cells)
            continue
        if rows:
            body = [r for r in rows[1:] if not all(SEPARATOR_CELL.match(c) for c in r)]
            tables.append((rows[0], body))
            rows = []
    return tables


def number_cell(cell, what):
    if not cell.isdigit():
        raise MapError(f"{what} '{cell}' is not a whole number")
    return int(cell)


def set_once(rows, folder, number):
    if folder in rows:
        raise MapError(f"{folder} has two rows")
    rows[folder] = number


def add_row(kind, row, layer_map):
    if len(row) < 2 or not row[0] or not row[1]:
        raise MapError(f"a row of the {kind} table has an empty cell: {row}")
    first, second = row[0], row[1]
    if kind == "Floor":
        target = layer_map.patterns if "*" in second else layer_map.floors
        set_once(target, second.rstrip("/"), number_cell(first, "floor"))
    elif kind == "Tier":
        set_once(layer_map.tiers, second.rstrip("/"), number_cell(first, "tier"))
    elif kind == "From":
        layer_map.arrows.append((first.rstrip("/"), second.rstrip("/")))
    elif kind == "File":
        layer_map.known.add((first, second))


def read_map(path):
    if not path.is_file():
        raise MapError(f"no map at {path}")
    layer_map = LayerMap()
    kinds = {("Floor", "Folder"): "Floor", ("Tier", "Domain"): "Tier",
             ("From", "To"): "From", ("File", "Include"): "File"}
    for header, body in markdown_tables(path.read_text(encoding="utf-8")):
        kind = kinds.get(tuple(header[:2]))
        for row in body if kind else []:
            add_row(kind, row, layer_map)
    if not layer_map.floors:
        raise MapError(f"{path} has no | Floor | Folder | table")
    return layer_map


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def longest_match(path, folders):
    """The deepest of `folders` that holds `path`, or None."""
    holders = [f for f in folders if inside(path, f)]
    return max(holders, key=len) if holders else None


def floor_of_include(include, layer_map):
    """(floor, where) of an included header, or None when no row covers it."""
    if "/" not in include:
        for pattern, floor in layer_map.patterns.items():
            if fnmatch.fnmatchcase(include, pattern):
                return floor, pattern
        return None
    folder = longest_match(include, layer_map.floors)
    return (layer_map.floors[folder], folder) if folder else None


def domain_parent(path, layer_map):
    """The folder with domains that holds `path`, or None."""
    parents = {domain.rsplit("/", 1)[0] for domain in layer_map.tiers}
    return next((parent for parent in parents if inside(path, parent)), None)


def outside_domains(path, layer_map):
    """Why `path` lies in a folder with domains but in none of them, or None."""
    parent = domain_parent(path, layer_map)
    if parent is None or longest_match(path, layer_map.tiers):
        return None
    return f"only the domain folders of {parent} hold its sources"


def tier_breach(source, include, layer_map):
    """Why `include` breaks the domain tiers for `source`, or None."""
    parent = domain_parent(source, layer_map)
    if parent is None or not inside(include, parent):
        return None
    source_domain = longest_match(source, layer_map.tiers)
    include_domain = longest_match(include, layer_map.tiers)
    if include_domain is None:
        return outside_domains(include, layer_map)
    if source_domain is None:
        return None  # the source itself is reported
    source_tier = layer_map.tiers[source_domain]
    include_tier = layer_map.tiers[include_domain]
    if include_domain == source_domain or include_tier < source_tier:
        return None
    return (f"{include_domain} (tier {include_tier}) is not below "
            f"{source_domain} (tier {source_tier})")


def include_breach(source, source_floor, include, layer_map):
    """Why `source` may not include `include`, or None."""
    target = floor_of_include(include, layer_map)
    if target is None:
        return "no folder of the map holds it"
    floor, where = target
    along_arrow = any(inside(source, a) and inside(include, b) for a, b in layer_map.arrows)
    if floor > source_floor[0] and not along_arrow:
        return (f"{where} (floor {floor}) is above "
                f"{source_floor[1]} (floor {source_floor[0]})")
    return tier_breach(source, include, layer_map)


def product_sources(root, layer_map):
    tops = sorted({folder.split("/")[0] for folder in layer_map.floors})
    for top in tops:
        for folder, subfolders, files in os.walk(root / top):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield (pathlib.Path(folder) / name).relative_to(root).as_posix()


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, start=1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def check_source(root, source, layer_map, seen_known):
    """The findings of one source; records the listed includes it holds."""
    folder = longest_match(source, layer_map.floors)
    if folder is None:
        return [f"{source}: no folder of the map holds this source"]
    stray = outside_domains(source, layer_map)
    if stray:
        return [f"{source}: {stray}"]
    source_floor = (layer_map.floors[folder], folder)
    findings = []
    for number, include in includes_of(root / source):
        why = include_breach(source, source_floor, include, layer_map)
        if (source, include) in layer_map.known:
            seen_known.add((source, include))
            if why is None:
                findings.append(f"{source}:{number}: includes \"{include}\": listed in "
                                f"{MAP_NAME} as against the floors, but the map allows it")
        elif why:
            findings.append(f"{source}:{number}: includes \"{include}\": {why}")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root", nargs="?", type=pathlib.Path, default=ROOT,
                        help=f"the tree to check, with its {MAP_NAME} (default: {ROOT})")
    args = parser.parse_args()
    root = args.root.resolve()
    try:
        layer_map = read_map(root / MAP_NAME)
    except MapError as error:
        print(f"{MAP_NAME}: {error}", file=sys.stderr)
        return 2
    findings = []
    seen_known = set()
    sources = list(product_sources(root, layer_map))
    for source in sources:
        findings += check_source(root, source, layer_map, seen_known)
    for source, include in sorted(layer_map.known - seen_known):
        findings.append(f"{MAP_NAME}: {source} no longer includes \"{include}\"; "
                        f"remove its row")
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} finding(s) against the map in {MAP_NAME}")
        return 1
    print(f"{len(sources)} sources follow the map in {MAP_NAME}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
