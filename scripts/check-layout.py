#!/usr/bin/python3
"""Checks the layout rule of packages/ and tests/support against the README.

  - src/X/Y.cpp implements include/vorn/<prefix>/X/Y.hpp or src/X/Y.hpp; where
    several sources implement one header they are Y.cpp plus Y_<part>.cpp.
  - Code under tests/X/ needs a src/X/ or include/vorn/<prefix>/X/.
  - Includes point down the README's package table (lowest first) and, inside
    a package, down its folder table ("The folders of `packages/<pkg>`, upper
    ones first:"), which every package with folders has, naming each folder.

Usage: check-layout.py [ROOT]. Prints the findings and exits 1, or prints one
summary line and exits 0.
"""
import re
import sys
from pathlib import Path

CODE = {".cpp", ".hpp", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FOLDERS_HEADING = re.compile(r"^The folders of `packages/([^`]+)`, upper ones first:\s*$")
TEST_SUPPORT = "tests/support"  # below every package; only tests include it


def table_after(lines, start):
    """First-column cells of the markdown table that follows lines[start]."""
    cells, seen = [], False
    for line in lines[start + 1:]:
        if not line.startswith("|"):
            if seen:
                break
            if line.strip():
                return cells
            continue
        seen = True
        first = line.strip("|").split("|")[0].strip()
        if first and not set(first) <= set("-: "):
            cells.append(first)
    return cells[1:]  # without the heading row


def read_readme(root, findings):
    lines = (root / "README.md").read_text().splitlines()
    order, folder_tables = None, {}
    for i, line in enumerate(lines):
        m = FOLDERS_HEADING.match(line)
        if m:
            folder_tables[m.group(1)] = [c.strip("`").rstrip("/") or "." for c in table_after(lines, i)]
        elif order is None and re.match(r"^\|\s*package\s*\|", line):
            order = [c.strip("`") for c in table_after(lines, i - 1)]
    if order is None:
        findings.append("README.md: no package table (| package | ...)")
        order = []
    return order, folder_tables


class Package:
    def __init__(self, root, rel):
        self.rel = rel
        self.dir = root / rel
        prefixes = sorted(p.name for p in (self.dir / "include" / "vorn").glob("*") if p.is_dir())
        self.prefix = prefixes[0] if len(prefixes) == 1 else None
        self.prefixes = prefixes
        self.inc = self.dir / "include" / "vorn" / (self.prefix or "")
        self.files = sorted(p for p in self.dir.rglob("*") if p.suffix in CODE and p.is_file())

    def folder(self, path):
        """The folder of a file of src/, include/ or tests/, or None (bench/, ...)."""
        for base in (self.dir / "src", self.inc, self.dir / "tests"):
            if base in path.parents:
                return path.parent.relative_to(base).as_posix()
        return None

    def source_folders(self):
        found = set()
        for base in (self.dir / "src", self.inc):
            found |= {p.parent.relative_to(base).as_posix() for p in base.rglob("*") if p.suffix in CODE}
        return found

    def resolve(self, path, name):
        """The file of this package a quoted include names, if any."""
        for base in (path.parent, self.dir / "src", self.dir / "tests"):
            target = (base / name).resolve()
            if target.is_file() and self.dir.resolve() in target.parents:
                return target
        return None


def check_sources(pkg, say):
    src = pkg.dir / "src"
    for path in pkg.files:
        if src not in path.parents or path.suffix != ".cpp" or path.name == "main.cpp":
            continue
        rel = path.parent.relative_to(src)
        stem = path.stem

        def header(name):
            return (pkg.inc / rel / f"{name}.hpp").is_file() or (src / rel / f"{name}.hpp").is_file()

        if header(stem):
            continue
        parts = stem.split("_")
        owners = [s for s in ("_".join(parts[:k]) for k in range(len(parts) - 1, 0, -1)) if header(s)]
        where = (rel / stem).as_posix()
        if not owners:
            say(f"{path}: no header include/vorn/{pkg.prefix}/{where}.hpp or src/{where}.hpp")
        elif not (src / rel / f"{owners[0]}.cpp").is_file():
            say(f"{path}: a piece of {owners[0]}.hpp, but there is no src/{(rel / owners[0]).as_posix()}.cpp")


def check_tests(pkg, say):
    tests, folders = pkg.dir / "tests", pkg.source_folders()
    for folder in sorted({pkg.folder(p) for p in pkg.files if tests in p.parents}):
        if folder not in folders:
            sub = "" if folder == "." else folder + "/"
            say(f"{pkg.rel}/tests/{sub}: no src/{sub} or include/vorn/{pkg.prefix}/{sub} to test")


def check_includes(pkg, rank, by_prefix, folder_order, say):
    for path in pkg.files:
        folder = pkg.folder(path)
        in_tests = (pkg.dir / "tests") in path.parents
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            where, name = f"{path}:{number}", m.group(2)
            target_folder = None
            parts = name.split("/")
            if parts[0] == "vorn" and len(parts) > 2:
                other = by_prefix.get(parts[1])
                if other is None:
                    continue
                if other == TEST_SUPPORT and not in_tests and pkg.rel != TEST_SUPPORT:
                    say(f"{where}: includes {name} (test support is for tests only)")
                elif other != pkg.rel and rank.get(other, -1) > rank.get(pkg.rel, -1):
                    say(f"{where}: includes vorn/{parts[1]}/... ({Path(other).name} is above {Path(pkg.rel).name})")
                elif other == pkg.rel:
                    target_folder = "/".join(parts[2:-1]) or "."
            elif m.group(1) == '"':
                target = pkg.resolve(path, name)
                if target is not None:
                    target_folder = pkg.folder(target)
            if folder is None or target_folder is None or target_folder == folder or folder_order is None:
                continue
            upper = folder_order.index(folder) if folder in folder_order else None
            lower = folder_order.index(target_folder) if target_folder in folder_order else None
            if upper is not None and lower is not None and lower < upper:
                say(f"{where}: includes {name} ({shown(target_folder)} is above {shown(folder)})")


def shown(folder):
    return "." if folder == "." else folder + "/"


def check_folder_table(pkg, table, say):
    folders = pkg.source_folders()
    if table is None:
        if len(folders) > 1:
            say(f"README.md: no table \"The folders of `{pkg.rel}`, upper ones first:\" for its folders "
                + ", ".join(shown(f) for f in sorted(folders)))
        return None
    for folder in sorted(folders - set(table)):
        say(f"README.md: {shown(folder)} of {pkg.rel} is missing from its folder table")
    for folder in table:
        if folder not in folders:
            say(f"README.md: the folder table of {pkg.rel} names {shown(folder)}, which has no code")
    return table


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent).resolve()
    findings = []
    order, folder_tables = read_readme(root, findings)
    names = sorted(p.name for p in (root / "packages").iterdir() if p.is_dir())
    for name in names:
        if name not in order:
            findings.append(f"README.md: package {name} is missing from the package table")
    for name in order:
        if name not in names:
            findings.append(f"README.md: the package table names {name}, which is not under packages/")
    for name in sorted(set(folder_tables) - set(names)):
        findings.append(f"README.md: a folder table for packages/{name}, which is not a package")
    rank = {f"packages/{name}": i for i, name in enumerate(order)}
    rels = ([TEST_SUPPORT] if (root / TEST_SUPPORT).is_dir() else []) + [f"packages/{n}" for n in names]
    rank[TEST_SUPPORT] = -1
    packages = [Package(root, rel) for rel in rels]
    by_prefix = {}
    for pkg in packages:
        if pkg.prefix is None:
            findings.append(f"{pkg.rel}/include/vorn/: one include prefix expected, found {pkg.prefixes or 'none'}")
        else:
            by_prefix[pkg.prefix] = pkg.rel

    def say(text):
        findings.append(text.replace(str(root) + "/", ""))

    files = 0
    for pkg in packages:
        files += len(pkg.files)
        check_sources(pkg, say)
        check_tests(pkg, say)
        folder_order = check_folder_table(pkg, folder_tables.get(pkg.rel.removeprefix("packages/")), say)
        check_includes(pkg, rank, by_prefix, folder_order, say)
    if findings:
        print("\n".join(findings))
        return 1
    print(f"check-layout: {len(packages)} packages, {files} files, layout and include order hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
