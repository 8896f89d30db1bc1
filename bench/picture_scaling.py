#!/usr/bin/env python3
"""Quality and cost of the engine's picture scaling against libswscale's bicubic filter.

For each source picture and scale factor: the PSNR (dB, over R, G and B) of the picture the engine draws
(its display scaler, through bench's strevio_scaling_runner, as the player's output draws it into a
32-bit surface) and of libswscale's bicubic scale (ffmpeg's scale filter, flags=bicubic, the same source
picture straight to BGR0) against a high-quality reference: ffmpeg's lanczos scale of the same picture
(lanczos, accurate rounding, full chroma interpolation). Both read the picture as BT.709 limited range.
The engine's time per picture is its mean over repeated draws.

Shrinks (factors below 1) start from 1920x1080 pictures, enlargements from 640x360 ones; the target size is
the factor times the picture's, rounded to even sides as the player's display area is. The sources are
fine-detailed test patterns of ffmpeg's lavfi (testsrc2, and a Mandelbrot set's fine edges), made as
yuv420p pictures, i.e. as a decoder hands them over.

    bench/picture_scaling.py [--runner PATH] [--repeat 50]

The runner is the bench build's (bench/README.md, "Build") unless --runner names another.

Goal: at every factor the engine's PSNR at least libswscale bicubic's minus 0.5 dB.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_build import built, runnable

FACTORS = [0.3, 0.5, 0.52, 0.65, 0.97, 1.5, 2.0, 3.0]
SOURCES = {
    "testsrc2": "testsrc2=size={w}x{h}:rate=1",
    "mandelbrot": "mandelbrot=size={w}x{h}:rate=1:start_scale=0.3:end_scale=0.3",
}
REFERENCE_FLAGS = "lanczos+accurate_rnd+full_chroma_int"
PEER_FLAGS = "bicubic"
COLOUR = "in_color_matrix=bt709:in_range=tv"


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed: {done.stderr[-2000:]}")
    return done


def make_source(folder, name, width, height):
    path = folder / f"{name}_{width}x{height}.yuv"
    if not path.exists():
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", SOURCES[name].format(w=width, h=height),
             "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", str(path)])
    return path


def library_scale(source, width, height, target_width, target_height, flags, out):
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{width}x{height}",
         "-i", str(source), "-vf", f"scale={target_width}:{target_height}:flags={flags}:{COLOUR},format=bgr0",
         "-f", "rawvideo", str(out)])


def psnr(a, b, width, height):
    raw = ["-f", "rawvideo", "-pix_fmt", "bgr0", "-s", f"{width}x{height}", "-i"]
    done = run(["ffmpeg", "-v", "info", "-nostats", *raw, str(a), *raw, str(b), "-lavfi",
                "[0]format=gbrp[a];[1]format=gbrp[b];[a][b]psnr", "-f", "null", "-"])
    match = re.search(r"PSNR .*average:([0-9.]+|inf)", done.stderr)
    if not match:
        sys.exit("no PSNR in ffmpeg's output")
    return float(match.group(1))


def even(value):
    return max(2, int(round(value / 2.0)) * 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runner", default=built("bench/strevio_scaling_runner"),
                        help="path of strevio_scaling_runner (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=50, help="draws timed per factor")
    args = parser.parse_args()
    args.runner = runnable(args.runner, "--runner")
    rows = []
    with tempfile.TemporaryDirectory(prefix="strevio-scaling-") as temporary:
        folder = Path(temporary)
        for name in SOURCES:
            for factor in FACTORS:
                width, height = (1920, 1080) if factor < 1 else (640, 360)
                target_width, target_height = even(width * factor), even(height * factor)
                source = make_source(folder, name, width, height)
                reference = folder / "reference.bgr0"
                peer = folder / "bicubic.bgr0"
                engine = folder / "engine.bgr0"
                library_scale(source, width, height, target_width, target_height, REFERENCE_FLAGS, reference)
                library_scale(source, width, height, target_width, target_height, PEER_FLAGS, peer)
                done = run([args.runner, str(source), str(width), str(height), str(engine), str(target_width),
                            str(target_height), str(args.repeat)])
                time_match = re.search(r"ms_per_picture ([0-9.]+)", done.stdout)
                engine_psnr = psnr(engine, reference, target_width, target_height)
                peer_psnr = psnr(peer, reference, target_width, target_height)
                rows.append((name, factor, f"{width}x{height}", f"{target_width}x{target_height}", engine_psnr,
                             peer_psnr, float(time_match.group(1)) if time_match else float("nan")))
                print(f"{name} {factor}x: engine {engine_psnr:.2f} dB, bicubic {peer_psnr:.2f} dB", flush=True)
    print()
    print("| source | factor | from | to | engine PSNR dB | libswscale bicubic PSNR dB | engine - bicubic dB "
          "| engine ms per picture |")
    print("|---|---:|---|---|---:|---:|---:|---:|")
    failed = False
    for name, factor, source_size, target_size, engine_psnr, peer_psnr, ms in rows:
        difference = engine_psnr - peer_psnr
        failed |= difference < -0.5
        print(f"| {name} | {factor} | {source_size} | {target_size} | {engine_psnr:.2f} | {peer_psnr:.2f} | "
              f"{difference:+.2f} | {ms:.2f} |")
    print()
    print("goal (engine at least bicubic - 0.5 dB at every factor):", "missed" if failed else "met")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
