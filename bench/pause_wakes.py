#!/usr/bin/env python3
"""A paused player's wake-ups and CPU: the program against mpv and VLC on one generated clip.

Each run starts the player on the clip (a fresh private Xvfb, an empty home, sound to a dummy device,
pinned to --cpus), pauses it --pause-after seconds after its first output and resumes it --paused seconds
later, then lets it play 2 s more and ends it. The program is paused as its pause button does it (its
STREVIO_BENCH_PAUSE hook, engine/base/BenchReport.h); mpv through its JSON IPC socket; VLC (Qt interface,
run as an unprivileged user, --vlc-user) through its "oldrc" command socket. From 2 s after the pause to
the resume, every thread's voluntary and involuntary context switches (/proc/PID/task/*/status) and the
process's CPU time (/proc/PID/stat) are read: wake-ups per second and CPU seconds per second while paused.
After the resume, the player must still be playing (the program's next "first" lines are not needed; the
sync after a resume is measured by the engine's tests through a real sound server).

    bench/pause_wakes.py [--program PATH] [--clip h264_aac_720p25_20s.mp4] [--runs 2] [--paused 60]

Runs are interleaved (program, mpv, VLC, program, ...); the medians over the runs are printed last.
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from collections import defaultdict
from pathlib import Path

from bench_build import built, runnable
from engine_playback import make_clips, run_with_display
from program_playback import CLIPS, default_cpus, vlc_user
from thread_wakes import thread_counts

FIRST_OUTPUT_LIMIT_S = 60.0
SETTLE_S = 2.0  # after the pause, before counting: queues fill, threads go to sleep


def process_cpu(pid):
    """User + system seconds of a live process (all its threads)."""
    fields = Path(f"/proc/{pid}/stat").read_text()
    fields = fields[fields.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def watch_output(proc, patterns):
    """{pattern: [monotonic time of its first match]}, filled as the player writes."""
    seen = {pattern: [] for pattern in patterns}

    def read():
        tail = ""
        while chunk := os.read(proc.stdout.fileno(), 4096):
            tail = (tail + chunk.decode(errors="replace"))[-4096:]
            for pattern, times in seen.items():
                if not times and re.search(pattern, tail):
                    times.append(time.monotonic())
    threading.Thread(target=read, daemon=True).start()
    return seen


class Strevio:
    name = "strevio"
    first = r"first_(picture|sound) "

    def __init__(self, program, pause_after, paused):
        self.program, self.pause_after, self.paused = program, pause_after, paused

    def argv(self, clip, home):
        return [self.program, str(clip)]

    def env(self, env, home):
        # The pause is timed from the open; the first picture comes well within a second of it.
        return dict(env, STREVIO_BENCH_PAUSE=f"{self.pause_after},{self.paused}")

    def pause(self, home):
        pass  # the program pauses itself

    def resume(self, home):
        pass


class Mpv:
    name = "mpv"
    first = r"AV: "

    def argv(self, clip, home):
        return ["mpv", "--no-config", "--hwdec=no", "--ao=null", "--vo=x11", "--term-status-msg=AV: ${=time-pos}",
                f"--input-ipc-server={home}/mpv.sock", str(clip)]

    def env(self, env, home):
        return env

    def command(self, home, pause):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as ipc:
            ipc.connect(f"{home}/mpv.sock")
            ipc.sendall(json.dumps({"command": ["set_property", "pause", pause]}).encode() + b"\n")
            ipc.recv(4096)

    def pause(self, home):
        self.command(home, True)

    def resume(self, home):
        self.command(home, False)


class Vlc:
    name = "VLC (Qt)"
    first = r"Decoder wait done"

    def __init__(self, user):
        self.user = user

    def argv(self, clip, home):
        argv = ["vlc", "-I", "qt", "-vv", "--no-qt-privacy-ask", "--no-metadata-network-access", "--avcodec-hw=none",
                "--vout=xcb_x11", "--aout=adummy", "--extraintf=oldrc", f"--rc-unix={home}/vlc.sock",
                "--rc-fake-tty", str(clip)]
        if self.user:
            uid, gid = self.user
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", *argv]
        return argv

    def env(self, env, home):
        if self.user:
            for folder, _, files in os.walk(home):
                for path in [folder, *(os.path.join(folder, f) for f in files)]:
                    os.chown(path, *self.user)
            keep = ("PATH", "DISPLAY", "HOME", "LANG", "DBUS_SESSION_BUS_ADDRESS")
            env = {key: value for key, value in env.items() if key in keep or key.startswith("XDG_")}
        return env

    def command(self, home, text):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as rc:
            rc.connect(f"{home}/vlc.sock")
            rc.sendall(text.encode() + b"\n")
            time.sleep(0.2)

    def pause(self, home):
        self.command(home, "pause")

    def resume(self, home):
        self.command(home, "play")


def run_once(player, clip, env, cpus, pause_after, paused):
    with tempfile.TemporaryDirectory(prefix="strevio-pause-home-") as home:
        os.chmod(home, 0o755)
        run_env = dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run",
                       DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus", STREVIO_BENCH_REPORT="1")
        os.mkdir(run_env["XDG_RUNTIME_DIR"], 0o700)
        run_env = player.env(run_env, home)
        argv = player.argv(clip, home)
        proc = subprocess.Popen(["taskset", "-c", cpus, *argv] if cpus else argv, env=run_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = watch_output(proc, [player.first, r"\bpaused ", r"\bresumed "])
        try:
            deadline = time.monotonic() + FIRST_OUTPUT_LIMIT_S
            while not seen[player.first] and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.01)
            if not seen[player.first]:
                raise RuntimeError(f"{player.name}: no first output")
            time.sleep(max(0.0, seen[player.first][0] + pause_after - time.monotonic()))
            player.pause(home)
            paused_at = time.monotonic()
            time.sleep(SETTLE_S)
            before, cpu0, at0 = thread_counts(proc.pid), process_cpu(proc.pid), time.monotonic()
            time.sleep(max(0.0, paused_at + paused - 0.5 - time.monotonic()))
            after, cpu1, at1 = thread_counts(proc.pid), process_cpu(proc.pid), time.monotonic()
            time.sleep(max(0.0, paused_at + paused - time.monotonic()))
            player.resume(home)
            time.sleep(2.0)
            if proc.poll() is not None:
                raise RuntimeError(f"{player.name}: ended while paused")
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    span = at1 - at0
    threads = defaultdict(float)
    for tid, (name, voluntary, involuntary, _) in after.items():
        if tid in before:
            _, voluntary0, involuntary0, _ = before[tid]
            threads[f"{name} ({tid})"] += (voluntary - voluntary0 + involuntary - involuntary0) / span
    return sum(threads.values()), (cpu1 - cpu0) / span, threads


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=built("player/strevio"),
                        help="path of the strevio program (default: %(default)s)")
    parser.add_argument("--clip", default="h264_aac_720p25_20s.mp4", choices=sorted(CLIPS), help="the clip to play")
    parser.add_argument("--clips", default="/tmp/strevio-bench-clips", help="folder for the generated clips")
    parser.add_argument("--runs", type=int, default=2, help="runs per player")
    parser.add_argument("--pause-after", type=float, default=3.0, help="seconds of playing before the pause")
    parser.add_argument("--paused", type=float, default=60.0, help="seconds paused")
    parser.add_argument("--cpus", default=default_cpus(), help="the cores the players are pinned to")
    parser.add_argument("--only", nargs="+", default=["strevio", "mpv", "VLC (Qt)"], help="players to run")
    parser.add_argument("--vlc-user", default="nobody", help="the user VLC runs as when this runs as root")
    args = parser.parse_args()
    clip = make_clips(Path(args.clips), {args.clip: CLIPS[args.clip][1]})[args.clip]
    os.chmod(clip, 0o644)
    players = []
    if "strevio" in args.only:
        players.append(Strevio(runnable(args.program, "--program"), args.pause_after, args.paused))
    if "mpv" in args.only:
        players.append(Mpv())
    if "VLC (Qt)" in args.only:
        players.append(Vlc(vlc_user(args.vlc_user)))
    results = defaultdict(list)
    for number in range(args.runs):
        for player in players:
            wakes, cpu, threads = run_with_display(
                lambda env: run_once(player, clip, env, args.cpus, args.pause_after, args.paused), fresh=True)
            results[player.name].append((wakes, cpu))
            busiest = ", ".join(f"{name} {rate:.1f}" for name, rate in
                                sorted(threads.items(), key=lambda kv: -kv[1])[:4] if rate >= 0.1)
            print(f"{player.name}, run {number + 1}: {wakes:.1f} wakes/s, CPU {cpu:.4f} s/s  ({busiest})", flush=True)
    print(f"\npaused {args.paused:.0f} s, {args.clip}, medians of {args.runs}:")
    print("| player | wake-ups per s | CPU s per s |")
    print("|---|---:|---:|")
    for name, values in results.items():
        print(f"| {name} | {statistics.median(v[0] for v in values):.1f} | "
              f"{statistics.median(v[1] for v in values):.4f} |")


if __name__ == "__main__":
    main()
