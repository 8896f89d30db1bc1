#!/usr/bin/env python3
"""Many starts of one clip, each ended at its first output: the program (and another build of it) beside mpv.

Every start runs as bench/program_playback.py runs a whole playback (a fresh private Xvfb of the clip's
screen, the picture at its own size or, with --setting panel, at the program's panel size; an empty home,
sound to a dummy device, pinned to --cpus, the first output seen the same way: the program's
"first_picture"/"first_sound" line, mpv's first status line), but the process is closed at its first
output, so many starts fit in the time of a few playbacks. Players are interleaved
(start 1 of every player, then start 2, ...); the medians and quartiles of the times from the process start
to the first output are shown, and each player's median over mpv's.

    bench/first_picture.py [--program PATH] [--baseline PATH] [--runs 30] [--cpus 6,7]
                           [--clip h264_aac_720p25_20s.mp4] [--setting own|panel]
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

import program_playback as pp
from bench_build import built, runnable
from engine_playback import make_clips, run_with_display


def first_output_ms(player, clip, video, env, cpus, picture, shown):
    """One start closed at its first output (run_once closes a start given a position at its first output;
    the position given is the clip's start, so the program and mpv open it as a whole playback does)."""
    return pp.run_once(player, clip, video, 0.0, env, cpus, picture, shown).first_ms


class FromStart:
    """A player started as for a whole playback: the start position only tells run_once to close it at its
    first output, the player itself is not asked to seek."""

    def __init__(self, player):
        self.player = player
        self.name = player.name

    def command(self, clip, video, start, picture=None, shown=None):
        return self.player.command(clip, video, None, picture, shown)

    def env(self, env, home, start):
        return self.player.env(env, home, None)

    def output(self, line, video):
        return self.player.output(line, video)

    def ended(self, line):
        return self.player.ended(line)


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return q1, statistics.median(values), q3


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=built("player/strevio"))
    parser.add_argument("--baseline", help='another build of the program, run beside it as "strevio before"')
    parser.add_argument("--clips", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "strevio-bench-clips"))
    parser.add_argument("--clip", default="h264_aac_720p25_20s.mp4")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--cpus", default=pp.default_cpus())
    parser.add_argument("--setting", choices=pp.SETTINGS, default="own",
                        help="the picture at its own size, or at the program's panel size on a 1920x1080 screen")
    parser.add_argument("--no-mpv", action="store_true")
    args = parser.parse_args()

    players = [pp.Strevio(runnable(args.program, "--program"))]
    if args.baseline:
        players.append(pp.Strevio(runnable(args.baseline, "--baseline"), "strevio before"))
    if not args.no_mpv:
        players.append(pp.Mpv())
    clips = make_clips(Path(args.clips), {name: arguments for name, (_, arguments) in pp.CLIPS.items()})
    clip = clips[args.clip]
    picture = pp.PICTURE.get(args.clip)
    video = not args.clip.endswith(".mp3")
    screen, shown = pp.screen_and_size(args.setting, args.clip)
    times = {player.name: [] for player in players}
    for number in range(args.runs):
        for player in players:
            try:
                ms = run_with_display(
                    lambda env, p=player: first_output_ms(FromStart(p), clip, video, env, args.cpus, picture,
                                                          shown),
                    fresh=True, screen=screen)
            except RuntimeError as error:
                print(f"{player.name}: {error}", file=sys.stderr, flush=True)
                continue
            times[player.name].append(ms)
        print(f"start {number + 1} of {args.runs}: " +
              ", ".join(f"{name} {values[-1]:.0f}" for name, values in times.items() if values), flush=True)
    mpv = statistics.median(times["mpv"]) if times.get("mpv") else None
    print(f"\n{args.clip}, {args.setting} size, cores {args.cpus}: first output ms (quartile 1, median, quartile 3, starts)")
    for name, values in times.items():
        if not values:
            continue
        q1, q2, q3 = quartiles(values)
        ratio = f", {q2 / mpv:.2f}x mpv" if mpv and name != "mpv" else ""
        print(f"  {name:16} {q1:6.0f} {q2:6.0f} {q3:6.0f} {len(values):4}{ratio}")


if __name__ == "__main__":
    main()
