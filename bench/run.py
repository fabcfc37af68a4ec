#!/usr/bin/env python3
"""Playback cost of the engine against FFmpeg, side by side.

usage: python3 bench/run.py [--build DIR] [--runs N] [--short] [--only WORDS]

Generates its media into DIR/bench-media (cached), then measures every figure
alternately (engine, reference, engine, ...) N times and prints the medians
as a table. Two kinds of reference:

  command     FFmpeg's own command-line programs (ffmpeg, ffprobe), measured
              from outside; their start-up (about 40 ms and the shared
              libraries' pages) is part of the figure.
  in-process  a minimal program on FFmpeg's API doing the same work
              (bench/raw_baseline.cpp, bench/seek_baseline.cpp), measured
              inside the process exactly as the engine's side is
              (bench/kova_bench.cpp): the engine's own cost.

--short uses short files and one run: a smoke test of the command.
--only keeps the rows whose figure contains one of the comma-separated words.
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
ap.add_argument("--only", default="")
args = ap.parse_args()
if args.short:
    args.runs = 1
BUILD = os.path.abspath(args.build)
KOVA = os.path.join(BUILD, "kova")
KB = os.path.join(BUILD, "bench", "kova_bench")
SEEK_BASE = os.path.join(BUILD, "bench", "seek_baseline")
RAW = os.path.join(BUILD, "bench", "raw_baseline")
RENDER_BASE = os.path.join(BUILD, "bench", "render_baseline")
for tool in (KOVA, KB, SEEK_BASE, RAW, RENDER_BASE):
    if not os.access(tool, os.X_OK):
        sys.exit(f"bench: {tool} is missing: build the project first (cmake --build {BUILD})")
SECONDS = 10 if args.short else 60
UHD_SECONDS = 3 if args.short else 12
PROBES = 20 if args.short else 100
SCALING = (1, 2, 4, 8)
MEDIA = os.path.join(BUILD, "bench-media")
os.makedirs(MEDIA, exist_ok=True)
QUIET = ["-hide_banner", "-loglevel", "error", "-nostdin"]
ONLY = [w for w in args.only.split(",") if w]


def wanted(name):
    return not ONLY or any(w in name for w in ONLY)


def make_h264(name, size, seconds=None):
    """seconds 0.04: one picture (and the audio beside it) made as the long
    file is, for the fixed cost of a job on it."""
    seconds = seconds or SECONDS
    path = os.path.join(MEDIA, f"{name}-{seconds}s.mp4")
    if not os.path.exists(path):
        tmp = path + ".part.mp4"
        subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                        "-x264-params", "keyint=50:min-keyint=50:scenecut=0", "-c:a", "aac", "-b:a", "128k",
                        "-ac", "2", tmp], check=True)
        os.replace(tmp, path)
    return path


def first_frame(path):
    """The first audio frame of an audio file alone, copied."""
    out = path[:-4] + "-1frame" + path[-4:]
    if not os.path.exists(out):
        tmp = out + ".part" + path[-4:]
        subprocess.run(["ffmpeg", *QUIET, "-y", "-i", path, "-frames:a", "1", "-c", "copy", tmp], check=True)
        os.replace(tmp, out)
    return out


def make_uhd_hevc10(seconds=None):
    """2160p HEVC Main 10, video only: the stream a host's hardware decoder may decline."""
    seconds = seconds or UHD_SECONDS
    path = os.path.join(MEDIA, f"2160p-hevc10-{seconds}s.mp4")
    if not os.path.exists(path):
        tmp = path + ".part.mp4"
        subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25",
                        "-t", str(seconds), "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast",
                        "-x265-params", "log-level=error:pools=6:keyint=50:min-keyint=50:scenecut=0", tmp],
                       check=True)
        os.replace(tmp, path)
    return path


# Repeated opens in a process that holds nothing else leave glibc's heap
# trimming to chance: depending on which block is freed last, every close
# hands the heap's top back to the system and the next open faults it in
# again (hundreds of page faults per open, a quarter of its time), or not.
# The in-process open figures fix the allocator's thresholds on both sides
# so that they measure the opening work itself.
STEADY_HEAP = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.trim_threshold=268435456:"
                                              "glibc.malloc.mmap_threshold=33554432")


def make_hdr10():
    """1080p HEVC PQ whose mastering display and light levels are only in the stream's SEI."""
    path = os.path.join(MEDIA, "1080p-hdr10-sei-2s.mkv")
    if not os.path.exists(path):
        tmp = path + ".part.mkv"
        subprocess.run(["ffmpeg", *QUIET, "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "2",
                        "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                        "log-level=error:pools=6:keyint=50:min-keyint=50:scenecut=0:colorprim=bt2020:"
                        "transfer=smpte2084:colormatrix=bt2020nc:max-cll=1000,400:hdr10=1:"
                        "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)",
                        "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", tmp],
                       check=True)
        os.replace(tmp, path)
    return path


def timed(cmd, env=None):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of a command."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        t0 = time.monotonic()
        out = subprocess.run(["/usr/bin/time", "-o", tf.name, "-f", "%U %S %M", *cmd], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env).stdout
        wall = time.monotonic() - t0
        user, system, rss = tf.read().split()[-3:]
    return wall, float(user) + float(system), int(rss), out


def doc(cmd):
    """The JSON line a benchmark program prints."""
    return json.loads(timed(cmd)[3])


def doc_env(cmd, env):
    return json.loads(timed(cmd, env)[3])


def frame_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], check=True, capture_output=True,
                         text=True).stdout
    return int(out.strip())


def alternate(*sides):
    """Runs the measurements in turn, args.runs times; the median of each."""
    results = [[] for _ in sides]
    for _ in range(args.runs):
        for i, side in enumerate(sides):
            results[i].append(side())
    return [statistics.median(r) for r in results]


f720 = make_h264("720p", "1280x720")
f1080 = make_h264("1080p", "1920x1080")
one720, one1080 = make_h264("720p", "1280x720", 0.04), make_h264("1080p", "1920x1080", 0.04)
frames = {f720: frame_count(f720), f1080: frame_count(f1080), one720: 1, one1080: 1}
rows = []
CMD, INPROC = "command", "in-process"


def row(name, kind, k, f, target, ok):
    rows.append((name, kind, k, f, k / f if f else 0.0, target, ok))


def at_least(goal):
    return f">= {goal:.2f}", lambda ratio: ratio >= goal


def at_most(goal):
    return f"<= {goal:.2f}", lambda ratio: ratio <= goal


def measure(name, kind, engine, reference, goal):
    if not wanted(name):
        return
    k, f = alternate(engine, reference)
    target, test = goal
    row(name, kind, k, f, target, test(k / f if f else 0.0))


def measure_net(name, kind, engine, reference, engine_one, reference_one, goal, units=(1.0, 1.0), rate=False):
    """A job against the command line, printed twice: as measured, and with
    each side's fixed cost (the same job on a one-picture input, measured in
    the same alternating runs) subtracted; the goal is judged on the second.
    Each side answers seconds; the figure is seconds per unit of work, or
    with rate units per second. units: the work of the whole job and of the
    job without its one-picture part (pictures, media seconds, or 1)."""
    if not wanted(name):
        return
    k, f, k1, f1 = alternate(engine, reference, engine_one, reference_one)

    def figure(sec, n):
        if rate:
            return n / sec if sec > 0 else 0.0
        return sec / n

    target, test = goal
    km, fm = figure(k, units[0]), figure(f, units[0])
    rows.append((name, kind, km, fm, km / fm if fm else 0.0, target, None))
    kn, fn = figure(k - k1, units[1]), figure(f - f1, units[1])
    # A job whose own work is below the timing's resolution on either side
    # (the whole job no slower than its one-picture part) has no ratio.
    judged = k > k1 and f > f1
    row(name + ", fixed cost subtracted", kind, kn, fn, target if judged else "below resolution",
        test(kn / fn) if judged else None)


def ffmpeg_wall(path, threads):
    def run():
        cmd = ["ffmpeg", *QUIET] + (["-threads", str(threads)] if threads is not None else [])
        return timed(cmd + ["-i", path, "-map", "0:v", "-f", "null", "-"])[0]
    return run


def kb_play(path, *extra):
    """kova_bench play's document; every picture of the file must have been
    presented (the engine's side does the whole job)."""
    d = doc([KB, "play", path, *extra])
    if path in frames and d["pictures"] != frames[path]:
        sys.exit(f"bench: kova_bench presented {d['pictures']} of the {frames[path]} pictures of {path}")
    return d


def kb_wall(path, *extra):
    return lambda: kb_play(path, "--video-only", *extra)["wall"]


def kb_fps(path, *extra):
    def run():
        d = kb_play(path, "--video-only", *extra)
        return d["pictures"] / d["wall"]
    return run


def raw_fps(path, *extra):
    def run():
        d = doc([RAW, "play", path, "--video-only", *extra])
        return d["pictures"] / d["wall"]
    return run


# 1. Software playback throughput, video only, one decoding thread.
# Against the command line, each job also on a one-picture input: its
# fixed cost (ffmpeg's start-up, the open and probe) is taken off both sides
# in a second row.
name = "software playback, video only (pictures/s)"
measure_net(name, CMD, kb_wall(f720), ffmpeg_wall(f720, 1), kb_wall(one720), ffmpeg_wall(one720, 1), at_least(1.00),
            (frames[f720], frames[f720] - 1), rate=True)
measure(name, INPROC, kb_fps(f720), raw_fps(f720), at_least(0.98))

# 2. Playback of video and audio to the end, CPU per media second.
name = "playback with audio (CPU s per media s)"


def kb_cpu(path, *extra):
    return lambda: timed([KB, "play", path, *extra])[1]


def ffmpeg_cpu(path, *extra):
    return lambda: timed(["ffmpeg", *QUIET, "-threads", "1", "-i", path, *extra, "-f", "null", "-"])[1]


measure_net(name, CMD, kb_cpu(f720), ffmpeg_cpu(f720), kb_cpu(one720), ffmpeg_cpu(one720), at_most(1.00),
            (SECONDS, SECONDS - 0.04))
measure(name, INPROC, lambda: kb_play(f720)["cpu"] / SECONDS,
        lambda: doc([RAW, "play", f720])["cpu"] / SECONDS, at_most(1.02))

# 2b. The same at 1.5x with the sound time-stretched, pitch kept
# ("audio_tempo"), against ffmpeg stretching it with the same filter.
name = "playback with audio at 1.5x, atempo (CPU s per media s)"
measure_net(name, CMD, kb_cpu(f720, "--rate", "1.5"), ffmpeg_cpu(f720, "-af", "atempo=1.5"),
            kb_cpu(one720, "--rate", "1.5"), ffmpeg_cpu(one720, "-af", "atempo=1.5"), at_most(1.00),
            (SECONDS, SECONDS - 0.04))

# 3. Accurate seeks to 20 seeded targets, mean latency, in MP4, MPEG-TS
# (whose seek lands between key frames) and Matroska, against decoding from
# the key frame of each target's picture (the reference knows them all).
for label, ext in (("MP4", "mp4"), ("MPEG-TS", "ts"), ("Matroska", "mkv")):
    name = f"accurate seek, 20 targets, {label} (mean ms)"
    if not wanted(name):
        continue
    fseek = f720
    if ext != "mp4":
        fseek = f720[:-4] + "." + ext
        if not os.path.exists(fseek):
            subprocess.run(["ffmpeg", *QUIET, "-y", "-i", f720, "-c", "copy", fseek + ".part." + ext], check=True)
            os.replace(fseek + ".part." + ext, fseek)
    measure(name, INPROC, lambda fseek=fseek: float(timed([KB, "seek", fseek, "20", "7"])[3]),
            lambda fseek=fseek: float(timed([SEEK_BASE, fseek, "20", "7"])[3]), at_most(1.15))

# 4. Memory while playing the 1080p file: the whole process's peak against
# the command, the growth over the process's start against the API loop.
measure("peak RSS playing 1080p (MiB)", CMD, lambda: timed([KB, "play", f1080])[2] / 1024.0,
        lambda: timed(["ffmpeg", *QUIET, "-threads", "1", "-i", f1080, "-f", "null", "-"])[2] / 1024.0,
        at_most(1.10))
measure("peak RSS growth playing 1080p (MiB)", INPROC, lambda: doc([KB, "play", f1080])["rss_growth_kib"] / 1024.0,
        lambda: doc([RAW, "play", f1080])["rss_growth_kib"] / 1024.0, at_most(1.05))

# 5. Open and probe: one process per open against ffprobe; in-process, the
# mean of repeated opens (kova_open_path, kova_open_io) against
# avformat_open_input + avformat_find_stream_info on the same source.
measure("open and probe (wall ms)", CMD, lambda: timed([KOVA, "info", "--json", f720])[0] * 1000,
        lambda: timed(["ffprobe", "-v", "error", "-show_streams", "-show_format", f720])[0] * 1000, at_most(1.00))
for label, verb in (("path", "probe"), ("host I/O", "probe-io")):
    measure(f"open and probe, {label} (mean ms)", INPROC,
            lambda verb=verb: float(timed([KB, verb, f720, str(PROBES)], STEADY_HEAP)[3]),
            lambda verb=verb: float(timed([RAW, verb, f720, str(PROBES)], STEADY_HEAP)[3]), at_most(1.00))
# A PQ stream without static metadata in its container: the engine decodes
# its first picture for them, and so does the reference.
name = "open and probe, HDR10 with SEI only (mean ms)"
if wanted(name):
    hdr10 = make_hdr10()
    measure(name, INPROC, lambda: float(timed([KB, "probe", hdr10, str(PROBES)], STEADY_HEAP)[3]),
            lambda: float(timed([RAW, "probe", hdr10, str(PROBES), "--first-picture"], STEADY_HEAP)[3]),
            at_most(1.00))

# 6. Idle pump.
name = "idle pump, kova_pump(e, 20) (% of a core)"
if wanted(name):
    idle = statistics.median(float(timed([KB, "idle", f720, "2" if not args.short else "0.5"])[3]) * 100
                             for _ in range(args.runs))
    row(name, "-", idle, 100.0, "<= 2 %", idle <= 2.0)

# 6b. One idle call with a 20 ms budget: it returns after its budget, not
# long after, and sleeps through it.
if wanted("idle kova_pump(e, 20), wall ms") or wanted("idle kova_pump(e, 20), CPU ms"):
    budget_runs = [subprocess.run([KB, "budget", f720], check=True, capture_output=True, text=True).stdout.split()
                   for _ in range(args.runs)]
    budget_wall = statistics.median(float(r[0]) for r in budget_runs)
    budget_cpu = statistics.median(float(r[1]) for r in budget_runs)
    row("idle kova_pump(e, 20), wall ms", "-", budget_wall, 20.0, "19.5..200 ms", 19.5 <= budget_wall < 200.0)
    row("idle kova_pump(e, 20), CPU ms", "-", budget_cpu, 20.0, "< 10 ms", budget_cpu < 10.0)

# 7. Passthrough of an E-AC-3 track into IEC 61937 bursts, CPU time.
name = f"passthrough of {SECONDS} s E-AC-3 (CPU s)"
if wanted(name):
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

    def ffmpeg_spdif(path):
        return lambda: child_cpu(["ffmpeg", *QUIET, "-i", path, "-map", "0:a", "-c", "copy", "-f", "spdif", "-y",
                                  "/dev/null"])

    one_eac3 = first_frame(feac3)
    measure_net(name, CMD, lambda: child_cpu([KB, "passthrough", feac3]), ffmpeg_spdif(feac3),
                lambda: child_cpu([KB, "passthrough", one_eac3]), ffmpeg_spdif(one_eac3), at_most(1.00))

# 8. The one-time subtitle scan of a long file with video, audio and two
# subtitle streams, against copying just the subtitle packets with ffmpeg.
SCAN_SECONDS = 60 if args.short else 3600
name = f"subtitle scan, {SCAN_SECONDS // 60} min, 2 streams (wall s)"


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


if wanted(name):
    fscan = make_scan_file()
    measure(name, CMD, lambda: timed([KB, "scan", fscan])[0],
            lambda: timed(["ffmpeg", *QUIET, "-i", fscan, "-map", "0:s", "-c", "copy", "-f", "null", "-"])[0],
            at_most(1.00))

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


# The reference hands over only the box around the text; the bytes each side
# hands the host per overlay are a row of their own.
name = "text subtitle at 1920x1080 (ms per overlay)"
bytes_name = "text subtitle at 1920x1080 (KB handed to the host per overlay)"
if wanted(name) or wanted(bytes_name):
    script = subtitle_script()
    rounds = "2" if args.short else "20"
    runs = [[], [], [], []]
    for _ in range(args.runs):
        for i, cmd in enumerate(([KB, "render", f1080, script, rounds], [RENDER_BASE, script, "1920", "1080", rounds])):
            ms, size = (float(x) for x in timed(cmd)[3].split())
            runs[i].append(ms)
            runs[2 + i].append(size / 1000.0)
    k, f, kb, fb = (statistics.median(r) for r in runs)
    if wanted(name):
        row(name, INPROC, k, f, "<= 1.20", k / f <= 1.20)
    if wanted(bytes_name):
        row(bytes_name, INPROC, kb, fb, "<= 1.10", kb / fb <= 1.10 if fb else False)

# 9b. A moving sign (\move and \fad over 3 s) at 1920x1080 and 3840x2160,
# the host asking for the overlay every 10 ms of media time: CPU per media
# second and bytes handed over per media second, against libass asked the
# same way, handing over a box-only canvas whenever libass says the picture
# changed.
def sign_script(w, h):
    path = os.path.join(MEDIA, f"sign-{w}x{h}.ass")
    with open(path, "w") as f:
        f.write(f"[Script Info]\nScriptType: v4.00+\nPlayResX: {w}\nPlayResY: {h}\n\n[V4+ Styles]\n"
                "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
                "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                f"Style: Default,DejaVu Sans,{h // 20},&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,"
                "0,1,3,2,5,20,20,40,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                "MarginV, Effect, Text\n"
                f"Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,{{\\move({w // 5},{h // 3},{4 * w // 5},{h // 3})"
                "\\fad(300,300)}A sign that moves across\n")
    return path


for label, (w, h) in (("1920x1080", (1920, 1080)), ("3840x2160", (3840, 2160))):
    cpu_name = f"moving sign at {label}, every 10 ms (CPU s per media s)"
    bytes_name = f"moving sign at {label}, every 10 ms (MB handed to the host per media s)"
    if not (wanted(cpu_name) or wanted(bytes_name)):
        continue
    video = one1080 if h == 1080 else make_uhd_hevc10(0.04)
    script = sign_script(w, h)
    runs = [[], [], [], []]
    for _ in range(args.runs):
        for i, cmd in enumerate(([KB, "sign", video, script, "10", "3"],
                                 [RENDER_BASE, script, str(w), str(h), "--every", "10", "3"])):
            cpu, size = (float(x) for x in timed(cmd)[3].split())
            runs[i].append(cpu)
            runs[2 + i].append(size / 1e6)
    k, f, kb, fb = (statistics.median(r) for r in runs)
    if wanted(cpu_name):
        row(cpu_name, INPROC, k, f, "<= 1.10", k / f <= 1.10 if f else False)
    if wanted(bytes_name):
        row(bytes_name, INPROC, kb, fb, "<= 1.10", kb / fb <= 1.10 if fb else False)

# 10. Threaded software decoding, {"sw_threads":0}, against ffmpeg with its
# default threads, video only; and the same decoder set-up in-process.
uhd = make_uhd_hevc10() if wanted("threaded") else None
one_uhd = make_uhd_hevc10(0.04) if uhd else None
if uhd:
    frames[uhd] = frame_count(uhd)
    frames[one_uhd] = 1
for label, path, one in (("1080p H.264", f1080, one1080), ("2160p HEVC 10-bit", uhd, one_uhd)):
    if not path:
        continue
    name = f"threaded playback {label}, sw_threads 0 (pictures/s)"
    measure_net(name, CMD, kb_wall(path, "--threads", "0"), ffmpeg_wall(path, None), kb_wall(one, "--threads", "0"),
                ffmpeg_wall(one, None), at_least(1.00), (frames[path], frames[path] - 1), rate=True)
    measure(name, INPROC, kb_fps(path, "--threads", "0"), raw_fps(path, "--threads", "0"), at_least(0.98))

# 11. Many engines: N engines on N threads in one process against N
# `ffmpeg -threads 1` processes at once and, in-process, against N API decode
# loops on N threads. Each figure is the scaling: throughput at N over N
# times the throughput of one. What threads of one process share and
# processes do not is the address space and the allocator: glibc gives each
# thread its own heap and trims it as blocks are freed, and the page faults
# that bring the memory back contend on the one address space. The last row
# runs the engines with the heap thresholds fixed (a process-wide choice
# that is the host's to make, not the library's).
name = "many engines, scaling at N"
if wanted("many"):
    def kb_many(n, env=None):
        return lambda: doc_env([KB, "many", f720, str(n)], env)


    def raw_many(n):
        return lambda: doc_env([RAW, "many", f720, str(n)], None)


    def processes(n):
        def run():
            cmd = ["ffmpeg", *QUIET, "-threads", "1", "-i", f720, "-map", "0:v", "-f", "null", "-"]
            t0 = time.monotonic()
            procs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(n)]
            if any(p.wait() != 0 for p in procs):
                sys.exit("bench: ffmpeg failed")
            return {"pictures": n * frames[f720], "wall": time.monotonic() - t0}
        return run

    kinds = ("kova", "processes", "raw", "kova_steady")
    sides = []
    for n in SCALING:
        sides += [kb_many(n), processes(n), raw_many(n), kb_many(n, STEADY_HEAP)]
    per_run = [[] for _ in sides]
    for _ in range(args.runs):
        for i, side in enumerate(sides):
            d = side()
            per_run[i].append(d["pictures"] / d["wall"])
    med = [statistics.median(r) for r in per_run]
    one = {k: med[i] for i, k in enumerate(kinds)}
    for j, n in enumerate(SCALING):
        if n == 1:
            continue
        sc = {k: med[len(kinds) * j + i] / (n * one[k]) for i, k in enumerate(kinds)}
        label = f"{name} = {n} (throughput / N x one)"
        row(label, CMD, sc["kova"], sc["processes"], ">= 1.00", sc["kova"] / sc["processes"] >= 1.0)
        row(label, INPROC, sc["kova"], sc["raw"], ">= 0.98", sc["kova"] / sc["raw"] >= 0.98)
        row(label + ", steady heap", CMD, sc["kova_steady"], sc["processes"], ">= 1.00",
            sc["kova_steady"] / sc["processes"] >= 1.0)

# 12. The media tools against FFmpeg's command line doing the same job:
# frame checksums of the 720p file (throughput, so the ratio is FFmpeg's
# time over kova's), combining its video and audio taken apart (copied), and
# one grab in the middle of the 1080p file as PNG.
def split(path):
    """The file's video alone and its audio alone, copied."""
    video, audio = path[:-4] + "-video.mp4", path[:-4] + "-audio.m4a"
    for out, keep in ((video, "-an"), (audio, "-vn")):
        if not os.path.exists(out):
            subprocess.run(["ffmpeg", *QUIET, "-y", "-i", path, keep, "-c", "copy", out], check=True)
    return video, audio


def png_pix_fmt(path):
    """FFmpeg's name for the pixel layout of a PNG file (its colour type)."""
    with open(path, "rb") as f:
        header = f.read(26)
    return {2: "rgb24", 6: "rgba"}.get(header[25] if len(header) > 25 else -1, "rgba")


with tempfile.TemporaryDirectory() as tmp:
    def kova_md5(path):
        return lambda: timed([KOVA, "framemd5", path])[0]

    def ffmpeg_md5(path):
        return lambda: timed(["ffmpeg", *QUIET, "-threads", "1", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"])[0]

    measure_net("framemd5 of 720p (pictures/s)", CMD, kova_md5(f720), ffmpeg_md5(f720), kova_md5(one720),
                ffmpeg_md5(one720), at_least(1.05), (frames[f720], frames[f720] - 1), rate=True)
    name = "combine 720p video + audio (wall s)"
    if wanted(name):
        video, audio = split(f720)
        video1, audio1 = split(one720)
        out_k, out_f = os.path.join(tmp, "k.mp4"), os.path.join(tmp, "f.mp4")

        def kova_combine(v, a):
            return lambda: timed([KOVA, "combine", v, a, out_k])[0]

        def ffmpeg_combine(v, a):
            return lambda: timed(["ffmpeg", *QUIET, "-y", "-i", v, "-i", a, "-map", "0:v", "-map", "1:a", "-c", "copy",
                                  out_f])[0]

        measure_net(name, CMD, kova_combine(video, audio), ffmpeg_combine(video, audio), kova_combine(video1, audio1),
                    ffmpeg_combine(video1, audio1), at_most(1.00))
    at = f"{SECONDS / 2 + 0.52:.2f}"
    name = f"grab at {at} s of 1080p to PNG (wall s)"
    if wanted(name):
        # Both sides write the same PNG layout: the one the engine writes.
        png_k, png_f = os.path.join(tmp, "k.png"), os.path.join(tmp, "f.png")
        subprocess.run([KOVA, "grab", f1080, "--at", at, "-o", png_k], check=True, capture_output=True)
        pix_fmt = png_pix_fmt(png_k)

        def kova_grab(path, t):
            return lambda: timed([KOVA, "grab", path, "--at", t, "-o", png_k])[0]

        def ffmpeg_grab(path, t):
            return lambda: timed(["ffmpeg", *QUIET, "-y", "-ss", t, "-i", path, "-frames:v", "1", "-pix_fmt", pix_fmt,
                                  png_f])[0]

        measure_net(name, CMD, kova_grab(f1080, at), ffmpeg_grab(f1080, at), kova_grab(one1080, "0"),
                    ffmpeg_grab(one1080, "0"), at_most(1.00))

# 13. `kova play --realtime` on the 720p file, stopped (SIGINT) after a
# while: CPU per media second when it sleeps until the engine says work is
# due, against pumping every 10 ms (--poll 10); and how late pictures came:
# the latest a pump that presented one began after the moment the engine
# had named before it (the sleeping side must be no later than the poll).
REALTIME_SECONDS = 2 if args.short else 20
name = f"kova play --realtime, {REALTIME_SECONDS} s of 720p, sleep until due vs 10 ms poll (CPU s per media s)"
late_name = "kova play --realtime, sleep until due vs 10 ms poll (latest picture, ms after due)"
if wanted(name) or wanted(late_name):
    def realtime(*extra):
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(["timeout", "-s", "INT", str(REALTIME_SECONDS), KOVA, "play", "--realtime", "--json",
                              *extra, f720], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        d = json.loads(out)
        media = d["status"]["clock_ticks"] / 1e7
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        return cpu / media, d["realtime"]["late_max_ms"], d["status"]["dropped"]

    runs = [[], []]
    for _ in range(min(args.runs, 3)):
        for i, extra in enumerate(((), ("--poll", "10"))):
            runs[i].append(realtime(*extra))
    due_cpu, poll_cpu = (statistics.median(r[0] for r in side) for side in runs)
    due_late, poll_late = (max(r[1] for r in side) for side in runs)
    due_dropped, poll_dropped = (max(r[2] for r in side) for side in runs)
    row(name, "-", due_cpu, poll_cpu, "< 1.00", due_cpu < poll_cpu)
    row(late_name, "-", due_late, poll_late, "<= 1.00, drops <= the poll's",
        due_late <= poll_late and due_dropped <= poll_dropped)

# The encoding of the adaptive sources: HLS_SECONDS of 480x360 test
# pictures scaled to three variants (160x120, 320x240, 480x360 at
# 150k/400k/900k, a key frame each second) and a tone mapped audio_maps
# times.
def ladder(audio_maps):
    return ["-f", "lavfi", "-i", "testsrc2=size=480x360:rate=25", "-f", "lavfi",
            "-i", "sine=frequency=440:sample_rate=48000", "-t", str(HLS_SECONDS), "-filter_complex",
            "[0:v]split=3[a][b][c];[a]scale=160:120[lo];[b]scale=320:240[mid];[c]scale=480:360[hi]",
            "-map", "[lo]", "-map", "[mid]", "-map", "[hi]", *(["-map", "1:a"] * audio_maps),
            "-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=25:min-keyint=25:scenecut=0",
            "-pix_fmt", "yuv420p", "-b:v:0", "150k", "-b:v:1", "400k", "-b:v:2", "900k", "-c:a", "aac", "-b:a", "64k"]


# An HTTP server of the tests on 127.0.0.1 serving root, logging its
# requests to log: the process and its base URL.
def local_server(root, log):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts", "http_server.py")
    server = subprocess.Popen([sys.executable, script, root, "--log", log], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    return server, f"http://127.0.0.1:{int(server.stdout.readline())}"


# The time to the first picture of url against ffmpeg's, as a row.
def first_picture_row(name, url):
    k, f = alternate(lambda: timed([KB, "first", url])[0],
                     lambda: timed(["ffmpeg", *QUIET, "-i", url, "-frames:v", "1", "-f", "null", "-"])[0])
    target, test = at_most(1.00)
    row(name, CMD, k, f, target, test(k / f if f else 0.0))


# `kova_bench abr url` in real time while the server's limit is 40 kB/s for
# the middle third: its report, and each second's variant by the height of
# its pictures (-1 for a second without one).
def play_under_changing_limit(server, url, log):
    open(log, "w").close()
    player = subprocess.Popen([KB, "abr", url], stdout=subprocess.PIPE, text=True)
    for rate, wait in ((40000, HLS_SECONDS / 3), (0, HLS_SECONDS / 3)):
        time.sleep(wait)
        server.stdin.write(f"rate {rate}\n")
        server.stdin.flush()
    d = json.loads(player.communicate()[0])
    names = {120: 0, 240: 1, 360: 2}
    return d, [names.get(h, -1) for h in d["heights"]]


# Seconds beside which the variant changes: a switch's own segments.
def at_switch(variant, i):
    return any(0 < j < len(variant) and variant[j] != variant[j - 1] for j in (i, i + 1))


# 14. HLS from the tests' HTTP server on 127.0.0.1: a master playlist of
# three variants (160x120, 320x240, 480x360; 1 s segments). The time to the
# first picture of `kova_bench first` (open, choice of the variant, pumps)
# against `ffmpeg -i URL -frames:v 1 -f null -`, both whole processes; and
# real-time playback of the video under a bandwidth limit that drops to 40
# kB/s for the middle third: the bytes fetched against the bytes of the
# segments whose pictures played (each second's variant told by its
# pictures' height), with no segment fetched twice.
HLS_SECONDS = 10 if args.short else 60
first_name = "HLS over a local server, time to the first picture (s)"
abr_name = f"HLS over a local server, {HLS_SECONDS} s under a changing limit: bytes fetched vs bytes played (MB)"
if wanted(first_name) or wanted(abr_name):
    hls = os.path.join(MEDIA, f"hls-{HLS_SECONDS}s")
    if not os.path.exists(os.path.join(hls, "master.m3u8")):
        os.makedirs(hls, exist_ok=True)
        subprocess.run(["ffmpeg", *QUIET, "-y", *ladder(3), "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                        "-var_stream_map", "v:0,a:0 v:1,a:1 v:2,a:2", "-master_pl_name", "master.m3u8",
                        "-hls_segment_filename", os.path.join(hls, "v%v_%d.ts"), os.path.join(hls, "v%v.m3u8")],
                       check=True)
    log = os.path.join(MEDIA, "hls-requests.log")
    server, base = local_server(hls, log)
    try:
        url = base + "/master.m3u8"
        if wanted(first_name):
            first_picture_row(first_name, url)
        if wanted(abr_name):
            d, variant = play_under_changing_limit(server, url, log)
            requests = [line.split()[0] for line in open(log) if ".ts" in line.split()[0]]
            twice = len(requests) - len(set(requests))
            fetched = {}
            for q in set(requests):
                v, i = (int(x) for x in os.path.basename(q)[1:-3].split("_"))
                fetched.setdefault(i, []).append(v)
            seg = lambda v, i: os.path.getsize(os.path.join(hls, f"v{v}_{i}.ts"))
            # What the played variants need: each second's segment of the
            # variant whose pictures were presented; for a second whose
            # pictures all came late (dropped while a fetch starved), the
            # least of those fetched for it.
            need = sum(seg(v, i) for i, v in enumerate(variant) if v >= 0)
            late = [i for i, v in enumerate(variant) if v < 0 and i in fetched]
            need += sum(min(seg(v, i) for v in fetched[i]) for i in late)
            # A segment fetched and not played is the opening's (every
            # variant's first) or one of a switch's two (the segments beside
            # the second where the variant changes); seconds without a
            # presented picture are not judged.
            stray = [f"v{v}_{i}" for i, vs in sorted(fetched.items()) for v in vs
                     if 0 < i < len(variant) and variant[i] >= 0 and v != variant[i] and not at_switch(variant, i)]
            named = (abr_name + f", {d['switches']} switches, {len(late)} s of pictures late" +
                     (f" (not played: {' '.join(stray)})" if stray else ""))
            row(named, "-", d["fetched"] / 1e6, need / 1e6, "no segment twice, none unplayed but the first or a "
                "switch's", twice == 0 and not stray)
    finally:
        server.stdin.close()
        server.wait()

# 15. The same for DASH: a manifest of the three video representations and
# one audio (1 s segments) from FFmpeg's dash muxer, played in real time
# under the same changing limit. FFmpeg 5.1's DASH reader fetches past the
# engine's guard, so the bytes fetched are the server's: the files of every
# request, against the segments (and initialization segments) of the
# representation whose pictures played each second, plus the audio.
dash_name = f"DASH over a local server, {HLS_SECONDS} s under a changing limit: bytes fetched vs bytes played (MB)"
dash_first = "DASH over a local server, time to the first picture (s)"
if wanted(dash_name) or wanted(dash_first):
    dash = os.path.join(MEDIA, f"dash-{HLS_SECONDS}s")
    if not os.path.exists(os.path.join(dash, "abr.mpd")):
        os.makedirs(dash, exist_ok=True)
        subprocess.run(["ffmpeg", *QUIET, "-y", *ladder(1), "-f", "dash", "-seg_duration", "1", "-adaptation_sets",
                        "id=0,streams=v id=1,streams=a", os.path.join(dash, "abr.mpd")], check=True)
    log = os.path.join(MEDIA, "dash-requests.log")
    server, base = local_server(dash, log)
    try:
        url = base + "/abr.mpd"
        if wanted(dash_first):
            first_picture_row(dash_first, url)
        if wanted(dash_name):
            d, variant = play_under_changing_limit(server, url, log)
            requests = [os.path.basename(line.split()[0]) for line in open(log) if ".m4s" in line.split()[0]]
            twice = len(requests) - len(set(requests))
            size = lambda name: os.path.getsize(os.path.join(dash, name))
            fetched_bytes = sum(size(q) for q in requests) + size("abr.mpd")
            video = {}
            for q in set(requests):
                if q.startswith("chunk-stream") and not q.startswith("chunk-stream3"):
                    r, i = int(q[12]), int(q[14:19]) - 1
                    video.setdefault(i, []).append(r)
            chunk = lambda r, i: size(f"chunk-stream{r}-{i + 1:05d}.m4s")
            need = sum(chunk(v, i) for i, v in enumerate(variant) if v >= 0)
            late = [i for i, v in enumerate(variant) if v < 0 and i in video]
            need += sum(min(chunk(r, i) for r in video[i]) for i in late)
            need += sum(size(q) for q in set(requests) if q.startswith("chunk-stream3") or q == "init-stream3.m4s")
            need += sum(size(f"init-stream{r}.m4s") for r in set(v for v in variant if v >= 0)) + size("abr.mpd")
            # Beside the opening (every representation's first segment) and a
            # switch's two, nothing that did not play.
            stray = [f"{r}-{i + 1}" for i, rs in sorted(video.items()) for r in rs
                     if 0 < i < len(variant) and variant[i] >= 0 and r != variant[i] and not at_switch(variant, i)]
            named = (dash_name + f", {d['switches']} switches, {len(late)} s of pictures late" +
                     (f" (not played: {' '.join(stray)})" if stray else ""))
            row(named, "-", fetched_bytes / 1e6, need / 1e6, "no segment twice, none unplayed but the first or a "
                "switch's", twice == 0 and not stray)
    finally:
        server.stdin.close()
        server.wait()

print(f"kova benchmarks: {os.cpu_count()} cores, {SECONDS} s media ({UHD_SECONDS} s at 2160p), "
      f"median of {args.runs} alternating runs")
print()
print("| figure | reference | kova | reference value | ratio | target | met |")
print("|---|---|---|---|---|---|---|")
for name, kind, k, f, ratio, target, ok in rows:
    met = "-" if ok is None else "yes" if ok else "NO"
    print(f"| {name} | {kind} | {k:.3f} | {f:.3f} | {ratio:.3f} | {target} | {met} |")
