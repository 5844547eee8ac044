"""The licence texts of the code that the wheel carries, as the `license-files` of the core metadata.

The build backend (scikit-build-core) calls `dynamic_metadata` before it builds a wheel or the source
distribution. Each text is copied from the package it came with into third_party/ (ignored by git)
and named there: the source distribution carries that folder, and a wheel has the texts under
`.dist-info/licenses/third_party/`, one `License-File` entry each.

- OpenBLAS: the build requirement scipy-openblas32's licence, which holds OpenBLAS's own (BSD-3-Clause)
  with those of LAPACK and of the GCC runtime built into the same library;
- oneTBB: the terms under which the build requirement tbb ships its binaries (the Intel Simplified
  Software License) and the notices of the third-party programs in them;
- USearch: the licence (Apache-2.0) of the npm package whose headers are compiled into the module
  and travel in the source distribution.

The texts of the build requirements are always those of the packages that this build uses, so they
are copied again for a build from the source distribution. USearch's comes from node_modules/, as
the headers do (CMakeLists.txt); a source distribution, which has no node_modules/, keeps its own.
"""
import importlib.metadata
import pathlib
import shutil
import subprocess

FOLDER = pathlib.Path("third_party")
# the files where they sit in third_party/ (and in the wheel's .dist-info/licenses/third_party/),
# with the build requirement and the name of the file in it
FROM_REQUIREMENTS = {
    "OpenBLAS/LICENSE.txt": ("scipy-openblas32", "LICENSE.txt"),
    "oneTBB/LICENSE.txt": ("tbb", "LICENSE.txt"),
    "oneTBB/third-party-programs.txt": ("tbb", "third-party-programs.txt"),
}
# USearch's package: from npm in a clone, or the copy that a source distribution carries
NODE_MODULES = pathlib.Path("node_modules/usearch")
CARRIED = FOLDER / "USearch"
HEADER = "include/usearch/index_dense.hpp"


def installed_file(distribution, name):
    """The one file called `name` that the installed distribution lists in its RECORD."""
    try:
        files = importlib.metadata.distribution(distribution).files or []
    except importlib.metadata.PackageNotFoundError:
        raise FileNotFoundError(f"the build requirement {distribution} is not installed") from None
    found = [f for f in files if f.name == name]
    if len(found) != 1:
        raise FileNotFoundError(f"{distribution} lists {len(found)} files named {name}, not one")
    return pathlib.Path(found[0].locate())


def usearch_package():
    """The folder of USearch's headers and licence, looked for as CMakeLists.txt looks for it; a
    clone that has not installed the npm package yet installs it as CMake would."""
    for folder in (NODE_MODULES, CARRIED):
        if (folder / HEADER).is_file():
            return folder
    if shutil.which("npm"):
        subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"])
        if (NODE_MODULES / HEADER).is_file():
            return NODE_MODULES
    raise FileNotFoundError(f"USearch headers not found in {(NODE_MODULES / 'include').absolute()}; "
                            "scripts/install-deps installs them")


def copy(source, target):
    if not (target.is_file() and target.read_bytes() == source.read_bytes()):
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)


def dynamic_metadata(settings, project):
    texts = {FOLDER / where: installed_file(*origin) for where, origin in FROM_REQUIREMENTS.items()}
    texts[CARRIED / "LICENSE"] = usearch_package() / "LICENSE"
    for target, source in texts.items():
        copy(source, target)
    return {"license-files": [target.as_posix() for target in texts]}
