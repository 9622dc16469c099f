#!/usr/bin/env python3
"""The backend's folders stand on each other in one direction: a file may
include the headers of its own folder and of the folders it stands on, never
those of a folder beside or above it. Prints every include that breaks this
and exits 1."""
import pathlib
import re
import sys

# Each folder and the folders it may use besides itself.
USES = {
    "core": set(),
    "runtime": {"core"},
    "provisioning": {"core", "runtime"},
    "jobs": {"core", "runtime", "provisioning"},
    "export": {"core"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"backend/([^"]+)"', re.M)


def folder_of(relative: pathlib.PurePosixPath) -> str | None:
    return relative.parts[0] if len(relative.parts) > 1 else None


def main() -> int:
    backend = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(backend.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        relative = pathlib.PurePosixPath(path.relative_to(backend).as_posix())
        folder = folder_of(relative)
        if folder not in USES:
            faults.append(f"backend/{relative}: not in one of the folders {', '.join(sorted(USES))}")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            used = folder_of(pathlib.PurePosixPath(target))
            if used != folder and used not in USES[folder]:
                below = ", ".join(f"{name}/" for name in sorted(USES[folder])) or "no other folder"
                faults.append(f"backend/{relative}: includes backend/{target}, but {folder}/ stands on {below} only")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
