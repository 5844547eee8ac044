"""Under a limit on the number of threads (RLIMIT_NPROC, `ulimit -u`; a cgroup's pids.max, a
container's pids limit) no call ends the process: every call completes on the workers that could be
started, down to the calling thread alone, with the results of a call without the limit; a child
forked under the limit does the same, and once the limit is lifted a later call runs on every worker.

Each case runs in a child interpreter with a time limit, so that an abort or a hang fails the test
and not the suite. The limit leaves room for `extra` threads beside those of the child (and, for
RLIMIT_NPROC, of its user) just before the calls. RLIMIT_NPROC does not bind root: a child of root
switches to the user nobody first.
"""
import json
import os
import pathlib
import pwd
import subprocess
import sys
import uuid

import pytest

from support import child_report, pool_workers

THREADS = 4
WANTED = pool_workers(THREADS)  # the workers of a pool of THREADS threads on this machine

# Prints a JSON report: for the calls under the limit, in this process and in a child forked under
# it, what each gave and how many workers were running after them; then the same once the limit
# was lifted.
CHILD = r'''
import json, os, pwd, resource, sys, time

import numpy as np
import tavorin_faskel as tf

kind, extra, group = sys.argv[1], int(sys.argv[2]), sys.argv[3]
x = np.random.default_rng(5).normal(size=(3000, 32)).astype(np.float32)
# After the imports: the interpreter's own files may be out of the user's reach.
if kind == "nproc" and os.geteuid() == 0:
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)

def threads():
    return len(os.listdir("/proc/self/task"))

def user_tasks():
    """The threads of every process of this user, which RLIMIT_NPROC counts."""
    uid, count = str(os.getuid()), 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            if fields["Uid"].split()[0] == uid:
                count += int(fields["Threads"])
        except (OSError, KeyError, ValueError):
            pass
    return count

HARD = resource.getrlimit(resource.RLIMIT_NPROC)[1]

def limit(n):
    if kind == "nproc":
        resource.setrlimit(resource.RLIMIT_NPROC, (n, HARD))
    else:
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(n))

def bind():
    if kind == "nproc":
        limit(user_tasks() + extra)
    else:
        with open(os.path.join(group, "pids.current")) as f:
            limit(int(f.read()) + extra)

def lift():
    limit(HARD if kind == "nproc" else "max")

def calls():
    outcomes = []
    for call in (lambda: tf.Typicality(x).calculate_typicality(10),
                 lambda: tf.TwoDimEmbedding(x).calculate_2d_embedding()):
        try:
            outcomes.append(json.loads(json.dumps(call())))
        except BaseException as e:
            outcomes.append(f"{type(e).__name__}: {e}")
    return outcomes

def forked():
    read, write = os.pipe()
    for attempt in range(100):  # the workers ended for the fork may still count for a moment
        try:
            pid = os.fork()
            break
        except BlockingIOError:
            time.sleep(0.01)
    else:
        return "fork failed"
    if pid == 0:
        os.close(read)
        answer = json.dumps({"calls": calls(), "workers": threads() - 1}).encode()
        os.write(write, answer)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        answer = f.read()
    os.waitpid(pid, 0)
    return json.loads(answer) if answer else "no answer"

report = {"threads_before": threads()}
bind()
report["limited"] = {"calls": calls(), "workers": threads() - report["threads_before"]}
report["forked"] = forked()
lift()
time.sleep(0.2)  # past the pause between probes that found too few threads
report["lifted"] = {"calls": calls(), "workers": threads() - report["threads_before"]}
print(json.dumps(report))
'''

# The results of the same calls in a fresh process without any limit.
FRESH = r'''
import json
import numpy as np
import tavorin_faskel as tf
x = np.random.default_rng(5).normal(size=(3000, 32)).astype(np.float32)
print(json.dumps([tf.Typicality(x).calculate_typicality(10), tf.TwoDimEmbedding(x).calculate_2d_embedding()]))
'''


def child_env():
    # numpy's own BLAS starts no threads, so that the limit counts only the module's.
    env = dict(os.environ, TAVORIN_FASKEL_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    return env


@pytest.fixture(scope="module")
def fresh():
    return child_report(FRESH, child_env())


def run_limited(kind, extra, group="", preexec_fn=None):
    """The child's report, or the text of how it failed: an abort (status -6), a fatal signal or a
    hang."""
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, kind, str(extra), group], capture_output=True,
                             text=True, timeout=240, env=child_env(), preexec_fn=preexec_fn)
    except subprocess.TimeoutExpired:
        return "no answer within 240 s"
    if out.returncode != 0:
        return f"status {out.returncode}: {out.stderr[-2000:]}"
    return json.loads(out.stdout)


def check(report, extra, fresh):
    assert isinstance(report, dict), report
    # One thread of the room is kept for whatever else starts one meanwhile.
    admitted = min(WANTED, max(extra - 1, 0))
    limited = report["limited"]
    assert limited["calls"] == fresh
    assert limited["workers"] == admitted
    # The fork itself takes a thread of the room (with none left, os.fork fails as it would
    # without the module), and the forked child keeps one more.
    if extra == 0:
        assert report["forked"] == "fork failed"
    else:
        assert isinstance(report["forked"], dict), report["forked"]
        assert report["forked"]["calls"] == fresh
        assert report["forked"]["workers"] <= admitted
    lifted = report["lifted"]
    assert lifted["calls"] == fresh
    assert lifted["workers"] == WANTED


EXTRAS = [0, 1, 2, 3, 5]


@pytest.fixture(scope="module")
def nproc_reachable():
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("RLIMIT_NPROC does not bind root, and there is no user nobody to switch to")


@pytest.mark.parametrize("extra", EXTRAS)
def test_a_process_limit_leaves_every_call_its_result(extra, nproc_reachable, fresh):
    check(run_limited("nproc", extra), extra, fresh)


def pids_cgroup_parents():
    """Writable cgroup folders where a child group with its own pids.max can be made: the pids
    hierarchy of cgroup v1, and a cgroup v2 hierarchy that offers the pids controller."""
    parents = []
    for line in pathlib.Path("/proc/self/mounts").read_text().splitlines():
        _, mount, kind, options = line.split()[:4]
        if kind == "cgroup" and "pids" in options.split(","):
            parents.append(("v1", pathlib.Path(mount)))
        elif kind == "cgroup2":
            controllers = pathlib.Path(mount, "cgroup.controllers")
            if controllers.exists() and "pids" in controllers.read_text().split():
                parents.append(("v2", pathlib.Path(mount)))
    return [(version, p) for version, p in parents if os.access(p, os.W_OK)]


def make_group(version, parent):
    group = parent / f"tavorin-faskel-test-{uuid.uuid4().hex[:12]}"
    group.mkdir()
    if version == "v2":
        try:
            (parent / "cgroup.subtree_control").write_text("+pids")
        except OSError:
            group.rmdir()
            raise
    if not (group / "pids.max").exists():
        group.rmdir()
        raise OSError("no pids.max")
    return group


@pytest.fixture(scope="module", params=["v1", "v2"])
def pids_group(request):
    found = [p for version, p in pids_cgroup_parents() if version == request.param]
    if not found:
        pytest.skip(f"no writable cgroup {request.param} hierarchy with the pids controller here")
    try:
        group = make_group(request.param, found[0])
    except OSError as e:
        pytest.skip(f"cannot make a cgroup {request.param} group with a pids limit: {e}")
    yield group
    group.rmdir()


@pytest.mark.parametrize("extra", EXTRAS)
def test_a_cgroup_pids_limit_leaves_every_call_its_result(extra, pids_group, fresh):
    procs = str(pids_group / "cgroup.procs")

    def join_group():
        with open(procs, "w") as f:
            f.write(str(os.getpid()))

    check(run_limited("cgroup", extra, str(pids_group), preexec_fn=join_group), extra, fresh)
