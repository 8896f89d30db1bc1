#!/usr/bin/env python3
"""The end of a desktop session on a loaded machine: the player's X server killed while a dialog is up, and a
burst of starts. Counts what the user would lose, not how fast anything is.

kill: each round starts a private Xvfb (two screens without RandR for the multi-monitor notice), an empty
home whose store holds Volume 200 (the window lowers it to 127, which reaches the store only when the end
saves) and Mute 0, and the player on a video with SDL's X11 output. Once the video plays, the mute button
is clicked (except behind the notice, which is modal before the play), the dialog is opened as a user opens
it (Setup, About, the donation request at the end of the fourth play, the notice), and the X server is
killed. Counted per dialog: ends by a signal (crashes), sanitizer reports on standard error, and rounds
whose store kept Volume 127 and Mute 1.

burst: one private Xvfb, then --starts starts of the player at once, each with a file of its own. Counted:
windows that ever showed, processes left running, whether the last start's file is the one the player
holds open, and "cannot be saved" messages; the store's Volume and Mute are set by clicks and checked after
a SIGTERM.

Load: --loops busy loops per core of --cpus, each pinned to its core, the player and the X server pinned to
--cpus too. Core files (release builds) are kept in the round's folder under --keep.

    bench/session_end.py kill [--program PATH] [--rounds 20] [--dialogs none settings about notice donation]
    bench/session_end.py burst [--program PATH] [--rounds 3] [--starts 100]
"""

import argparse
import ctypes
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_build import built, runnable

HERE = Path(__file__).resolve().parent
LSAN_SUPPRESSIONS = HERE.parent / "tests" / "lsan.supp"
PREFERENCES = r"HKEY_CURRENT_USER\Software\Korvanta\Strevio\Preferences"
# The bar's buttons counted from the window's right edge at scale factor 1 (FormMainSrc): the volume (50),
# the sound button (34), About (44), Setup (44); the bar is 36 high.
SOUND_FROM_RIGHT = 50 + 17
ABOUT_FROM_RIGHT = 50 + 34 + 22
SETUP_FROM_RIGHT = 50 + 34 + 44 + 22
CAPTIONS = {"settings": "Settings", "about": "About", "notice": "Important information",
            "donation": "Please read this"}


def make_clip(folder, name, seconds):
    path = folder / name
    if not path.exists():
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=640x360:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440", "-t", str(seconds), "-c:v", "libx264",
                        "-preset", "veryfast", "-g", "50", "-c:a", "aac", str(path)], check=True)
    return path


class Load:
    """Busy loops pinned to each core; ended on exit."""

    def __init__(self, cpus, per_core):
        self.procs = []
        for cpu in cpus:
            for _ in range(per_core):
                self.procs.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"]))

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


class XServer:
    def __init__(self, cpus, screens=("1280x1024x24",), options=()):
        read, write = os.pipe()
        args = ["taskset", "-c", cpus, "Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset"]
        for number, screen in enumerate(screens):
            args += ["-screen", str(number), screen]
        args += list(options)
        self.proc = subprocess.Popen(args, pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class X:
    """Just enough Xlib to find windows and click as a user does."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XFlush, self.x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = display

    def click(self, x, y):
        dpy = self.x11.XOpenDisplay(self.display.encode())
        if not dpy:
            return False
        self.xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
        self.x11.XFlush(dpy)
        self.x11.XCloseDisplay(dpy)
        return True

    def windows(self, prefix):
        """(id, x, y, width, height) of each shown window whose name starts with prefix."""
        try:
            tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"], capture_output=True,
                                  text=True, timeout=20).stdout
        except subprocess.TimeoutExpired:
            return []
        found = []
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
            if not m or not m.group(2).startswith(prefix):
                continue
            try:
                info = subprocess.run(["xwininfo", "-display", self.display, "-id", m.group(1)],
                                      capture_output=True, text=True, timeout=20).stdout
            except subprocess.TimeoutExpired:
                continue
            if "IsViewable" in info:
                found.append((m.group(1), int(m.group(5)), int(m.group(6)), int(m.group(3)), int(m.group(4))))
        return found

    def owner(self, window):
        """The process that shows a window, as the toolkit names it (_NET_WM_PID); None when unknown."""
        try:
            out = subprocess.run(["xprop", "-display", self.display, "-id", window[0], "_NET_WM_PID"],
                                 capture_output=True, text=True, timeout=20).stdout
        except subprocess.TimeoutExpired:
            return None
        m = re.search(r"= (\d+)", out)
        return int(m.group(1)) if m else None

    def click_bar(self, window, from_right):
        _, x, y, width, height = window
        return self.click(x + width - from_right, y + height - 18)


def wait_until(done, timeout=120.0, pause=0.1):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        value = done()
        if value:
            return value
        time.sleep(pause)
    return None


def has_thread(pid, name):
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                if comm.read().strip() == name:
                    return True
    except OSError:
        pass
    return False


def holds_file(pid, path):
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


class Home:
    """An empty home with the store and the personal data file a round starts from."""

    def __init__(self, root, donation=False, notice=False):
        self.root = root
        self.config = root / "config"
        self.data = root / "data"
        self.runtime = root / "runtime"
        for folder in (self.config / "registry", self.data / "Strevio", self.runtime):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)
        (self.config / "registry" / "HKEY_CURRENT_USER.reg").write_text(
            f'REGEDIT4\n\n[{PREFERENCES}]\n"FirstRun"=dword:00000000\n"Volume"=dword:000000c8\n'
            '"Mute"=dword:00000000\n"UseDirectDraw"=dword:00000001\n\n')
        (self.data / "Strevio" / "Strevio.dat").write_bytes(
            f"show_donate={int(donation)}\r\ncode_x=3\r\nshow_info_00={int(notice)}\r\n".encode())

    def env(self, display):
        env = dict(os.environ)
        for name in ("SDL_VIDEODRIVER", "QT_SCALE_FACTOR"):
            env.pop(name, None)
        env.update({"HOME": str(self.root), "XDG_CONFIG_HOME": str(self.config), "XDG_DATA_HOME": str(self.data),
                    "XDG_RUNTIME_DIR": str(self.runtime), "DISPLAY": display, "QT_QPA_PLATFORM": "xcb",
                    "SDL_AUDIODRIVER": "dummy", "LSAN_OPTIONS": f"suppressions={LSAN_SUPPRESSIONS}",
                    # A session bus that fails at once, as the tests have (tests/support/TestEnv.cpp): without
                    # any, the D-Bus library forks to start one, and under the sanitizer the child can hang
                    # before its exec, and the window's start with it.
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/strevio-bench-bus",
                    "ASAN_OPTIONS": "detect_leaks=1"})
        return env

    def stored(self):
        """(Volume, Mute) as the store holds them; None for a value it lacks."""
        text = (self.config / "registry" / "HKEY_CURRENT_USER.reg").read_text(errors="replace")
        section = text.split(f"[{PREFERENCES}]", 1)[1].split("\n[", 1)[0] if f"[{PREFERENCES}]" in text else ""

        def value(name):
            m = re.search(rf'^"{name}"=dword:([0-9a-fA-F]+)', section, re.M)
            return int(m.group(1), 16) if m else None

        return value("Volume"), value("Mute")


def start_player(program, arguments, env, cpus, cwd, stderr):
    def limits():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    return subprocess.Popen(["taskset", "-c", cpus, program] + [str(a) for a in arguments], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=limits)


def save_stacks(pid, path):
    """Every thread's stack of a process that hangs, for the kept round."""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], capture_output=True,
                             text=True, timeout=300).stdout
    except (OSError, subprocess.TimeoutExpired) as error:
        out = str(error)
    with open(path, "a") as f:
        f.write(out)


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def kill_round(args, dialog, number, clips, folder):
    notice = dialog == "notice"
    donation = dialog == "donation"
    home = Home(folder, donation=donation, notice=notice)
    server = XServer(args.cpus, ("1024x768x24", "1024x768x24") if notice else ("1280x1024x24",),
                     ("-extension", "RANDR") if notice else ())
    wm = None
    errors_path = folder / "stderr.txt"
    result = {"dialog": dialog, "round": number, "status": None, "note": ""}
    proc = None
    try:
        env = home.env(server.display)
        if args.wm:
            wm = subprocess.Popen(["taskset", "-c", args.cpus, "openbox"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        with open(errors_path, "wb") as errors:
            clip = clips["short"] if donation else clips["long"]
            proc = start_player(args.program, [clip], env, args.cpus, folder, errors)
        x = X(server.display)
        window = wait_until(lambda: (x.windows("Strevio") or [None])[0])
        if window is None:
            result["note"] = "no window"
            save_stacks(proc.pid, folder / "stacks-no-window.txt")
        elif not notice:
            if not wait_until(lambda: has_thread(proc.pid, "play")):
                result["note"] = "never played"
            # The window takes the video's size once the file is open: its place is asked before each click.
            time.sleep(1.0)
            window = (x.windows("Strevio") or [window])[0]
            x.click_bar(window, SOUND_FROM_RIGHT)
            time.sleep(0.5)
            window = (x.windows("Strevio") or [window])[0]
            if dialog == "settings":
                x.click_bar(window, SETUP_FROM_RIGHT)
            elif dialog == "about":
                x.click_bar(window, ABOUT_FROM_RIGHT)
        if dialog != "none" and window is not None:
            if not wait_until(lambda: x.windows(CAPTIONS[dialog])):
                result["note"] = f"{dialog} never showed"
        else:
            time.sleep(1.0)
        time.sleep(random.uniform(0.0, 0.5))
        server.kill()
        result["status"] = wait_exit(proc, 120)
        if result["status"] is None:
            result["note"] += " still running 120 s after the server ended"
            save_stacks(proc.pid, folder / "stacks-hang.txt")
            proc.kill()
            proc.wait()
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        server.kill()
        if wm:
            wm.kill()
            wm.wait()
    text = errors_path.read_text(errors="replace")
    result["asan"] = "AddressSanitizer" in text or "runtime error:" in text or "LeakSanitizer" in text
    result["volume"], result["mute"] = home.stored()
    result["cores"] = [p.name for p in folder.glob("core*")]
    return result


def crashed(result):
    return result["status"] is not None and result["status"] < 0


def kept(result):
    want_mute = None if result["dialog"] == "notice" else 1
    return result["volume"] == 127 and (want_mute is None or result["mute"] == want_mute)


def run_kill(args, clips, scratch):
    results = []
    for number in range(args.rounds):
        for dialog in args.dialogs:
            folder = scratch / f"kill-{dialog}-{number}"
            folder.mkdir()
            r = kill_round(args, dialog, number, clips, folder)
            results.append(r)
            bad = crashed(r) or r["asan"] or not kept(r) or r["status"] is None
            print(f"round {number + 1} {dialog:9}: status {r['status']}, volume {r['volume']}, mute {r['mute']}"
                  f"{', ASAN' if r['asan'] else ''}{', cores ' + str(r['cores']) if r['cores'] else ''}"
                  f" {r['note']}", flush=True)
            if bad and args.keep:
                keep = Path(args.keep) / folder.name
                shutil.copytree(folder, keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("runtime"))
            shutil.rmtree(folder, ignore_errors=True)
    print(f"\n{args.program}, cores {args.cpus}, {args.loops} loops per core"
          f"{', openbox' if args.wm else ''}: per dialog, of {args.rounds} rounds")
    print(f"  {'dialog':10} {'crashes':>8} {'reports':>8} {'hangs':>6} {'kept':>5}")
    for dialog in args.dialogs:
        rs = [r for r in results if r["dialog"] == dialog]
        print(f"  {dialog:10} {sum(map(crashed, rs)):8} {sum(r['asan'] for r in rs):8} "
              f"{sum(r['status'] is None for r in rs):6} {sum(map(kept, rs)):5}")


def burst_round(args, number, clips, folder):
    home = Home(folder)
    server = XServer(args.cpus)
    files = []
    for i in range(args.starts):
        link = folder / f"burst{i}.mkv"
        os.link(clips["long"], link) if os.stat(clips["long"]).st_dev == os.stat(folder).st_dev \
            else shutil.copy(clips["long"], link)
        files.append(link)
    env = home.env(server.display)
    procs = []
    windows = set()
    try:
        x = X(server.display)
        for i, path in enumerate(files):
            with open(folder / f"stderr{i}.txt", "wb") as errors:
                procs.append(start_player(args.program, [path], env, args.cpus, folder, errors))
        # Windows are counted while the starts settle.
        # Windows are counted by the process that shows them (the main window's panel and bar carry its
        # name too).
        def count_windows():
            windows.update(x.owner(w) for w in x.windows("Strevio"))
            windows.discard(None)

        def settled():
            count_windows()
            return sum(p.poll() is None for p in procs) <= 1
        wait_until(settled, timeout=args.settle, pause=0.5)
        time.sleep(2.0)
        count_windows()
        running = [p for p in procs if p.poll() is None]
        last_plays = bool(running) and wait_until(lambda: holds_file(running[0].pid, files[-1]), timeout=60)
        others = [i for i, f in enumerate(files[:-1]) if running and holds_file(running[0].pid, f)]
        volume_mute_ok = None
        if len(running) == 1:
            shown = x.windows("Strevio")
            if shown:
                x.click_bar(shown[0], SOUND_FROM_RIGHT)
                time.sleep(1.0)
            running[0].send_signal(signal.SIGTERM)
            wait_exit(running[0], 120)
            volume, mute = home.stored()
            volume_mute_ok = volume == 127 and mute == 1
        statuses = [wait_exit(p, 60) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        server.kill()
    messages = 0
    reports = 0
    for i in range(args.starts):
        text = (folder / f"stderr{i}.txt").read_text(errors="replace")
        messages += text.count("cannot be saved")
        reports += "AddressSanitizer" in text or "runtime error:" in text
    crashes = sum(s is not None and s < 0 for s in statuses)
    return {"windows": len(windows), "running": len(running), "last_plays": bool(last_plays),
            "others_held": len(others), "messages": messages, "reports": reports, "crashes": crashes,
            "kept": volume_mute_ok, "statuses": sorted(set(s for s in statuses if s is not None))}


def run_burst(args, clips, scratch):
    for number in range(args.rounds):
        folder = scratch / f"burst-{number}"
        folder.mkdir()
        r = burst_round(args, number, clips, folder)
        print(f"round {number + 1}: {r['windows']} windows, {r['running']} left running, last start's file "
              f"{'plays' if r['last_plays'] else 'does NOT play'}, {r['others_held']} other files held, "
              f"{r['messages']} 'cannot be saved', {r['crashes']} crashes, {r['reports']} sanitizer reports, "
              f"volume/mute kept {r['kept']}, exit codes {r['statuses']}", flush=True)
        if args.keep and (r["windows"] != 1 or not r["last_plays"] or r["messages"] or not r["kept"]):
            shutil.copytree(folder, Path(args.keep) / folder.name, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("runtime", "*.mkv"))
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("kill", "burst"))
    parser.add_argument("--program", default=built("player/strevio"))
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--dialogs", nargs="+", default=["none", "settings", "about", "notice", "donation"],
                        choices=["none", "settings", "about", "notice", "donation"])
    parser.add_argument("--starts", type=int, default=100)
    parser.add_argument("--settle", type=float, default=600.0, help="seconds a burst may take to settle")
    parser.add_argument("--cpus", default="0-3")
    parser.add_argument("--loops", type=int, default=2, help="busy loops per core of --cpus")
    parser.add_argument("--wm", action="store_true", help="run openbox on the X server")
    parser.add_argument("--keep", help="a folder where the rounds that went wrong are kept (stderr, cores)")
    parser.add_argument("--clips", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "strevio-bench-clips"))
    args = parser.parse_args()
    args.program = runnable(args.program, "--program")
    if args.rounds is None:
        args.rounds = 20 if args.what == "kill" else 3
    clip_folder = Path(args.clips)
    clip_folder.mkdir(parents=True, exist_ok=True)
    clips = {"long": make_clip(clip_folder, "session_end_60s.mkv", 60),
             "short": make_clip(clip_folder, "session_end_3s.mkv", 3)}
    cpus = []
    for part in args.cpus.split(","):
        first, _, last = part.partition("-")
        cpus += list(range(int(first), int(last or first) + 1))
    if args.keep:
        Path(args.keep).mkdir(parents=True, exist_ok=True)
    # Ended by a signal, the script still stops its load and the programs it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    load = Load(cpus, args.loops)
    scratch = Path(tempfile.mkdtemp(prefix="strevio-session-end-"))
    try:
        (run_kill if args.what == "kill" else run_burst)(args, clips, scratch)
    finally:
        load.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
