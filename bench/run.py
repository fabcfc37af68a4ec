#!/usr/bin/env python3
"""Playback cost of the engine against FFmpeg's own tools, side by side.

usage: python3 bench/run.py [--build DIR] [--runs N] [--short]

Generates its media into DIR/bench-media (cached), then measures every figure
alternately (engine, reference, engine, ...) N times and prints the medians
as a table. --short uses 10 s files and one run: a smoke test of the command.
"""
import argparse
import json
import os
import resource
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
KB = os.path.join(BUILD, "bench", "kova_bench")
BASE = os.path.join(BUILD, "bench", "seek_baseline")
RENDER_BASE = os.path.join(BUILD, "bench", "render_baseline")
for tool in (KOVA, KB, BASE, RENDER_BASE):
    if not os.access(tool, os.X_OK):
        sys.exit(f"bench: {tool} is missing: build the project first (cmake --build {BUILD})")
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


def timed(cmd):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of a command."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        t0 = time.monotonic()
        out = subprocess.run(["/usr/bin/time", "-o", tf.name, "-f", "%U %S %M", *cmd], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        wall = time.monotonic() - t0
        user, system, rss = tf.read().split()[-3:]
    return wall, float(user) + float(system), int(rss), out


def frame_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], check=True, capture_output=True,
                         text=True).stdout
    return int(out.strip())


def alternate(engine, reference):
    e, r = [], []
    for _ in range(args.runs):
        e.append(engine())
        r.append(reference())
    return statistics.median(e), statistics.median(r)


f720 = make("720p", "1280x720")
f1080 = make("1080p", "1920x1080")
frames720 = frame_count(f720)
rows = []

# 1. Software playback throughput, video only.
def kova_fps():
    _, _, _, out = timed([KB, "play", f720, "--video-only"])
    doc = json.loads(out)
    return doc["pictures"] / doc["wall"]


def ffmpeg_fps():
    wall, _, _, _ = timed(["ffmpeg", *QUIET, "-threads", "1", "-i", f720, "-map", "0:v", "-f", "null", "-"])
    return frames720 / wall


k, f = alternate(kova_fps, ffmpeg_fps)
rows.append(("software playback, video only (pictures/s)", k, f, k / f, ">= 1.00", k / f >= 1.0))

# 2. Playback of video and audio to the end, CPU per media second.
def kova_cpu():
    _, cpu, _, _ = timed([KB, "play", f720])
    return cpu / SECONDS


def ffmpeg_cpu():
    _, cpu, _, _ = timed(["ffmpeg", *QUIET, "-threads", "1", "-i", f720, "-f", "null", "-"])
    return cpu / SECONDS


k, f = alternate(kova_cpu, ffmpeg_cpu)
rows.append(("playback with audio (CPU s per media s)", k, f, k / f, "<= 1.00", k / f <= 1.0))

# 3. Accurate seeks to 20 seeded targets, mean latency.
def kova_seek():
    return float(timed([KB, "seek", f720, "20", "7"])[3])


def base_seek():
    return float(timed([BASE, f720, "20", "7"])[3])


k, f = alternate(kova_seek, base_seek)
rows.append(("accurate seek, 20 targets (mean ms)", k, f, k / f, "<= 1.15", k / f <= 1.15))

# 4. Peak resident memory while playing the 1080p file.
def kova_rss():
    return timed([KB, "play", f1080])[2] / 1024.0


def ffmpeg_rss():
    return timed(["ffmpeg", *QUIET, "-threads", "1", "-i", f1080, "-f", "null", "-"])[2] / 1024.0


k, f = alternate(kova_rss, ffmpeg_rss)
rows.append(("peak RSS playing 1080p (MiB)", k, f, k / f, "<= 1.10", k / f <= 1.10))

# 5. Open and probe.
def kova_info():
    return timed([KOVA, "info", "--json", f720])[0] * 1000


def ffprobe_info():
    return timed(["ffprobe", "-v", "error", "-show_streams", "-show_format", f720])[0] * 1000


k, f = alternate(kova_info, ffprobe_info)
rows.append(("open and probe (wall ms)", k, f, k / f, "<= 1.00", k / f <= 1.0))

# 6. Idle pump.
idle = statistics.median(float(timed([KB, "idle", f720, "2" if not args.short else "0.5"])[3]) * 100
                         for _ in range(args.runs))
rows.append(("idle pump, kova_pump(e, 20) (% of a core)", idle, 100.0, idle / 100.0, "<= 2 %", idle <= 2.0))

# 7. Passthrough of an E-AC-3 track into IEC 61937 bursts, CPU time.
feac3 = os.path.join(MEDIA, f"eac3-{SECONDS}s.mkv")
if not os.path.exists(feac3):
    tmp = feac3 + ".part.mkv"
    subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(SECONDS), "-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0",
                    "-c:a", "eac3", "-b:a", "384k", tmp], check=True)
    os.replace(tmp, feac3)


def child_cpu(cmd):
    """CPU seconds (user + system) of a command, at the kernel's resolution
    (a whole run takes a few hundredths of a second, below /usr/bin/time's)."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def kova_pt():
    return child_cpu([KB, "passthrough", feac3])


def ffmpeg_pt():
    return child_cpu(["ffmpeg", *QUIET, "-i", feac3, "-map", "0:a", "-c", "copy", "-f", "spdif", "-y", "/dev/null"])


k, f = alternate(kova_pt, ffmpeg_pt)
rows.append((f"passthrough of {SECONDS} s E-AC-3 (CPU s)", k, f, k / f, "<= 1.00", k / f <= 1.0))

# 8. The one-time subtitle scan of a long file with video, audio and two
# subtitle streams, against copying just the subtitle packets with ffmpeg.
SCAN_SECONDS = 60 if args.short else 3600


def make_scan_file():
    path = os.path.join(MEDIA, f"subs-{SCAN_SECONDS}s.mkv")
    if os.path.exists(path):
        return path
    srt = os.path.join(MEDIA, f"subs-{SCAN_SECONDS}s.srt")
    with open(srt, "w") as f:
        for i in range(SCAN_SECONDS // 2):
            t = i * 2000
            stamp = lambda ms: "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
            f.write(f"{i + 1}\n{stamp(t)} --> {stamp(t + 1500)}\nLine {i}\n\n")
    tmp = path + ".part.mkv"
    subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-i", srt, "-i", srt,
                    "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map", "3:s", "-t", str(SCAN_SECONDS),
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-x264-params", "keyint=50:min-keyint=50:scenecut=0", "-c:a", "aac", "-b:a", "64k",
                    "-c:s", "srt", tmp], check=True)
    os.replace(tmp, path)
    return path


fscan = make_scan_file()
k, f = alternate(lambda: timed([KB, "scan", fscan])[0],
                 lambda: timed(["ffmpeg", *QUIET, "-i", fscan, "-map", "0:s", "-c", "copy", "-f", "null", "-"])[0])
rows.append((f"subtitle scan, {SCAN_SECONDS // 60} min, 2 streams (wall s)", k, f, k / f, "<= 1.00", k / f <= 1.0))

# 9. One text subtitle at 1920x1080: libass rendering and compositing into
# the overlay, against libass blended into a canvas directly.
def subtitle_script():
    path = os.path.join(MEDIA, "subtitle-1080.ass")
    texts = ["One line of dialogue, as long as a usual subtitle", "Another line, with other words in it, said aloud"]
    def t(s):
        cs = int(round(s * 100))
        return "%d:%02d:%02d.%02d" % (cs // 360000, cs // 6000 % 60, cs // 100 % 60, cs % 100)
    with open(path, "w") as f:
        f.write("[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
                "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
                "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                "Style: Default,DejaVu Sans,54,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,2,"
                "2,20,20,40,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
                "Text\n")
        for i in range(100):
            f.write("Dialogue: 0,%s,%s,Default,,0,0,0,,%s\n" % (t(i * 0.2), t(i * 0.2 + 0.2), texts[i % 2]))
    return path


script = subtitle_script()
rounds = "2" if args.short else "20"


def kova_subtitle():
    return float(timed([KB, "render", f1080, script, rounds])[3])


def base_subtitle():
    return float(timed([RENDER_BASE, script, "1920", "1080", rounds])[3])


k, f = alternate(kova_subtitle, base_subtitle)
rows.append(("text subtitle at 1920x1080 (ms per overlay)", k, f, k / f, "<= 1.20", k / f <= 1.20))

print(f"kova benchmarks: {os.cpu_count()} cores, {SECONDS} s media, median of {args.runs} alternating runs")
print()
print("| figure | kova | reference | ratio | target | met |")
print("|---|---|---|---|---|---|")
for name, k, f, ratio, target, ok in rows:
    print(f"| {name} | {k:.3f} | {f:.3f} | {ratio:.3f} | {target} | {'yes' if ok else 'NO'} |")
