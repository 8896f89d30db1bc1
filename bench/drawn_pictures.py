#!/usr/bin/env python3
"""Pictures drawn at 2160p60: how many of a fast, large clip's pictures each player gets onto the screen.

Two generated clips of 10 s at 3840x2160 and 60 pictures a second (600 pictures), H.264 (libx264
ultrafast) and HEVC (libx265 ultrafast), each with an AAC sound, are played whole by the engine alone
(bench's strevio_playback_runner), the program, mpv (x11 output, shared memory) and VLC's Qt interface
(xcb_x11 output), the same way bench/program_playback.py starts them, each on a fresh Xvfb of 7680x4320
(a screen on which every player's window holds the picture at its own size: VLC's interface keeps its
window to some 57 % of the screen's width, the program's has its controls around the picture).
Every player and its X server are pinned to the same two cores (--cpus): the X server copies each 33 MB
picture, which is part of the cost of showing it.

For each run:
- drawn: the pictures drawn at the X server, counted by bench/damage_count.py (damage rectangles of at
  least half the picture's area, all windows of the screen watched, counted in the window that had most:
  a drawing is reported for each window it lies in);
- player CPU s: user + system seconds of the player (and the children it waited for), from wait4;
- X CPU s: the X server's user + system seconds over the run;
- cores: both over the run's wall time (of the two cores the run has).

--timeline prints, for each run, the CPU of every thread of the player and of the X server in every second
(sampled from /proc every 0.2 s): which threads work, and when, while pictures are dropped.

Runs are interleaved (run 1 of every clip and player, then run 2, ...); the table shows every run and the
median.

    bench/drawn_pictures.py [--runs 3] [--cpus 2,3] [--only engine mpv "VLC (Qt)"]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_build import built, runnable
from damage_count import DamageCounter
from engine_playback import make_clips, start_sound_server, start_xvfb
import program_playback as pp_clips
from program_playback import Engine, Mpv, Strevio, Vlc, cpu_seconds, run_once, vlc_user

SIZE = (3840, 2160)
# Larger than the picture, so that every player's window holds it at its own size: VLC's interface makes
# its window at most some 57 % of the screen's width, the program's has its controls around the picture.
# Every player gets the same screen.
SCREEN = "7680x4320"
SECONDS = 10.0
TIMELINE_EVERY_S = 0.2


def clip_args(codec):
    return [
        "-f", "lavfi", "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate=60:duration={SECONDS:g}",
        "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS:g}",
        *codec, "-pix_fmt", "yuv420p", "-sc_threshold", "0", "-c:a", "aac", "-ac", "2", "-shortest",
    ]


# name -> (label, ffmpeg arguments); a key frame every 2 s.
CLIPS = {
    "h264_aac_2160p60_10s.mp4": ("2160p60 H.264 + AAC", clip_args(["-c:v", "libx264", "-preset", "ultrafast",
                                                                    "-g", "120"])),
    "hevc_aac_2160p60_10s.mp4": ("2160p60 HEVC + AAC", clip_args(["-c:v", "libx265", "-preset", "ultrafast",
                                                                   "-x265-params", "keyint=120:log-level=error",
                                                                   "-tag:v", "hvc1"])),
}
# The 1080p30 clip of bench/program_playback.py, asked for by name (--clip); not run by default.
EXTRA_CLIPS = {"h264_aac_1080p30_20s.mp4": ("1080p30 H.264 + AAC (20 s)", pp_clips.CLIPS["h264_aac_1080p30_20s.mp4"][1])}
PICTURE_SIZE = {"h264_aac_1080p30_20s.mp4": (1920, 1080)}
CLIP_SECONDS = {"h264_aac_1080p30_20s.mp4": 20.0}
# Gaps between drawn pictures counted from this long after the first one (the start is the first-second
# bench's business) up to the clip's length after it (what a player draws once its file has ended is not a
# picture of the clip: the program's stop at the end clears the picture to black, a drawing of the whole
# picture some 0.2-0.7 s after the last one on loaded cores, and a gap that ends with it is not one of the
# clip's), and the lengths that count as a stutter.
GAPS_AFTER_S = 1.0
ALL_CLIPS = {**CLIPS, **EXTRA_CLIPS}
GAP_LIMITS_MS = (50, 100)


class ThreadTimeline:
    """The CPU of every thread of a process and of the X server, sampled every TIMELINE_EVERY_S from
    /proc/PID/task: a thread timeline of the run (which threads work when)."""

    def __init__(self, pids):
        self.pids = pids  # name -> pid
        self.samples = []  # (monotonic time, {(owner, tid, thread name): CPU s})
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _sample(self):
        found = {}
        for owner, pid in self.pids.items():
            for tid in os.listdir(f"/proc/{pid}/task") if os.path.exists(f"/proc/{pid}/task") else []:
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        text = f.read()
                except OSError:
                    continue
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text.rsplit(")", 1)[1].split()
                found[(owner, int(tid), name)] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return found

    def _run(self):
        while not self._stop.is_set():
            self.samples.append((time.monotonic(), self._sample()))
            self._stop.wait(TIMELINE_EVERY_S)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def print(self, title):
        """Each thread's CPU over the run and its share of a core in every second (%), busiest first."""
        if len(self.samples) < 2:
            return
        start = self.samples[0][0]
        seconds = int(self.samples[-1][0] - start) + 1
        threads = {key for _, found in self.samples for key in found}
        rows = []
        for key in threads:
            values = [(when, found[key]) for when, found in self.samples if key in found]
            total = values[-1][1] - values[0][1]
            per_second = []
            for second in range(seconds):
                inside = [cpu for when, cpu in values if start + second <= when <= start + second + 1]
                per_second.append(100 * (inside[-1] - inside[0]) if len(inside) > 1 else 0)
            rows.append((total, key, per_second))
        print(f"thread timeline, {title} (CPU s over the run; % of a core in each second):")
        for total, (owner, tid, name), per_second in sorted(rows, reverse=True):
            if total >= 0.05:
                print(f"  {owner} {name} ({tid}): {total:.2f} s | " + " ".join(f"{p:3.0f}" for p in per_second))


def gap_facts(times_ms, clip_s):
    """The gaps between drawn pictures that lie from GAPS_AFTER_S after the first to clip_s after it:
    (longest ms, its start in s after the first picture, count over each of GAP_LIMITS_MS)."""
    times = sorted(times_ms)
    if len(times) < 2:
        return None
    first = times[0]
    gaps = [(later - earlier, earlier) for earlier, later in zip(times, times[1:])
            if earlier - first >= GAPS_AFTER_S * 1000 and later - first <= clip_s * 1000]
    if not gaps:
        return None
    longest, at = max(gaps)
    return longest, (at - first) / 1000, [sum(1 for gap, _ in gaps if gap > limit) for limit in GAP_LIMITS_MS]


class BusyLoops:
    """count busy loops pinned to cpus beside the players: the same load for every player."""

    def __init__(self, count, cpus):
        self.procs = [subprocess.Popen(["taskset", "-c", cpus, sys.executable, "-c", "while True: pass"])
                      for _ in range(count)] if count and cpus else []

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


class SoundServer:
    """A private PulseAudio playing into a null sink, pinned to cpus: a sound device that keeps real time, as
    a desktop's does, for every player alike. Its folder is open to VLC, which runs as another user."""

    def __init__(self, cpus):
        self.folder = tempfile.TemporaryDirectory(prefix="strevio-bench-pulse-")
        os.chmod(self.folder.name, 0o755)
        self.proc, self.socket = start_sound_server(self.folder.name, cpus=cpus)

    def env(self):
        return {"SDL_AUDIODRIVER": "pulse", "PULSE_SERVER": f"unix:{self.socket}"}

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.folder.cleanup()


def run_drawn(player, clip, cpus, timeline=False, size=SIZE, sound="dummy", clip_s=SECONDS):
    """One run of a player on a fresh X server: (drawn, player CPU s, X CPU s, wall s, gap facts) or None."""
    server, display = start_xvfb(SCREEN)
    sound_server = None
    try:
        if cpus:
            subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(server.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="x11")
        if sound == "pulse":
            sound_server = SoundServer(cpus)
            env.update(sound_server.env())
        counter = DamageCounter(display)
        x_before = cpu_seconds(server.pid)
        begin = time.monotonic()
        watcher = None
        if timeline:
            # The player's process is found once it runs under this one; the X server from the start.
            watcher = threading.Thread(target=lambda: timelines.append(follow_player(server.pid)))
            timelines = []
            watcher.start()
        try:
            result = run_once(player, clip, True, None, env, cpus, size, size)
        finally:
            wall = time.monotonic() - begin
            x_cpu = cpu_seconds(server.pid) - x_before
            counter.stop()
            if watcher:
                watcher.join()
                if timelines and timelines[0]:
                    timelines[0].stop()
                    timelines[0].print(f"{player.name} on {clip.name}")
        times = counter.pictures_in_one_window(size[0] * size[1] // 2)
        sizes = [(w, h) for _, w, h in counter.events if w * h >= size[0] * size[1] // 2]
        if sizes:
            print(f"  {player.name}: pictures drawn at {max(set(sizes), key=sizes.count)}", flush=True)
        return len(times), result.cpu_s, x_cpu, wall, gap_facts(times, clip_s)
    except RuntimeError as error:
        print(f"{player.name} on {clip.name}: {error}", file=sys.stderr, flush=True)
        return None
    finally:
        if sound_server:
            sound_server.stop()
        server.terminate()
        server.wait()


def follow_player(server_pid):
    """A timeline of the X server and of the player this script starts next (its newest child)."""
    deadline = time.monotonic() + 10
    own = os.getpid()
    while time.monotonic() < deadline:
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != server_pid:
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == own:
                            children.append(int(entry))
                except (OSError, ValueError, IndexError):
                    pass
        if children:
            return ThreadTimeline({"player": max(children), "X": server_pid})
        time.sleep(0.01)
    return None


def gap_text(facts):
    if not facts:
        return "n/a"
    longest, at, over = facts
    return f"{longest:.0f} at {at:.1f} s, " + "/".join(str(n) for n in over)


def print_table(clips, players, runs):
    limits = "/".join(f"> {limit}" for limit in GAP_LIMITS_MS)
    print(f"\n| clip | player | drawn (median) | drawn, runs | player CPU s | X server CPU s "
          f"| cores used of 2 (player + X) | longest gap ms (median) | each run: longest gap ms at s after the "
          f"first picture, gaps {limits} ms |")
    print("|---|---|---:|---|---:|---:|---:|---:|---|")
    for clip in clips:
        for index, player in enumerate(players):
            done = [r for r in runs[(clip, player.name)] if r]
            label = ALL_CLIPS[clip][0] if index == 0 else ""
            if not done:
                print(f"| {label} | {player.name} | n/a | n/a | n/a | n/a | n/a | n/a | n/a |")
                continue
            med = [statistics.median(r[i] for r in done) for i in range(4)]
            cores = statistics.median((r[1] + r[2]) / r[3] for r in done)
            longest = [r[4][0] for r in done if r[4]]
            print(f"| {label} | {player.name} | {med[0]:.0f} | "
                  + ", ".join(str(r[0]) for r in done)
                  + f" | {med[1]:.2f} | {med[2]:.2f} | {cores:.2f} | "
                  + (f"{statistics.median(longest):.0f}" if longest else "n/a") + " | "
                  + "; ".join(gap_text(r[4]) for r in done) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=built("player/strevio"), help="path of the strevio program")
    parser.add_argument("--runner", default=built("bench/strevio_playback_runner"),
                        help="path of strevio_playback_runner")
    parser.add_argument("--clips", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "strevio-bench-clips"),
                        help="folder for the generated clips (readable by --vlc-user)")
    parser.add_argument("--baseline", help='another build of the program, run beside it as "strevio before"')
    parser.add_argument("--baseline-runner", help='another build of the runner, run beside it as "engine before"')
    parser.add_argument("--runs", type=int, default=3, help="runs per player and clip")
    parser.add_argument("--cpus", default="2,3", help="the cores every player and its X server are pinned to")
    parser.add_argument("--vlc-user", default="nobody", help="the user VLC runs as when this runs as root")
    parser.add_argument("--only", nargs="*", help='players to run: engine, "engine before", strevio, "strevio before", mpv, "VLC (Qt)"')
    parser.add_argument("--clip", nargs="*", help="clip file names to run (default: the two 2160p60 clips; "
                                                  "h264_aac_1080p30_20s.mp4 may be named too)")
    parser.add_argument("--busy", type=int, default=0,
                        help="busy loops pinned to --cpus beside every run (a loaded machine, the same for all)")
    parser.add_argument("--sound", choices=("dummy", "pulse"), default="dummy",
                        help="the players' sound device: a dummy one (SDL's dummy driver, mpv's null and VLC's "
                             "adummy output), or a private PulseAudio playing into a null sink for each run")
    parser.add_argument("--timeline", action="store_true",
                        help="print each run's thread timeline (the CPU of every thread of the player and of the "
                             "X server, every second)")
    args = parser.parse_args()
    if args.sound == "pulse":
        Mpv.audio_output = Vlc.audio_output = "pulse"

    players = [Engine(runnable(args.runner, "--runner"))]
    if args.baseline_runner:
        before = Engine(runnable(args.baseline_runner, "--baseline-runner"))
        before.name = "engine before"
        players.append(before)
    if Path(args.program).exists():
        players.append(Strevio(args.program))
    if args.baseline:
        players.append(Strevio(runnable(args.baseline, "--baseline"), "strevio before"))
    if shutil.which("mpv"):
        players.append(Mpv())
    if shutil.which("vlc"):
        players.append(Vlc(vlc_user(args.vlc_user)))
    if args.only:
        players = [player for player in players if player.name in args.only]
    wanted = {name: entry for name, entry in ALL_CLIPS.items() if name in (args.clip or CLIPS)}
    clips = make_clips(Path(args.clips), {name: arguments for name, (_, arguments) in wanted.items()})
    print(f"players and X servers pinned to cores {args.cpus or '(none)'}, {args.busy} busy loops there, "
          f"sound to {'a private PulseAudio' if args.sound == 'pulse' else 'a dummy device'}", flush=True)

    runs = {(clip, player.name): [] for clip in clips for player in players}
    for number in range(args.runs):
        for clip_name, clip in clips.items():
            for player in players:
                busy = BusyLoops(args.busy, args.cpus)
                try:
                    outcome = run_drawn(player, clip, args.cpus, args.timeline, PICTURE_SIZE.get(clip_name, SIZE),
                                        args.sound, CLIP_SECONDS.get(clip_name, SECONDS))
                finally:
                    busy.stop()
                runs[(clip_name, player.name)].append(outcome)
                if outcome:
                    print(f"run {number + 1}: {clip_name} {player.name}: drawn {outcome[0]}, player CPU "
                          f"{outcome[1]:.2f} s, X CPU {outcome[2]:.2f} s, wall {outcome[3]:.1f} s, longest gap "
                          f"{gap_text(outcome[4])}", flush=True)
    print_table(clips, players, runs)


if __name__ == "__main__":
    main()
