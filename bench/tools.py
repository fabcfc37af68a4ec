#!/usr/bin/env python3
"""The media tools against FFmpeg's command line doing the same job.

usage: python3 bench/tools.py [--build DIR] [--runs N] [--short]

Rows: frame checksums of a 720p file against `ffmpeg -threads 1 -f framemd5`
(speed ratio, goal at least 1.05), combining its video and audio taken apart
against `ffmpeg -c copy` (wall time ratio, at most 1.00), one grab in the
middle of a 1080p file against `ffmpeg -ss T -frames:v 1 out.png` (wall time
ratio, at most 1.00). The media are those of bench/run.py (same cache), every
figure the median of N alternating runs, as in its table.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--short", action="store_true")
args = ap.parse_args()
if args.short:
    args.runs = 1
BUILD = os.path.abspath(args.build)
KOVA = os.path.join(BUILD, "kova")
if not os.access(KOVA, os.X_OK):
    sys.exit(f"bench: {KOVA} is missing: build the project first (cmake --build {BUILD})")
SECONDS = 10 if args.short else 60
MEDIA = os.path.join(BUILD, "bench-media")
os.makedirs(MEDIA, exist_ok=True)
QUIET = ["-hide_banner", "-loglevel", "error", "-nostdin"]


def make(name, size):
    path = os.path.join(MEDIA, f"{name}-{SECONDS}s.mp4")
    if not os.path.exists(path):
        tmp = path + ".part.mp4"
        subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                        "-x264-params", "keyint=50:min-keyint=50:scenecut=0", "-c:a", "aac", "-b:a", "128k",
                        "-ac", "2", tmp], check=True)
        os.replace(tmp, path)
    return path


def split(path):
    """The file's video alone and its audio alone, copied."""
    video, audio = path[:-4] + "-video.mp4", path[:-4] + "-audio.m4a"
    for out, keep in ((video, "-an"), (audio, "-vn")):
        if not os.path.exists(out):
            subprocess.run(["ffmpeg", *QUIET, "-y", "-i", path, keep, "-c", "copy", out], check=True)
    return video, audio


def wall(cmd):
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0


def alternate(engine, reference):
    e, r = [], []
    for _ in range(args.runs):
        e.append(engine())
        r.append(reference())
    return statistics.median(e), statistics.median(r)


f720 = make("720p", "1280x720")
f1080 = make("1080p", "1920x1080")
video, audio = split(f720)
rows = []

with tempfile.TemporaryDirectory() as tmp:
    # 1. Frame checksums: speed, so the ratio is FFmpeg's time over kova's.
    k, f = alternate(lambda: wall([KOVA, "framemd5", f720]),
                     lambda: wall(["ffmpeg", *QUIET, "-threads", "1", "-i", f720, "-map", "0:v:0", "-f", "framemd5",
                                   "-"]))
    rows.append(("framemd5 of 720p (wall s; ratio = speed)", k, f, f / k, ">= 1.05", f / k >= 1.05))

    # 2. Combine video and audio of two files.
    out_k, out_f = os.path.join(tmp, "k.mp4"), os.path.join(tmp, "f.mp4")
    k, f = alternate(lambda: wall([KOVA, "combine", video, audio, out_k]),
                     lambda: wall(["ffmpeg", *QUIET, "-y", "-i", video, "-i", audio, "-map", "0:v", "-map", "1:a",
                                   "-c", "copy", out_f]))
    rows.append(("combine 720p video + audio (wall s)", k, f, k / f, "<= 1.00", k / f <= 1.0))

    # 3. One picture in the middle of the 1080p file, as PNG.
    at = f"{SECONDS / 2 + 0.52:.2f}"
    png_k, png_f = os.path.join(tmp, "k.png"), os.path.join(tmp, "f.png")
    k, f = alternate(lambda: wall([KOVA, "grab", f1080, "--at", at, "-o", png_k]),
                     lambda: wall(["ffmpeg", *QUIET, "-y", "-ss", at, "-i", f1080, "-frames:v", "1", png_f]))
    rows.append((f"grab at {at} s of 1080p to PNG (wall s)", k, f, k / f, "<= 1.00", k / f <= 1.0))

print(f"kova tool benchmarks: {os.cpu_count()} cores, {SECONDS} s media, median of {args.runs} alternating runs")
print()
print("| figure | kova | reference | ratio | target | met |")
print("|---|---|---|---|---|---|")
for name, k, f, ratio, target, ok in rows:
    print(f"| {name} | {k:.3f} | {f:.3f} | {ratio:.3f} | {target} | {'yes' if ok else 'NO'} |")
