#!/usr/bin/env python3
"""tools/zeb-dev on a machine that has nothing installed, with stand-ins for dpkg-query, id,
apt-get, cmake and ctest that record what they are asked: `example` installs only what the
program needs to build and builds the target zeb alone, then runs examples/protein.inp with the
zeb of the build folder (an absolute ZEB_BUILD_DIR too); `test` installs every package and
builds and runs everything."""
import argparse
import os
import shutil
import stat
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True, type=os.path.abspath)
ap.add_argument("--work", required=True, type=os.path.abspath)
a = ap.parse_args()

BUILD_PACKAGES = {"cmake", "ninja-build", "g++", "pkg-config", "libfmt-dev", "libfftw3-dev"}
TEST_ONLY = {"libgtest-dev", "python3-gemmi", "python3-cctbx", "qemu-user", "gromacs", "clang-14"}

shutil.rmtree(a.work, ignore_errors=True)
bindir = os.path.join(a.work, "bin")
os.makedirs(bindir)
record = os.path.join(a.work, "calls")


def stand_in(name, body):
    path = os.path.join(bindir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


stand_in("dpkg-query", "exit 1")
stand_in("id", 'echo 0')
for tool in ("apt-get", "cmake", "ctest"):
    stand_in(tool, 'echo "%s $*" >> "%s"' % (tool, record))

failures = []
for mode in ("example", "test"):
    if os.path.exists(record):
        os.remove(record)
    build = os.path.join(a.work, "build-" + mode)
    os.makedirs(os.path.join(build, "src"))
    stand_in(os.path.join(build, "src", "zeb"), 'echo "zeb $(pwd)" >> "%s"' % record)
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], ZEB_BUILD_DIR=build, ZEB_JOBS="2")
    env.pop("ZEB_CMAKE_FLAGS", None)
    env.pop("ZEB_CTEST_FLAGS", None)
    r = subprocess.run(["sh", os.path.join(a.root, "tools", "zeb-dev"), mode], env=env, capture_output=True,
                       text=True, timeout=60)
    calls = open(record).read().splitlines() if os.path.exists(record) else []
    if r.returncode != 0:
        failures.append("%s: exit status %d: %s" % (mode, r.returncode, r.stderr.strip()))
    installs = [c.split()[1:] for c in calls if c.startswith("apt-get") and " install " in c]
    packages = {w for c in installs for w in c if not w.startswith("-") and w != "install"}
    builds = [c for c in calls if c.startswith("cmake --build")]
    if mode == "example":
        if packages != BUILD_PACKAGES:
            failures.append("example installs %s, not the packages of the build %s"
                            % (sorted(packages), sorted(BUILD_PACKAGES)))
        if builds != ["cmake --build %s -j 2 --target zeb" % build]:
            failures.append("example builds %s, not the target zeb alone" % builds)
        if "zeb %s" % os.path.join(a.root, "examples") not in calls:
            failures.append("example does not run the build's zeb in examples/: %s" % calls)
        configure = [c for c in calls if c.startswith("cmake -S")]
        if not configure or "-DZEB_BUILD_TESTS=OFF" not in configure[0]:
            failures.append("example configures a new build folder with the tests: %s" % configure)
    else:
        if not (BUILD_PACKAGES | TEST_ONLY) <= packages:
            failures.append("test installs %s, without %s" % (sorted(packages), sorted((BUILD_PACKAGES | TEST_ONLY) - packages)))
        if builds != ["cmake --build %s -j 2" % build]:
            failures.append("test builds %s, not everything" % builds)
        if not any(c.startswith("ctest --test-dir %s" % build) for c in calls):
            failures.append("test runs no ctest: %s" % calls)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
