#!/usr/bin/env python3
"""Wake-ups per thread in steady playback: the program against mpv on one generated clip.

Each run starts the player on the clip (a fresh private Xvfb, an empty home, sound to a dummy device,
pinned to --cpus), waits for its first output (the program's "first_sound"/"first_picture" line, mpv's
first status line) and reads every thread's voluntary and involuntary context switches
(/proc/PID/task/*/status) and CPU time at 4 s and at 16 s after it. A thread's wake-ups per second are its
switches between the two readings over the time between them; threads that the player leaves unnamed are
told apart by their id. Runs are interleaved (program, mpv, program, ...). Involuntary switches grow
with the machine's load (another process took the core); voluntary ones are the player's own sleeps.

    bench/thread_wakes.py [--program PATH] [--clip audio_20s.mp3] [--runs 3]

The program is the bench build's (bench/README.md, "Build") unless --program names another.
"""

import argparse
import os
import subprocess
import tempfile
import threading
import time
from collections import defaultdict
from pathlib import Path

from bench_build import built, runnable
from engine_playback import make_clips, run_with_display
from program_playback import CLIPS, STEADY_FROM, STEADY_TO, default_cpus

FIRST_OUTPUT_LIMIT_S = 60.0


def thread_counts(pid):
    """{thread id: (name, voluntary, involuntary, cpu seconds)} of a live process."""
    counts = {}
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            status = dict(line.split(":", 1) for line in
                          Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines() if ":" in line)
            stat = Path(f"/proc/{pid}/task/{tid}/stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            counts[tid] = (name, int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]),
                           (int(fields[11]) + int(fields[12])) / tick)
        except (FileNotFoundError, ProcessLookupError, KeyError, ValueError):
            pass  # a thread that ended meanwhile
    return counts


def first_output_watch(proc):
    """A list that gets the monotonic time of the player's first output line."""
    seen = []

    def read():
        # mpv ends its status lines with a carriage return: read as it comes, not by lines.
        tail = ""
        while chunk := os.read(proc.stdout.fileno(), 4096):
            tail = (tail + chunk.decode(errors="replace"))[-256:]
            if not seen and ("first_sound " in tail or "first_picture " in tail or "AV: " in tail):
                seen.append(time.monotonic())
    threading.Thread(target=read, daemon=True).start()
    return seen


def run_once(argv, env, cpus, program_name):
    with tempfile.TemporaryDirectory(prefix="strevio-wakes-home-") as home:
        run_env = dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run",
                       DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus", STREVIO_BENCH_REPORT="1")
        os.mkdir(run_env["XDG_RUNTIME_DIR"], 0o700)
        proc = subprocess.Popen(["taskset", "-c", cpus, *argv] if cpus else argv, env=run_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = first_output_watch(proc)
        deadline = time.monotonic() + FIRST_OUTPUT_LIMIT_S
        while not seen and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        if not seen:
            proc.kill()
            proc.wait()
            raise RuntimeError(f"{argv[0]}: no first output")
        time.sleep(max(0.0, seen[0] + STEADY_FROM - time.monotonic()))
        before, at_before = thread_counts(proc.pid), time.monotonic()
        time.sleep(max(0.0, seen[0] + STEADY_TO - time.monotonic()))
        after, at_after = thread_counts(proc.pid), time.monotonic()
        proc.terminate()
        proc.wait()
    span = at_after - at_before
    rates = defaultdict(lambda: [0.0, 0.0, 0.0])
    for tid, (name, voluntary, involuntary, cpu) in after.items():
        if tid not in before:
            continue
        if name == program_name:
            name = f"{name} (main)" if int(tid) == proc.pid else f"{name} ({tid})"
        _, voluntary0, involuntary0, cpu0 = before[tid]
        rate = rates[name]
        rate[0] += (voluntary - voluntary0) / span
        rate[1] += (involuntary - involuntary0) / span
        rate[2] += (cpu - cpu0) / span
    return rates


def print_rates(title, rates):
    total = [sum(r[i] for r in rates.values()) for i in range(3)]
    print(f"{title}: {total[0] + total[1]:.1f} wakes/s (voluntary {total[0]:.1f}, involuntary {total[1]:.1f}), "
          f"CPU {total[2]:.4f} s/s")
    for name, (voluntary, involuntary, cpu) in sorted(rates.items(), key=lambda kv: -sum(kv[1][:2])):
        if voluntary + involuntary >= 0.5:
            print(f"    {name:24s} {voluntary + involuntary:7.1f}  (voluntary {voluntary:6.1f}, "
                  f"involuntary {involuntary:6.1f})  CPU {cpu:.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=built("player/strevio"),
                        help="path of the strevio program (default: %(default)s)")
    parser.add_argument("--clip", default="audio_20s.mp3", choices=sorted(CLIPS), help="the clip to play")
    parser.add_argument("--clips", default="/tmp/strevio-bench-clips", help="folder for the generated clips")
    parser.add_argument("--runs", type=int, default=2, help="runs per player")
    parser.add_argument("--cpus", default=default_cpus(), help="the cores the players are pinned to")
    args = parser.parse_args()
    clip = make_clips(Path(args.clips), {args.clip: CLIPS[args.clip][1]})[args.clip]
    video = not args.clip.endswith(".mp3")
    program = runnable(args.program, "--program")
    players = [
        ("strevio", [program, str(clip)], Path(program).name[:15]),
        ("mpv", ["mpv", "--no-config", "--hwdec=no", "--ao=null", "--vo=x11" if video else "--vo=null",
                 "--term-status-msg=AV: ${=time-pos}", str(clip)], "mpv"),
    ]
    for number in range(args.runs):
        for name, argv, program_name in players:
            rates = run_with_display(lambda env: run_once(argv, env, args.cpus, program_name), fresh=True)
            print_rates(f"{name}, run {number + 1}", rates)


if __name__ == "__main__":
    main()
