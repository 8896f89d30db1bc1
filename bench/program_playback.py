#!/usr/bin/env python3
"""Playback cost of the whole player program beside the engine alone, ffplay, mpv and VLC's Qt interface.

Generated clips, 20 s each: 720p25 and 1080p30 H.264 + AAC with a key frame every 2 s, the same two with a
key frame every 250 pictures (720p30 and 1080p30, so that a start at 10 s lands 1.67 s past a key frame),
MP3 (the program shows its waves view) and 640x360 MPEG-4 + MP3 in AVI.

Every player runs each clip twice: played whole from the start, and started at 10 s. How each figure is
taken, for every player alike:

- CPU s per media s: user + system seconds of the process (and the children it waited for, from wait4)
  over the whole playback, from the process start to its exit, per second of the clip.
- steady CPU s per media s: the CPU of the process and its children between 4 s and 16 s of media (4 s and
  16 s of wall time after its first picture, as it plays at normal speed), per media second: the cost of
  playing on, without the start-up and the exit. Read from /proc/PID/stat every 0.1 s and interpolated.
- peak RSS MB: the largest resident set of the process (or of a child it waited for), from wait4.
- peak own memory MB: the peak over the whole playback of "Anonymous:" in /proc/PID/smaps_rollup summed
  over the process and its children, sampled every 0.1 s: heap, stacks and pictures, the memory the
  player itself allocates. Library code counts in RSS but not here; USS and PSS would count library
  pages as private or shared depending on what else runs on the desktop, so they are not used.
- first output ms: from the process start to the first picture shown (to the first sound for the MP3).
- at 10 s ms, at 10 s shown s: the same when started at 10 s, and the media position of that first
  picture. The first picture counts wherever it lands: a player that starts on the key frame before
  the target shows an earlier picture sooner, one that decodes up to the target shows the target later.
  mpv is run both ways: by default it decodes up to the target, as the program does (its open lands on the
  key frame and drops the pictures before the target); "mpv key frame" (--hr-seek=no) starts on the key
  frame, as ffplay does.

How each player's first output is seen:

- strevio: the program itself (player/strevio), started on the clip as a user would, with its own empty
  HOME and XDG folders so that no settings leak in or out. With STREVIO_BENCH_REPORT set it writes
  "first_picture TIME PTS" / "first_sound TIME PTS" and "file_end TIME" lines (engine/base/BenchReport.h:
  TIME on the monotonic clock, taken when the picture was shown); at the file's end it is closed by
  SIGTERM, as a session end closes it. STREVIO_BENCH_START makes its open start the file at 10 s.
- engine: bench's strevio_playback_runner, which writes the engine's same lines; --start opens the file
  at 10 s as the program does.
- ffplay: the first status line whose clock is a number (the clock is its shown position).
- mpv: x11 output; the first status line, set to show time-pos (the shown position).
- VLC (Qt): the Qt interface as a user starts it, run as an unprivileged user (it refuses to run as root;
  --vlc-user), X11 output (xcb_x11, as mpv's x11: its default OpenGL output would draw through the
  software renderer), verbose log for the video window's id. Its first picture is the moment that window's
  pixels first show one (bench/window_picture.py reads the window's middle line through the X server
  every 5 ms: the clips' colour bands against the window's black). The log gives no position: VLC decodes
  from the key frame and shows from the target ("seeking with ... preroll" in its log). For the MP3,
  its first sound is its log's "Decoder wait done" (the clock starts and the sound goes to its dummy
  output).

Like for like, every player shows the picture at the same size, in two settings (--settings): "own", each
picture at its own size on a screen that holds it with a window around it (1920x1080 up to 720p, 2560x1440
for 1080p), and "panel", on a 1920x1080 screen at the size of the program's video panel there (a 1080p
picture at 1856x1044, the panel of the largest window that screen holds; smaller pictures at their own
size). mpv is given that size as its window's (--geometry), VLC as its zoom; the program sizes its panel
itself. A clip whose screen and size are the same in both settings runs once and is shown under both.

Runs are interleaved (run 1 of every clip and player, then run 2, ...), each process gets a fresh private
Xvfb on a display numbered below 10 (mpv's x11 output takes a display numbered 10 or above for a remote one
and then draws without shared memory), players are pinned to two cores (--cpus), medians of the runs are
shown, and ratios are to the best peer (the lower of mpv and VLC on that row), to mpv, and RSS to VLC, in
the same run. Decoding is software only, sound goes to a dummy or null device.

    bench/program_playback.py [--program PATH] [--runner PATH] [--runs 3] [--whole-only]

The program and the runner are the bench build's (bench/README.md, "Build") unless --program and --runner
name others.
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_build import built, runnable
from engine_playback import fmt, make_clips, run_with_display
from window_picture import WindowPicture

CLIP_SECONDS = 20.0
START_AT = 10.0
STEADY_FROM, STEADY_TO = 4.0, 16.0
SAMPLE_EVERY_S = 0.1
PROBE_EVERY_S = 0.005
# A whole playback with a slow start on a loaded machine; a start at 10 s.
FULL_LIMIT_S = CLIP_SECONDS * 3 + 30
START_LIMIT_S = 60.0


def h264_aac(size, rate, gop):
    return [
        "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}:duration=20",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20",
        # No extra key frames at scene changes: the interval is the one asked for.
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", str(gop), "-sc_threshold", "0",
        "-c:a", "aac", "-ac", "2", "-shortest",
    ]


# name -> (label, ffmpeg arguments)
CLIPS = {
    "h264_aac_720p25_20s.mp4": ("720p25 H.264 + AAC, key frame every 2 s", h264_aac("1280x720", 25, 50)),
    "h264_aac_1080p30_20s.mp4": ("1080p30 H.264 + AAC, key frame every 2 s", h264_aac("1920x1080", 30, 60)),
    "h264_aac_720p30_gop250_20s.mp4": ("720p30 H.264 + AAC, key frame every 250",
                                       h264_aac("1280x720", 30, 250)),
    "h264_aac_1080p30_gop250_20s.mp4": ("1080p30 H.264 + AAC, key frame every 250",
                                        h264_aac("1920x1080", 30, 250)),
    "audio_20s.mp3": ("MP3 (waves shown)", [
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20",
        "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k",
    ]),
    "mpeg4_mp3_360p_20s.avi": ("640x360 MPEG-4 + MP3 AVI", [
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=20",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20",
        "-c:v", "mpeg4", "-q:v", "4", "-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2", "-shortest",
    ]),
}

# The picture size of each clip (None: sound only).
PICTURE = {
    "h264_aac_720p25_20s.mp4": (1280, 720),
    "h264_aac_1080p30_20s.mp4": (1920, 1080),
    "h264_aac_720p30_gop250_20s.mp4": (1280, 720),
    "h264_aac_1080p30_gop250_20s.mp4": (1920, 1080),
    "audio_20s.mp3": None,
    "mpeg4_mp3_360p_20s.avi": (640, 360),
}

# Like for like, every player shows the picture at the same size, in one of two settings:
# - "own": at the picture's own size, on a screen that holds it with a window around it (1920x1080 up to
#   720p, 2560x1440 for 1080p);
# - "panel": on a 1920x1080 screen, at the size of the program's video panel there: a 1080p picture is
#   shown at 1856x1044 (the panel of the largest window the screen holds), smaller ones at their own size.
SCREEN_FOR_OWN_SIZE = [((1280, 720), "1920x1080"), ((1920, 1080), "2560x1440")]
PANEL_SCREEN = "1920x1080"
PANEL_SIZE = {(1920, 1080): (1856, 1044)}
SETTINGS = ("own", "panel")


def screen_and_size(setting, clip_name):
    """(Xvfb screen, size the picture is shown at or None) of a clip in a setting."""
    picture = PICTURE.get(clip_name)
    if setting == "panel":
        return PANEL_SCREEN, PANEL_SIZE.get(picture, picture)
    for largest, screen in SCREEN_FOR_OWN_SIZE:
        if picture is None or (picture[0] <= largest[0] and picture[1] <= largest[1]):
            return screen, picture
    return SCREEN_FOR_OWN_SIZE[-1][1], picture


ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


# The players. Each gives its command line, its environment, and reads its own output lines: output() is
# (monotonic time or None for "when the line was read", shown position or None) for the first output.

def report_output(line, video):
    """The engine's "first_picture TIME PTS" / "first_sound TIME PTS" lines."""
    words = line.split()
    if len(words) >= 3 and words[0] == ("first_picture" if video else "first_sound"):
        return float(words[1]), float(words[2])
    return None


class Player:
    """What every player row has unless it says otherwise: the environment as given, and an end seen by its
    process exiting. command() is given the clip's picture size and the size to show it at (None for sound
    alone); a player that sizes its window itself (the program, at its panel) ignores them."""
    full = True  # measured over the whole clip as well as from 10 s

    def env(self, env, home, start):
        return env

    def ended(self, line):
        return False


class Strevio(Player):
    name = "strevio"

    def __init__(self, program, name="strevio"):
        self.program = program
        self.name = name

    def command(self, clip, video, start, picture=None, shown=None):
        return [self.program, str(clip)]

    def env(self, env, home, start):
        env = dict(env, STREVIO_BENCH_REPORT="1")
        if start is not None:
            env["STREVIO_BENCH_START"] = str(start)
        return env

    def output(self, line, video):
        return report_output(line, video)

    def ended(self, line):
        # The program stays open after the file, as it does for a user: it is closed at the file's end.
        return line.startswith("file_end ")


class Engine(Player):
    name = "engine"

    def __init__(self, runner):
        self.runner = runner

    def command(self, clip, video, start, picture=None, shown=None):
        # Without video nothing is shown, as with ffplay's -nodisp and mpv's null video output.
        argv = [self.runner, str(clip)] + ([] if video else ["--no-display"])
        return argv + ([] if start is None else ["--start", str(start)])

    def env(self, env, home, start):
        return dict(env, STREVIO_BENCH_REPORT="1")

    def output(self, line, video):
        return report_output(line, video)


class FFplay(Player):
    name = "ffplay"
    STATUS = re.compile(r"^\s*(\d+\.\d+)\s+(A-V|M-A|M-V)")

    def command(self, clip, video, start, picture=None, shown=None):
        argv = ["ffplay", "-autoexit", "-loglevel", "info", "-stats"] + ([] if video else ["-nodisp"])
        return argv + ([] if start is None else ["-ss", str(start), "-t", "2"]) + [str(clip)]

    def output(self, line, video):
        match = self.STATUS.match(line)
        return (None, float(match.group(1))) if match else None


class Mpv(Player):
    STATUS = re.compile(r"^\s*(\(Paused\)\s*)?(AV|A|V):\s*(-?\d+(\.\d+)?)")
    audio_output = "null"  # "pulse" where a bench gives every player a sound server

    def __init__(self, key_frame_start=False):
        self.key_frame_start = key_frame_start
        self.name = "mpv key frame" if key_frame_start else "mpv"
        # A whole playback does not seek: the key-frame row only differs when started at 10 s.
        self.full = not key_frame_start

    def command(self, clip, video, start, picture=None, shown=None):
        argv = ["mpv", "--no-config", "--hwdec=no", f"--ao={self.audio_output}",
                "--vo=x11" if video else "--vo=null", "--term-status-msg=AV: ${=time-pos}"]
        if video and shown and shown != picture:
            argv.append(f"--geometry={shown[0]}x{shown[1]}")
        if start is not None:
            argv += [f"--start={start}", "--length=2"]
            if self.key_frame_start:
                argv.append("--hr-seek=no")
        return argv + [str(clip)]

    def output(self, line, video):
        match = self.STATUS.match(line)
        return (None, float(match.group(3))) if match else None


class Vlc(Player):
    name = "VLC (Qt)"
    audio_output = "adummy"  # "pulse" where a bench gives every player a sound server
    WINDOW = re.compile(r"xcb_x11 vout display debug: using X11 window ([0-9a-fA-F]+)")

    def __init__(self, user):
        # VLC refuses to run as root: as root it runs as this user (uid, gid), else as whoever runs this.
        self.user = user

    def command(self, clip, video, start, picture=None, shown=None):
        argv = ["vlc", "-I", "qt", "-vv", "--no-qt-privacy-ask", "--no-metadata-network-access",
                "--avcodec-hw=none", "--vout=xcb_x11", f"--aout={self.audio_output}", "--play-and-exit"]
        if video and shown and picture and shown != picture:
            # The window follows the picture at this zoom (both sides alike: the panel keeps the aspect).
            argv.append(f"--zoom={shown[0] / picture[0]:.6f}")
        if start is not None:
            argv += [f"--start-time={start}", f"--stop-time={start + 2}"]
        argv.append(str(clip))
        if self.user:
            uid, gid = self.user
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", *argv]
        return argv

    def env(self, env, home, start):
        if self.user:
            # The home is the run's fresh one; it must be the user's own.
            for folder, _, files in os.walk(home):
                for path in [folder, *(os.path.join(folder, f) for f in files)]:
                    os.chown(path, *self.user)
            keep = ("PATH", "DISPLAY", "HOME", "LANG", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER")
            env = {key: value for key, value in env.items() if key in keep or key.startswith("XDG_")}
        return env

    def output(self, line, video):
        # Pictures are seen in the window (window()); sound starts with the clock.
        if not video and "main input debug: Decoder wait done" in line:
            return None, None
        return None

    def window(self, line):
        match = self.WINDOW.search(line)
        return int(match.group(1), 16) if match else None


# One run of one player.

class Result:
    def __init__(self):
        self.first_time = None  # monotonic
        self.first_ms = None
        self.position = None
        self.cpu_s = None
        self.steady_cpu_s = None
        self.rss_mb = None
        self.anon_mb = None


def descendants(pid):
    """pid and every process below it, from one pass over /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def anonymous_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples the CPU seconds and the anonymous memory of a process tree every SAMPLE_EVERY_S (the tree
    itself every second) until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (monotonic time, CPU seconds, anonymous kB)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        tree, tree_at = [self.pid], 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now - tree_at >= 1.0:
                tree, tree_at = descendants(self.pid), now
            cpu = anon = 0
            for pid in tree:
                try:
                    cpu += cpu_seconds(pid)
                    anon += anonymous_kb(pid)
                except (OSError, ValueError):
                    pass  # gone between the tree and the read
            if self._stop.is_set():
                break  # the process may have been reaped while it was read
            self.samples.append((now, cpu, anon))
            self._stop.wait(SAMPLE_EVERY_S)

    def cpu_at(self, when):
        """CPU seconds at a moment between two samples, interpolated; None outside the samples."""
        for (t0, c0, _), (t1, c1, _) in zip(self.samples, self.samples[1:]):
            if t0 <= when <= t1:
                return c0 + (c1 - c0) * (when - t0) / (t1 - t0) if t1 > t0 else c0
        return None

    def peak_anonymous_mb(self):
        return max((anon for _, _, anon in self.samples), default=0) / 1024.0 or None


class PictureProbe:
    """Watches a window (its id handed over once known) until it shows a picture; seen holds the time."""

    def __init__(self, display):
        self.display = display
        self.window = None
        self.seen = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        with WindowPicture(self.display) as screen:
            while not self._stop.is_set():
                window = self.window
                if window and screen.shows_picture(window):
                    self.seen = time.monotonic()
                    return
                self._stop.wait(PROBE_EVERY_S)


class Watch:
    """Reads a process's output lines (split at CR and LF, terminal escapes removed) into the player's
    events: the first output, the end line, the window."""

    def __init__(self, proc, player, video):
        self.player = player
        self.video = video
        self.first = None  # (monotonic time, position)
        self.ended = False
        self.window = None
        self.tail = []
        self._threads = [threading.Thread(target=self._read, args=(s,)) for s in (proc.stdout, proc.stderr)]
        for thread in self._threads:
            thread.start()

    def join(self):
        for thread in self._threads:
            thread.join()

    def _read(self, stream):
        buf = b""
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            *lines, buf = re.split(rb"[\r\n]", buf + chunk)
            for raw in lines:
                self._line(ESCAPES.sub("", raw.decode(errors="replace")))

    def _line(self, line):
        if not line.strip():
            return
        self.tail = (self.tail + [line])[-5:]
        if self.first is None:
            seen = self.player.output(line, self.video)
            if seen is not None:
                self.first = (seen[0] if seen[0] is not None else time.monotonic(), seen[1])
        if self.player.ended(line):
            self.ended = True
        window = getattr(self.player, "window", lambda _: None)(line)
        if window:
            self.window = window


def run_once(player, clip, video, start, env, cpus, picture=None, shown=None):
    """One process of a player on a clip, played whole (start None) or started at start, the picture
    shown at shown; its Result."""
    result = Result()
    with tempfile.TemporaryDirectory(prefix="strevio-bench-home-") as home:
        run_env = dict(env, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run",
                       # A desktop has a session bus; an empty HOME would make the toolkits start one.
                       DBUS_SESSION_BUS_ADDRESS=os.environ.get("DBUS_SESSION_BUS_ADDRESS",
                                                               f"unix:path={home}/no-bus"))
        os.mkdir(run_env["XDG_RUNTIME_DIR"], 0o700)
        run_env = player.env(run_env, home, start)
        argv = player.command(clip, video, start, picture, shown)
        if cpus:
            argv = ["taskset", "-c", cpus, *argv]  # taskset and setpriv exec: the pid is the player's
        begin = time.monotonic()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=run_env)
        sampler = Sampler(proc.pid)
        watch = Watch(proc, player, video)
        probe = PictureProbe(env["DISPLAY"]) if video and hasattr(player, "window") else None
        status, usage, closed = wait_for_run(proc, watch, probe, start, begin)
        sampler.stop()
        if probe:
            probe.stop()
        watch.join()
        proc.stdout.close()
        proc.stderr.close()

    first = (probe.seen, None) if probe else watch.first
    if first and first[0] is not None:
        result.first_time, result.position = first
        result.first_ms = (first[0] - begin) * 1000.0
    result.cpu_s = usage.ru_utime + usage.ru_stime
    result.rss_mb = usage.ru_maxrss / 1024.0
    result.anon_mb = sampler.peak_anonymous_mb()
    if result.first_time is not None:
        a, b = sampler.cpu_at(result.first_time + STEADY_FROM), sampler.cpu_at(result.first_time + STEADY_TO)
        result.steady_cpu_s = None if a is None or b is None else b - a
    code = os.waitstatus_to_exitcode(status)
    if result.first_ms is None:
        raise RuntimeError(f"no first output (exit {code}): " + " | ".join(watch.tail))
    if start is None and not closed and code != 0:
        raise RuntimeError(f"exited {code}: " + " | ".join(watch.tail))
    return result


def wait_for_run(proc, watch, probe, start, begin):
    """Waits for the run's end: the first output when started at a position, else the process's own exit
    (or the player's end line). Closes the process by SIGTERM where it does not end by itself (SIGKILL
    after 10 s more); returns (wait status, rusage, whether it was closed)."""
    deadline = begin + (START_LIMIT_S if start is not None else FULL_LIMIT_S)
    closed = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if probe and watch.window and not probe.window:
            probe.window = watch.window
        shown = (probe.seen if probe else watch.first) is not None
        done = (start is not None and shown) or watch.ended
        if not closed and (done or time.monotonic() > deadline):
            proc.send_signal(signal.SIGTERM)
            closed, deadline = True, time.monotonic() + 10.0
        elif closed and time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.005 if not shown else 0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return status, usage, closed


# The table.

FIGURES = [
    # (key, heading, format)
    ("cpu", "CPU s per media s", ".3f"),
    ("steady_cpu", f"steady CPU s per media s ({STEADY_FROM:.0f}-{STEADY_TO:.0f} s)", ".3f"),
    ("rss_mb", "peak RSS MB", ".1f"),
    ("anon_mb", "peak own memory MB (anonymous)", ".1f"),
    ("first_ms", "first output ms", ".0f"),
    ("start_ms", f"at {START_AT:.0f} s ms", ".0f"),
    ("start_position", f"at {START_AT:.0f} s shown s", ".2f"),
]
# The peers whose best (lowest) figure of a row is the one to beat.
PEERS = ("mpv", "VLC (Qt)")
BEST = "best peer"
RATIOS = [
    # (heading, key, the player it is divided by; BEST: the lowest of PEERS on that row)
    ("CPU / best peer", "cpu", BEST),
    ("steady CPU / best peer", "steady_cpu", BEST),
    ("CPU / mpv", "cpu", "mpv"),
    ("steady CPU / mpv", "steady_cpu", "mpv"),
    ("first / mpv", "first_ms", "mpv"),
    (f"at {START_AT:.0f} s / mpv", "start_ms", "mpv"),
    (f"at {START_AT:.0f} s / mpv key frame", "start_ms", "mpv key frame"),
    ("own memory / mpv", "anon_mb", "mpv"),
    ("RSS / VLC (Qt)", "rss_mb", "VLC (Qt)"),
]


def figures(full, start):
    """One run's figures: the whole playback's and the start's (either may be None)."""
    row = dict.fromkeys(key for key, _, _ in FIGURES)
    if full:
        row.update(cpu=full.cpu_s / CLIP_SECONDS, rss_mb=full.rss_mb, anon_mb=full.anon_mb,
                   first_ms=full.first_ms,
                   steady_cpu=None if full.steady_cpu_s is None else full.steady_cpu_s / (STEADY_TO - STEADY_FROM))
    if start:
        row.update(start_ms=start.first_ms, start_position=start.position)
    return row


def median(rows, key):
    values = [row[key] for row in rows if row[key] is not None]
    return statistics.median(values) if values else None


def best_peer(medians, clip, key):
    """(name, value) of the peer with the lowest figure on the clip's row, or (None, None)."""
    values = [(medians[(clip, peer)][key], peer) for peer in PEERS
              if (clip, peer) in medians and medians[(clip, peer)][key] is not None]
    return (min(values)[1], min(values)[0]) if values else (None, None)


def print_tables(clips, players, runs, title=""):
    names = [player.name for player in players]
    medians = {(clip, name): {key: median(runs[(clip, name)], key) for key, _, _ in FIGURES}
               for clip in clips for name in names}
    if title:
        print(f"\n{title}")

    print("\n| clip (20 s) | player | " + " | ".join(heading for _, heading, _ in FIGURES) + " |")
    print("|---|---|" + "---:|" * len(FIGURES))
    for clip in clips:
        for index, name in enumerate(names):
            row = medians[(clip, name)]
            cells = [fmt(row[key], spec) for key, _, spec in FIGURES]
            print(f"| {CLIPS[clip][0] if index == 0 else ''} | {name} | " + " | ".join(cells) + " |")

    print("\n| clip (20 s) | player | " + " | ".join(heading for heading, _, _ in RATIOS) + " |")
    print("|---|---|" + "---:|" * len(RATIOS))
    for clip in clips:
        for index, name in enumerate(names):
            cells = []
            for _, key, base in RATIOS:
                a = medians[(clip, name)][key]
                if base == BEST:
                    b = best_peer(medians, clip, key)[1]
                else:
                    b = medians[(clip, base)][key] if (clip, base) in medians else None
                cells.append("n/a" if a is None or not b else f"{a / b:.2f}x")
            print(f"| {CLIPS[clip][0] if index == 0 else ''} | {name} | " + " | ".join(cells) + " |")
    print("\n| clip (20 s) | best peer, CPU | best peer, steady CPU |")
    print("|---|---|---|")
    for clip in clips:
        peers = [best_peer(medians, clip, key)[0] or "n/a" for key in ("cpu", "steady_cpu")]
        print(f"| {CLIPS[clip][0]} | " + " | ".join(peers) + " |")


# The run.

def vlc_user(name):
    """(uid, gid) to run VLC as when this runs as root, else None (VLC runs as whoever runs this)."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        sys.exit(f"no user {name} to run VLC as (it refuses to run as root): create one, or give --vlc-user")
    if entry.pw_uid == 0:
        sys.exit("--vlc-user must not be root")
    return entry.pw_uid, entry.pw_gid


def make_players(args):
    players = [Strevio(args.program), Engine(args.runner)]
    if args.baseline:
        players.insert(1, Strevio(args.baseline, "strevio before"))
    for name, make in (("ffplay", FFplay), ("mpv", Mpv), ("mpv", lambda: Mpv(key_frame_start=True)),
                       ("vlc", lambda: Vlc(vlc_user(args.vlc_user)))):
        if shutil.which(name):
            players.append(make())
        else:
            print(f"{name}: not installed, left out")
    if args.only:
        players = [player for player in players if player.name in args.only]
    return players


def default_cpus():
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(cpu) for cpu in allowed[:2])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=built("player/strevio"),
                        help="path of the strevio program (default: %(default)s)")
    parser.add_argument("--runner", default=built("bench/strevio_playback_runner"),
                        help="path of strevio_playback_runner (default: %(default)s)")
    parser.add_argument("--clips", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "strevio-bench-clips"),
                        help="folder for the generated clips (readable by --vlc-user)")
    parser.add_argument("--runs", type=int, default=3, help="runs per player and clip (medians are shown)")
    parser.add_argument("--only", nargs="*",
                        help='players to run: strevio, "strevio before", engine, ffplay, mpv, "mpv key frame", "VLC (Qt)"')
    parser.add_argument("--clip", nargs="*", help="clip file names to run (default: all)")
    parser.add_argument("--cpus", default=default_cpus(),
                        help="the cores every player is pinned to (taskset list; empty: not pinned)")
    parser.add_argument("--vlc-user", default="nobody", help="the user VLC runs as when this runs as root")
    parser.add_argument("--settings", nargs="*", default=list(SETTINGS), choices=SETTINGS,
                        help="picture sizes: own (each at its own size on a screen that holds it), panel (at the "
                             "program's panel size on a 1920x1080 screen); default both")
    parser.add_argument("--whole-only", action="store_true", help="leave out the starts at 10 s")
    parser.add_argument("--baseline", help='another build of the program, run beside it as "strevio before"')
    args = parser.parse_args()
    args.program = runnable(args.program, "--program")
    args.runner = runnable(args.runner, "--runner")
    if args.baseline:
        args.baseline = runnable(args.baseline, "--baseline")

    players = make_players(args)
    clips = make_clips(Path(args.clips), {name: arguments for name, (_, arguments) in CLIPS.items()})
    if args.clip:
        clips = {name: path for name, path in clips.items() if name in args.clip}
    print(f"players pinned to cores {args.cpus or '(none)'}", flush=True)

    def run(player, clip, video, start, setting):
        # A fresh X server for every process; a failed run is told and left out of the medians.
        screen, shown = screen_and_size(setting, clip.name)
        picture = PICTURE.get(clip.name)
        try:
            return run_with_display(lambda env: run_once(player, clip, video, start, env, args.cpus, picture, shown),
                                    fresh=True, screen=screen)
        except RuntimeError as error:
            print(f"{player.name} on {clip.name}, {setting} ({'whole' if start is None else f'at {start} s'}): "
                  f"{error}", file=sys.stderr, flush=True)
            return None

    # A setting only differs from another for a clip whose shown size or screen differs: such a clip runs once
    # per distinct (screen, size), and its rows are printed under every setting that shares them.
    jobs = {}
    for setting in args.settings:
        for clip_name in clips:
            jobs.setdefault((clip_name, screen_and_size(setting, clip_name)), setting)
    runs = {(key, player.name): [] for key in jobs for player in players}
    for number in range(args.runs):
        for (clip_name, key), setting in jobs.items():
            clip = clips[clip_name]
            video = not clip_name.endswith(".mp3")
            for player in players:
                full = run(player, clip, video, None, setting) if player.full else None
                start = None if args.whole_only else run(player, clip, video, START_AT, setting)
                runs[((clip_name, key), player.name)].append(figures(full, start))
        print(f"run {number + 1} of {args.runs} done", flush=True)
    for setting in args.settings:
        chosen = {clip_name: (clip_name, screen_and_size(setting, clip_name)) for clip_name in clips}
        setting_runs = {(clip_name, name): runs[(chosen[clip_name], name)] for clip_name in clips
                        for name in (player.name for player in players)}
        title = ("Pictures at their own size (1080p on a 2560x1440 screen, the others on 1920x1080):"
                 if setting == "own" else
                 "Pictures at the program's panel size on a 1920x1080 screen (1080p at 1856x1044):")
        print_tables(clips, players, setting_runs, title)

if __name__ == "__main__":
    main()
