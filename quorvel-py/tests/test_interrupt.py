"""Ctrl-C stops long engine calls: a call whose length the caller chose runs in
a fresh interpreter, receives SIGINT after 0.5 s and ends with KeyboardInterrupt
at once; its object then works as before."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

ARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorvel-collision", "tests", "data",
                   "arm7_prims.urdf")
# With inertias, for the simulator.
ARM6 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "arm_description", "urdf",
                    "arm6.urdf")
FOREVER = 2**64 - 1


def sigint_default():
    # A test run started in the background by a shell (`make test &`) ignores
    # SIGINT and its children inherit that; Python then installs no Ctrl-C handler.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

CHILD = r"""
import sys
import quorvel._quorvel as q
arm = q.Robot.from_urdf(sys.argv[1])
start = [0.0, 0.5, 0.0, 0.5, 0.0, 0.0, 0.0]
goal = [0.5, 0.3, 0.0, 0.6, 0.0, 0.3, 0.0]
far = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [10.0, 0.0, 0.0, 1.0]]
if sys.argv[2] == "reach":
    obj = q.ReachChecker(arm, seeds=%(forever)d)
    endless = lambda: obj.status(far)
    # From the first seed (all zeros) the search reaches the collision-free start at once.
    pose = arm.fk(start)
    again = lambda: obj.status([[pose[r][c] for r in range(4)] for c in range(4)])["status"]
elif sys.argv[2] == "rollout":
    obj = q.Simulator(q.Robot.from_urdf(sys.argv[3]))
    # 600 s at 0.1 ms: six million steps.
    endless = lambda: obj.rollout(600.0, 1e-4)
    # The steps taken before the interruption stay, as after a failed step.
    again = lambda: obj.time > 0.0 and len(obj.rollout(0.01)[0]) == 11
elif sys.argv[2] == "graph":
    arm6 = q.Robot.from_urdf(sys.argv[3])
    # Five million simulation steps, the most a graph may ask for.
    drop = '{"nodes":[{"id":"s","kind":{"type":"startConfig","q":[0,0,0,0,0,0]}},' \
           '{"id":"g","kind":{"type":"gravityDrop","duration":500,"dt":1e-4}}],' \
           '"edges":[{"from":"s","to":"g"}]}'
    endless = lambda: q.run_graph(arm6, drop)
    again = lambda: q.validate_graph(arm6, drop)["ok"]
else:
    obj = q.Planner(arm, ground=0.0)
    endless = {"prm": lambda: obj.plan_prm(start, goal, %(forever)d, 5),
               "optimal": lambda: obj.plan_optimal(start, goal, %(forever)d)}[sys.argv[2]]
    again = lambda: len(obj.plan(start, goal)) >= 2
print("ready", flush=True)
try:
    endless()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print("again", again(), flush=True)
    raise
print("finished", flush=True)
""" % {"forever": FOREVER}


@pytest.mark.parametrize("call,again", [("reach", "reachable"), ("prm", "True"), ("optimal", "True"),
                                        ("rollout", "True"), ("graph", "True")])
def test_sigint_stops_a_long_call_at_once(call, again):
    child = subprocess.Popen([sys.executable, "-c", CHILD, ARM, call, ARM6], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    # A call that ignored the signal would never end: the kill turns that into a failure.
    killer = threading.Timer(20.0, child.kill)
    killer.start()
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        waited = time.monotonic() - sent
        # Read through the same buffered files as readline (communicate would skip their buffers).
        out, err = child.stdout.read(), child.stderr.read()
        child.wait(timeout=10)
    finally:
        killer.cancel()
        if child.poll() is None:
            child.kill()
    assert line == "interrupted\n", (line, out, err)
    # Wall-clock time: the bound tells "at once" from "when the call ends"
    # (never, here) with room for a busy machine's scheduling, which has
    # delayed the answer past 0.4 s on two cores.
    assert waited < 1.0, waited
    assert out == "again %s\n" % again
    # The re-raised KeyboardInterrupt ends the interpreter as SIGINT would.
    assert "KeyboardInterrupt" in err
    assert child.returncode in (-signal.SIGINT, 128 + signal.SIGINT)
