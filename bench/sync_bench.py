#!/usr/bin/env python3
"""Sound against picture through a real sound server: the engine (or the program) against mpv.

A generated clip (640x360 at 25 pictures a second, H.264 + AAC at 48 kHz) shows 60 white flashes, one every
10 pictures from picture 5 on, each with a 40 ms beep that starts at the same instant; every other picture
is a flat grey whose level names the picture (its number modulo 40). Each run gets a private Xvfb of the
clip's size and a private PulseAudio server (started as the calling user, no configuration read) with one
null sink; one ffmpeg records the whole screen (x11grab, 200 captures a second) and the sink's monitor on
one clock (-copyts: both take the system's wall clock), each player plays the clip there, and the recording
is read back:

- offset: for each flash, when its beep's first sample is heard minus when the flash is first on the
  screen (ms; positive = the sound comes after the picture), the median over the clip and its spread;
- drift: the median offset of the last 10 flashes minus that of the first 10;
- first second: how many of the pictures of the clip's first whole second (pictures 0-24) were on the
  screen at some capture, and the longest time one picture stayed while sound played.

The rig's own latency (the capture of the screen and of the monitor) is the same for every player, so the
numbers to compare are the players' offsets in the same run; `--check-rig` adds mpv runs with
`--audio-delay=+0.1` and `-0.1`, whose offsets must move by +100 and -100 ms.

    bench/sync_bench.py [--runs 3] [--cpus 6,7] [--check-rig] [--only engine strevio mpv]

The engine runs alone (the bench build's runner) and in the program, whose window holds the picture in its
video panel: the program gets a screen larger than the clip, and the recorder the panel's place, found by a
first start of the program there.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_build import built, runnable
from damage_count import DamageCounter
from engine_playback import start_sound_server, start_xvfb

WIDTH, HEIGHT, RATE = 640, 360, 25
SAMPLE_RATE = 48000
FLASHES, FLASH_EVERY, FIRST_FLASH = 60, 10, 5
LEAD_OUT = 25  # pictures after the last flash
BEEP_S = 0.04
CAPTURE_RATE = 200
CODES = 40


def picture_level(index):
    """The grey of picture index: white for a flash, else a level naming index modulo CODES."""
    if index >= FIRST_FLASH and (index - FIRST_FLASH) % FLASH_EVERY == 0 and \
            (index - FIRST_FLASH) // FLASH_EVERY < FLASHES:
        return 235
    return 24 + (index % CODES) * 4


def picture_count():
    return FIRST_FLASH + (FLASHES - 1) * FLASH_EVERY + 1 + LEAD_OUT


def make_clip(folder):
    clip = Path(folder) / "sync_flashes.mp4"
    if clip.exists():
        return clip
    count = picture_count()
    video = Path(folder) / "sync.yuv"
    audio = Path(folder) / "sync.s16"
    chroma = bytes([128]) * (WIDTH * HEIGHT // 2)
    with open(video, "wb") as out:
        for i in range(count):
            out.write(bytes([picture_level(i)]) * (WIDTH * HEIGHT))
            out.write(chroma)
    import math
    samples = bytearray(int(count / RATE * SAMPLE_RATE) * 2)
    beep = int(BEEP_S * SAMPLE_RATE)
    for flash in range(FLASHES):
        start = round((FIRST_FLASH + flash * FLASH_EVERY) / RATE * SAMPLE_RATE)
        for n in range(beep):
            value = int(20000 * math.sin(2 * math.pi * 1000 * n / SAMPLE_RATE))
            samples[2 * (start + n):2 * (start + n) + 2] = value.to_bytes(2, "little", signed=True)
    audio.write_bytes(bytes(samples))
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{WIDTH}x{HEIGHT}", "-r", str(RATE), "-i", video,
                    "-f", "s16le", "-ar", str(SAMPLE_RATE), "-ac", "1", "-i", audio,
                    "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest", clip], check=True)
    video.unlink()
    audio.unlink()
    return clip


class Rig:
    """A private X server and sound server, and the recorder of both."""

    def __init__(self, folder, screen=(WIDTH, HEIGHT)):
        self.folder = Path(folder)
        self.procs = []
        server, self.display = start_xvfb(f"{screen[0]}x{screen[1]}")
        self.procs.append(server)
        runtime = self.folder / "pulse"
        runtime.mkdir(mode=0o700, exist_ok=True)
        sound, self.socket = start_sound_server(str(runtime), SAMPLE_RATE)
        self.procs.append(sound)
        self.env = dict(os.environ, DISPLAY=self.display, PULSE_SERVER=f"unix:{self.socket}",
                        SDL_AUDIODRIVER="pulse", SDL_VIDEODRIVER="x11", HOME=str(self.folder),
                        XDG_RUNTIME_DIR=str(runtime))
        self.recorder = None

    def start_recording(self, origin=(0, 0)):
        """Records the clip's size of the screen from origin, where the player shows the picture."""
        self.log = open(self.folder / "record.log", "w")
        self.recorder = subprocess.Popen(
            ["ffmpeg", "-v", "info", "-y", "-copyts",
             "-f", "x11grab", "-framerate", str(CAPTURE_RATE), "-video_size", f"{WIDTH}x{HEIGHT}", "-i",
             f"{self.display}+{origin[0]},{origin[1]}", "-f", "pulse", "-fragment_size", "1024", "-i", "bench.monitor",
             "-map", "0:v", "-vf", "scale=16:9:flags=area,format=gray,showinfo", "-f", "null", "-",
             "-map", "1:a", "-af", "ashowinfo", "-ac", "1", "-f", "s16le", "-ar", str(SAMPLE_RATE),
             str(self.folder / "monitor.s16")],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        time.sleep(1.0)  # the recorder's inputs are open and the sink runs

    def stop_recording(self):
        self.recorder.send_signal(signal.SIGINT)
        try:
            self.recorder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.recorder.kill()
            self.recorder.wait()
        self.log.close()
        return (self.folder / "record.log").read_text(errors="replace"), \
            (self.folder / "monitor.s16").read_bytes()

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


# The filters print pts_time with six digits only: the pts, in the inputs' time bases (x11grab's
# microseconds, the monitor's samples once resampled), keep the milliseconds.
VIDEO_INFO = re.compile(r"\[Parsed_showinfo.* pts:\s*(-?\d+) .*mean:\[(\d+)")
AUDIO_INFO = re.compile(r"\[Parsed_ashowinfo.* pts:\s*(-?\d+) .*rate:(\d+) nb_samples:\s*(\d+)")


def read_recording(log, audio):
    """[(time, mean grey)] of the screen captures, and [(time, first sample index, count)] of the monitor's
    blocks, in the recording's order."""
    captures = [(int(m.group(1)) / 1e6, int(m.group(2))) for m in VIDEO_INFO.finditer(log)]
    blocks = []
    index = 0
    for m in AUDIO_INFO.finditer(log):
        count = int(m.group(3))
        blocks.append((int(m.group(1)) / int(m.group(2)), index, count))
        index += count
    if captures and blocks and abs(captures[0][0] - blocks[0][0]) > 60:
        sys.exit("the screen's and the monitor's times are not on one clock")
    # Each block's time is when the recorder took it less the latency it read then, which jitters by a
    # few ms; the monitor's samples come at the sink's steady rate, so the samples of a block get the
    # time of a line through the blocks of the 2 s around it (their median start).
    starts = [when - first / SAMPLE_RATE for when, first, _ in blocks]
    reach = int(1.0 * SAMPLE_RATE / 256)
    blocks = [(statistics.median(starts[max(0, i - reach):i + reach + 1]) + first / SAMPLE_RATE, first, count)
              for i, (_, first, count) in enumerate(blocks)]
    samples = memoryview(audio).cast("h")
    return captures, blocks, samples


def beep_onsets(blocks, samples):
    """Times of the beeps' first samples: a sample above a third of the beep's level after 100 ms of
    quiet."""
    onsets = []
    quiet_needed = int(0.1 * SAMPLE_RATE)
    quiet = quiet_needed
    for start_time, first, count in blocks:
        for n in range(first, min(first + count, len(samples))):
            if abs(samples[n]) > 6000:
                if quiet >= quiet_needed:
                    # The first sample of the beep's rise: a sine starts at 0, so step back to its start.
                    back = n
                    while back > first and abs(samples[back - 1]) > 300:
                        back -= 1
                    onsets.append(start_time + (back - first) / SAMPLE_RATE)
                quiet = 0
            else:
                quiet += 1
    return onsets


def screen_grey(level):
    """The mean grey that the recorder reads for a picture of a limited-range level shown in RGB."""
    return (level - 16) * 255 / 219


DRAWN = 5     # below: nothing of the clip on the screen yet
WHITE = 240


def flash_onsets(captures):
    onsets = []
    last_white = False
    for when, mean in captures:
        white = mean >= WHITE
        if white and not last_white:
            onsets.append(when)
        last_white = white
    return onsets


def first_second(captures):
    """Pictures 0-24 seen on the screen, and the longest that one of them stayed (ms): from the first
    capture of the clip to the first capture of a picture after them (a level of pictures 25-39)."""
    greys = {code: screen_grey(24 + code * 4) for code in range(CODES)}
    plateaus = []  # [code, since]
    for when, mean in captures:
        if mean < DRAWN and not plateaus:
            continue
        code = "white" if mean >= WHITE else min(greys, key=lambda c: abs(greys[c] - mean))
        if not plateaus or plateaus[-1][0] != code:
            plateaus.append([code, when])
    seen = set()
    whites = 0
    held = 0.0
    for i, (code, since) in enumerate(plateaus):
        if code != "white" and code >= RATE:
            break
        if code == "white":
            whites += 1
        else:
            seen.add(code)
        if i + 1 < len(plateaus):
            held = max(held, plateaus[i + 1][1] - since)
    greys_first = {i for i in range(RATE) if picture_level(i) != 235}
    flashes_first = sum(1 for i in range(RATE) if picture_level(i) == 235)
    return len(greys_first & seen) + min(whites, flashes_first), held * 1000.0


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share / 100))]


def analyse(captures, onsets):
    flashes = flash_onsets(captures)
    offsets = []
    for flash in flashes:
        near = [onset for onset in onsets if abs(onset - flash) < 0.2]
        if near:
            offsets.append((min(near, key=lambda onset: abs(onset - flash)) - flash) * 1000.0)
    shown, held = first_second(captures)
    return {
        "flashes": len(flashes), "matched": len(offsets),
        "offset": statistics.median(offsets) if offsets else float("nan"),
        # The recorder's screen captures stall now and then (a flash seen late): the spread is that of
        # the middle 80 % of the flashes.
        "spread": (percentile(offsets, 90) - percentile(offsets, 10)) if offsets else float("nan"),
        "drift": (statistics.median(offsets[-10:]) - statistics.median(offsets[:10])) if len(offsets) >= 20
        else float("nan"),
        "first_second": shown, "held_ms": held,
        "first_offsets": offsets[:3],
    }


def player_command(name, args, clip):
    if name == "engine":
        return [args.runner, str(clip)]
    if name == "strevio":
        return [args.program, str(clip)]
    delay = {"mpv": None, "mpv +100": "0.1", "mpv -100": "-0.1"}[name]
    argv = ["mpv", "--no-config", "--hwdec=no", "--ao=pulse", "--vo=x11", "--geometry=0:0", "--no-border",
            "--really-quiet", str(clip)]
    return argv + ([f"--audio-delay={delay}"] if delay else [])


# The program's window holds the picture in its video panel, with its controls below: it gets a screen
# larger than the clip, and the recorder the panel's place, found by a first start of the program there.
PROGRAM_SCREEN = (1280, 720)
PANEL = re.compile(rf"^\s+0x[0-9a-f]+ .*\s{WIDTH}x{HEIGHT}\+\d+\+\d+\s+\+(\d+)\+(\d+)\s*$", re.MULTILINE)


def picture_origin(argv, env, display):
    """Where on the screen the program shows a picture of the clip's size: its video panel's place."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], env=env,
                                  capture_output=True, text=True).stdout
            found = PANEL.search(tree)
            if found:
                return int(found.group(1)), int(found.group(2))
            time.sleep(0.1)
        sys.exit("the program's video panel was not found on its screen")
    finally:
        proc.terminate()
        proc.wait()


def run_one(name, args, clip, folder):
    rig = Rig(folder, PROGRAM_SCREEN if name == "strevio" else (WIDTH, HEIGHT))
    damage = None
    try:
        argv = player_command(name, args, clip)
        if args.cpus:
            argv = ["taskset", "-c", args.cpus] + argv
        env = dict(rig.env)
        home = Path(folder) / "home"
        home.mkdir(exist_ok=True)
        env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
                   XDG_CACHE_HOME=str(home / "cache"))
        origin = picture_origin(argv, env, rig.display) if name == "strevio" else (0, 0)
        damage = DamageCounter(rig.display)
        rig.start_recording(origin)
        length = picture_count() / RATE
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            proc.wait(timeout=length + 15)
        except subprocess.TimeoutExpired:
            pass
        if proc.poll() is None:
            proc.terminate()
            proc.wait()
        time.sleep(0.3)
        log, audio = rig.stop_recording()
    finally:
        if damage:
            damage.stop()
        rig.close()
    captures, blocks, samples = read_recording(log, audio)
    result = analyse(captures, beep_onsets(blocks, samples))
    result.update(drawn_first_second(damage.pictures(WIDTH * HEIGHT // 2)))
    return result


def drawn_first_second(drawn):
    """Pictures drawn at the X server in the first second from the first one (the clip's first whole
    second holds 25), and the longest time between two of them in that second (ms). Drawings within 3 ms
    of each other are one picture (a player may clear and then put the picture); the first picture is the
    first of five drawings with less than 200 ms between each and the next (a window's first clears stand
    apart)."""
    pictures = []
    for when in drawn:
        if not pictures or when - pictures[-1] > 3:
            pictures.append(when)
    starts = [pictures[i] for i in range(len(pictures) - 4)
              if all(pictures[j + 1] - pictures[j] < 200 for j in range(i, i + 4))]
    if not starts:
        return {"drawn_first_second": 0, "drawn_gap_ms": float("nan")}
    first = starts[0]
    drawn = [when for when in pictures if when >= first]
    second = [when for when in drawn if when - first < 1000 - 1000 / RATE / 2]
    gaps = [b - a for a, b in zip(second, second[1:])]
    return {"drawn_first_second": len(second), "drawn_gap_ms": max(gaps) if gaps else float("nan")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runner", default=built("bench/strevio_playback_runner"),
                        help="the engine's runner (default: the bench build's)")
    parser.add_argument("--program", default=built("player/strevio"),
                        help="the program (default: the bench build's)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--check-rig", action="store_true")
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    for tool in ("Xvfb", "pulseaudio", "ffmpeg", "mpv"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    players = ["engine", "strevio", "mpv"]
    if args.check_rig:
        players += ["mpv +100", "mpv -100"]
    if args.only:
        players = [p for p in players if p in args.only]
    if "engine" in players:
        args.runner = runnable(args.runner, "--runner")
    if "strevio" in players:
        args.program = runnable(args.program, "--program")
    with tempfile.TemporaryDirectory(prefix="strevio-sync-") as folder:
        clip = make_clip(folder)
        results = {name: [] for name in players}
        for run in range(args.runs):
            for name in players:
                with tempfile.TemporaryDirectory(dir=folder) as run_folder:
                    result = run_one(name, args, clip, run_folder)
                results[name].append(result)
                print(f"run {run + 1} {name}: offset {result['offset']:.1f} ms (spread {result['spread']:.1f}, "
                      f"drift {result['drift']:.1f}), {result['matched']}/{FLASHES} flashes, first second "
                      f"{result['first_second']}/{RATE} pictures seen ({result['drawn_first_second']} drawn, longest "
                      f"between {result['drawn_gap_ms']:.0f} ms), longest seen {result['held_ms']:.0f} ms, "
                      f"first offsets {', '.join(f'{o:.0f}' for o in result['first_offsets'])}", flush=True)
    print()
    print("| player | sound minus picture ms (median of runs) | runs' medians | spread in a run ms (10-90 %) | drift ms "
          "| first second's pictures drawn (seen by the recorder) |")
    print("|---|---:|---|---:|---:|---|")
    for name, runs in results.items():
        medians = [r["offset"] for r in runs]
        print(f"| {name} | {statistics.median(medians):.1f} | {', '.join(f'{m:.1f}' for m in medians)} | "
              f"{max(r['spread'] for r in runs):.1f} | {statistics.median(r['drift'] for r in runs):.1f} | "
              f"{', '.join(str(r['drawn_first_second']) for r in runs)} of {RATE} "
              f"({', '.join(str(r['first_second']) for r in runs)} seen) |")


if __name__ == "__main__":
    main()
