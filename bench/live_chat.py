#!/usr/bin/env python3
"""The whole program, as two people use it: two full-screen qelvo in tmux
panes, one conversation, through qelvo-relay on a free loopback port.

Delivery: from Enter in one pane to the line drawn in the other (the other
pane is read every 5 ms), over N lines; once through a relay that pushes and
once through one started with --no-push, where the conversation polls every
2 s. Idle: the CPU time of both qelvo processes over a quiet minute, in
percent of one core, and the relay connections opened meanwhile.

    python3 bench/live_chat.py [BUILD_DIR] [LINES]

Everything lives in a temporary directory; nothing else is touched.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 20
QELVO = os.path.join(BUILD, "app", "qelvo")
RELAY = os.path.join(BUILD, "relay", "qelvo-relay")
PASS = "bench-passphrase"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * (len(values) - 1) + 0.5))]


class Session:
    def __init__(self, home, name):
        self.sock = os.path.join(home, name + ".sock")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True,
                              text=True).stdout

    def start(self, command):
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", "-s", "t", command)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def wait_for(self, text, seconds=30, every=0.05):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.screen():
                return time.monotonic()
            time.sleep(every)
        raise RuntimeError("never saw %r:\n%s" % (text, self.screen()))

    def keys(self, text=None, key=None):
        if text:
            self.tmux("send-keys", "-t", "t", "-l", text)
        if key:
            self.tmux("send-keys", "-t", "t", key)

    def stop(self):
        self.tmux("kill-server")


def run(home, env, *args):
    out = subprocess.run([QELVO, *args], env=env, capture_output=True, text=True, cwd=home)
    if out.returncode != 0:
        raise RuntimeError("%s: %s" % (args, out.stderr))
    return out.stdout


def scene(home, relay_args):
    log = open(os.path.join(home, "relay.log"), "w")
    relay = subprocess.Popen([RELAY, "--listen", "127.0.0.1:0", "--db",
                              os.path.join(home, "relay.db"), *relay_args],
                             stdout=log, stderr=subprocess.STDOUT)
    port = None
    for _ in range(200):
        found = re.search(r"event=listening .*port=(\d+)", open(log.name).read())
        if found:
            port = found.group(1)
            break
        time.sleep(0.05)
    url = "ws://127.0.0.1:%s" % port
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "QELVO_PASSPHRASE": PASS, "QELVO_RELAY": url,
           "TERM": "xterm-256color"}
    people = {}
    for name in ("alice", "bob"):
        db = os.path.join(home, name + ".db")
        out = run(home, env, "--db", db, "init")
        address = re.search(r"qelvo1[0-9a-z]+", out).group(0)
        run(home, env, "--db", db, "publish", "--relay", url)
        people[name] = (db, address)
    for me, other in (("alice", "bob"), ("bob", "alice")):
        run(home, env, "--db", people[me][0], "contacts", "add", people[other][1], "--name", other)
    panes = {}
    for me, other in (("alice", "bob"), ("bob", "alice")):
        pane = Session(home, me)
        envs = " ".join("%s=%s" % kv for kv in env.items())
        pane.start("env -i %s %s --db %s" % (envs, QELVO, people[me][0]))
        pane.wait_for(other + "  (qelvo1")
        pane.keys(key="Enter")
        pane.wait_for("與 %s 聊天" % other)
        panes[me] = pane
    return relay, log.name, panes


def delivery(relay_args, lines):
    with tempfile.TemporaryDirectory() as home:
        relay, log, panes = scene(home, relay_args)
        try:
            panes["bob"].wait_for("已連線")
            took = []
            for i in range(lines):
                text = "line-%d-%s" % (i, "x" * (i % 7))
                start = time.monotonic()
                panes["alice"].keys(text, "Enter")
                seen = panes["bob"].wait_for("alice: " + text, every=0.005)
                took.append((seen - start) * 1000)
                time.sleep(0.3)
            idle = None
            if not relay_args:
                idle = quiet_minute(log, panes.values())
            return took, idle
        finally:
            for pane in panes.values():
                pane.stop()
            relay.terminate()
            relay.wait()


def cpu_of(pids):
    total = 0
    for pid in pids:
        fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def quiet_minute(log, panes):
    # The shell of each pane ends up as the program itself (env and the
    # front both replace themselves).
    pids = [pane.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip()
            for pane in panes]
    ended_before = open(log).read().count("event=connection ")
    cpu_before, start = cpu_of(pids), time.monotonic()
    time.sleep(60)
    cpu = cpu_of(pids) - cpu_before
    wall = time.monotonic() - start
    ended = open(log).read().count("event=connection ") - ended_before
    return 100 * cpu / wall / len(pids), ended


def main():
    pushed, idle = delivery([], LINES)
    polled, _ = delivery(["--no-push"], max(5, LINES // 2))
    print("pushed: median %.0f ms, p99 %.0f ms, worst %.0f ms over %d lines"
          % (statistics.median(pushed), percentile(pushed, 0.99), max(pushed), len(pushed)))
    print("polled: median %.0f ms, p99 %.0f ms, worst %.0f ms over %d lines"
          % (statistics.median(polled), percentile(polled, 0.99), max(polled), len(polled)))
    print("ratio of medians (pushed/polled): %.3f"
          % (statistics.median(pushed) / statistics.median(polled)))
    print("idle open chat: %.3f%% of a core per client, %d relay connections ended in 60 s"
          % idle)


if __name__ == "__main__":
    main()
