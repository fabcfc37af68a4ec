#!/usr/bin/env python3
"""Runs the SDL player in a virtual X display and checks what it shows and plays.

test_player.py --player PATH --media DIR --work DIR [--lib LIBKOVA] [--keep-shot PNG]

Starts its own Xvfb, generates a 20 s and a 3 s file with ffmpeg into the
work directory (kept there as a cache) and uses the test media of DIR, then:
  1. starts the player paused at 2 s; a screenshot of its window (xwd) must
     match FFmpeg's own decoding of the picture at 2 s and, with --lib,
     kova_grab_frame's picture; the window must
     carry the file name as its title;
  2. presses the right arrow (xdotool): the player seeks 10 s on, and the
     next screenshot must match FFmpeg's picture at 12 s and differ from the
     first; i draws the status line over the bottom rows only; space plays
     and space pauses again on a later picture, which the window shows; q
     ends the player with status 0;
  3. the same picture check on a 10-bit HEVC file, which SDL has no texture
     for;
  4. a (another audio stream), ] and [ (rate), f (full screen) keep the
     player going;
  5. with --lib: s selects the first subtitle stream of full.mkv and the
     window must show the picture with the engine's overlay (caught by a
     backend table of this script) composited at its position, and a PGS
     picture of its 1920x1080 plane shows in that plane's place scaled onto
     the picture;
  6. plays files to their end with SDL's disk audio driver: the player exits
     0 on its own, and the PCM the driver wrote (without the silence the
     driver adds while nothing is queued) equals FFmpeg's decoding of the
     audio sample for sample, so its duration is the media's. One of them is
     AC-3 with passthrough asked for in the configuration: the player
     declines bitstream output and the engine decodes to PCM;
  7. plays files that once left it waiting for ever (audio that ends long
     before the video, audio far behind the video in the file, video an
     hour after the audio, subtitles alone) to their end;
  8. start-up: --pause alone shows the first picture; --start refuses what
     is not a time; without a display the player fails with a message; an
     audio device that cannot open is reported once and the file plays to
     its end without sound; a 1280x720 picture opens in a window fitted to
     the 640x480 screen, and its untagged red shows as FFmpeg decodes it
     (BT.601, as the grab); --sub-file shows an external cue; Page Down and
     Page Up seek to the chapters; the status line says in mixed case where
     playback is (h:mm:ss) and which audio and subtitle stream plays;
  9. sound at 0.75x, 1.5x and 2x ([ and ]): a file with a beep and a flash
     picture every second plays with the engine's time-stretched PCM, and
     each beep leaves the device within 40 ms of its flash reaching the
     screen (the player's test trace: the PCM queued, and how much of it the
     device had played when each picture was put on screen).
"""
import argparse
import array
import ctypes
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

W, H = 320, 240
ENGINE = None  # set in main


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kw).stdout


def make_extra_media(work):
    """A 1280x720 red picture without colour tags, and 6 s of a flash picture
    with a 50 ms 1 kHz beep at every whole second."""
    red = os.path.join(work, "red720.mp4")
    if not os.path.exists(red):
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:size=1280x720:rate=25", "-t", "1",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", red])
    beep = os.path.join(work, "beepflash.mp4")
    if not os.path.exists(beep):
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             f"color=black:size={W}x{H}:rate=25,geq=lum='if(eq(mod(N\\,25)\\,0)\\,235\\,16)':cb=128:cr=128",
             "-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=6",
             "-t", "6", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
             "-ac", "2", beep])
    return red, beep


def make_media(work):
    common = ["-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-ac", "2", "-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact"]
    for name, secs in (("long.mp4", 20), ("short.mp4", 3)):
        path = os.path.join(work, name)
        if os.path.exists(path):
            continue
        run(["ffmpeg", "-v", "error", "-y"] + common[:8] + ["-t", str(secs)] + common[8:] + [path])


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        fail("Xvfb did not start")
    return xvfb, ":" + number


class Player:
    """The player process with its standard output read line by line."""

    running = []

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        Player.running.append(self.proc)
        self.lines = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err.append), daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def expect(self, prefix, timeout=20):
        """The next line starting with prefix (other lines are skipped)."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                self.proc.kill()
                fail(f"no '{prefix}' line from the player; stderr: {' | '.join(self.err)}")
            if line.startswith(prefix):
                return line

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the player did not exit")


def ffmpeg_rgb(path, t):
    return run(["ffmpeg", "-v", "error", "-ss", f"{t}", "-i", path, "-frames:v", "1", "-pix_fmt", "rgb24", "-f",
                "rawvideo", "-"])


class Engine:
    """The library itself through ctypes (lib is None when not given): for
    kova_grab_frame, the engine's own picture at a time, a second reference
    beside FFmpeg's, and for the subtitle overlays the engine renders."""

    def __init__(self, lib_path):
        self.lib = None
        if not lib_path:
            return
        lib = ctypes.CDLL(lib_path)
        lib.kova_open_path.restype = ctypes.c_void_p
        lib.kova_open_path.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.kova_close.argtypes = [ctypes.c_void_p]
        lib.kova_grab_frame.restype = ctypes.c_int
        lib.kova_grab_frame.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32, ctypes.c_int32,
                                        ctypes.c_void_p, ctypes.c_int32]
        self.lib = lib

    def grab_rgb(self, path, t):
        if not self.lib:
            return None
        e = self.lib.kova_open_path(path.encode(), None)
        if not e:
            fail(f"the library cannot open {path}")
        try:
            size = W * H * 4
            buf = ctypes.create_string_buffer(size)
            n = self.lib.kova_grab_frame(e, int(round(t * 10000000)), W, H, buf, size)
            if n != size:
                fail(f"kova_grab_frame of {path} at {t} s answered {n}")
            rgba = buf.raw
        finally:
            self.lib.kova_close(e)
        rgb = bytearray(W * H * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = rgba[0::4], rgba[1::4], rgba[2::4]
        return bytes(rgb)


SLOTS = ["hw_probe", "hw_open", "hw_submit", "hw_receive", "hw_flush", "hw_close", "hw_frame_free",
         "video_present", "video_set_hdr", "audio_configure", "audio_write", "audio_clock", "audio_flush",
         "subtitle_overlay", "subtitle_clear", "reserved_a0", "reserved_a1", "reserved_a2", "audio_configure_ex",
         "audio_discontinuity"] + [f"reserved_b{i}" for i in range(8)]


class Backend(ctypes.Structure):
    _fields_ = [("abi", ctypes.c_int32), ("name", ctypes.c_char_p), ("ctx", ctypes.c_void_p)] + \
        [(n, ctypes.c_void_p) for n in SLOTS]


OVERLAY = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32,
                           ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int64,
                           ctypes.c_int64)


def engine_overlay(path, sub_index, t):
    """The overlay the engine renders for subtitle stream sub_index at t, caught
    by a backend table of this script: (rgba, width, height, x, y), or None when
    no overlay came."""
    lib = ENGINE.lib
    lib.kova_install_backend.argtypes = [ctypes.c_void_p, ctypes.POINTER(Backend)]
    lib.kova_select.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 4
    lib.kova_render_subtitle.argtypes = [ctypes.c_void_p, ctypes.c_int64]
    caught = []

    def on_overlay(_ctx, rgba, w, h, stride, x, y, _start, _duration):
        rows = ctypes.string_at(rgba, stride * h)
        caught.append((b"".join(rows[r * stride:r * stride + w * 4] for r in range(h)), w, h, x, y))
        return 0

    callback = OVERLAY(on_overlay)
    table = Backend(abi=2, name=b"test")
    table.subtitle_overlay = ctypes.cast(callback, ctypes.c_void_p)
    e = lib.kova_open_path(path.encode(), None)
    try:
        lib.kova_install_backend(e, ctypes.byref(table))
        lib.kova_select(e, -1, -1, sub_index, -1)
        lib.kova_render_subtitle(e, int(round(t * 10000000)))
    finally:
        lib.kova_close(e)
    return caught[-1] if caught else None


def composite(rgb, overlay):
    """rgb with the straight-alpha overlay drawn over it (overlay inside the
    picture, as a text overlay of the picture's size is)."""
    rgba, w, h, x0, y0 = overlay
    out = bytearray(rgb)
    for y in range(h):
        for x in range(w):
            a = rgba[(y * w + x) * 4 + 3]
            if a == 0 or not (0 <= x0 + x < W and 0 <= y0 + y < H):
                continue
            o = ((y0 + y) * W + x0 + x) * 3
            for c in range(3):
                out[o + c] = (rgba[(y * w + x) * 4 + c] * a + out[o + c] * (255 - a) + 127) // 255
    return bytes(out)


def stream_key_checks(player_path, media, env):
    """a switches to the second audio stream (AC-3 5.1 after AAC stereo: the
    device is opened again) and lands on the same picture; ] and [ change the
    rate and back; f twice; the player then quits cleanly."""
    path = os.path.join(media, "full.mkv")
    p, wid, shot, _ = show_paused(player_path, path, 2, env)
    run(["xdotool", "windowfocus", "--sync", wid, "key", "a"], env=env)
    p.expect("audio 2")
    if float(p.expect("paused at").split()[-1]) != 2.0:
        fail("switching the audio stream moved the picture")
    run(["xdotool", "key", "bracketright"], env=env)
    p.expect("rate 1.25")
    run(["xdotool", "key", "bracketleft"], env=env)
    p.expect("rate 1.00")
    run(["xdotool", "key", "f", "f", "space", "space"], env=env)
    p.expect("playing from")
    p.expect("paused at")
    quit_player(p, env)
    print("audio switch, rate keys and full screen: ok")


def overlay_box(overlay, margin=4, clip=(W, H)):
    """The area where the overlay has visible pixels, widened by margin:
    (left, top, right, bottom), clipped to clip (the picture)."""
    rgba, w, h, x0, y0 = overlay
    xs = [x for y in range(h) for x in range(w) if rgba[(y * w + x) * 4 + 3]]
    ys = [y for y in range(h) for x in range(w) if rgba[(y * w + x) * 4 + 3]]
    if not xs:
        fail("the engine's overlay has no visible pixel")
    return (max(0, x0 + min(xs) - margin), max(0, y0 + min(ys) - margin),
            min(clip[0], x0 + max(xs) + 1 + margin), min(clip[1], y0 + max(ys) + 1 + margin))


def box_diff(a, b, box):
    left, top, right, bottom = box
    rows = [(y * W + left) * 3 for y in range(top, bottom)]
    return mean_abs_diff(b"".join(a[r:r + (right - left) * 3] for r in rows),
                         b"".join(b[r:r + (right - left) * 3] for r in rows))


def paused_without_subtitles(player_path, path, t, env):
    """show_paused, then s until the subtitles are off (the engine turns a
    forced or default track on by itself); returns the player, its window
    and a screenshot without subtitles."""
    p, wid, _, _ = show_paused(player_path, path, t, env)
    for _ in range(8):
        run(["xdotool", "windowfocus", "--sync", wid, "key", "s"], env=env)
        if p.expect("subtitle ").startswith("subtitle off"):
            p.expect("paused at")
            return p, wid, screenshot(env, wid, env["KOVA_TEST_WORK"], "shot_plain")
    fail(f"{path}: s never turned the subtitles off")


def subtitle_checks(player_path, media, env, shot_copy):
    """s shows the first subtitle stream: the window then holds FFmpeg's
    picture with the engine's own overlay drawn at its position."""
    path = os.path.join(media, "full.mkv")
    lib = ENGINE.lib if ENGINE else None
    if not lib:
        print("subtitles: no library given to catch the engine's overlay with, overlay check left out")
        return
    if not hasattr(lib, "kova_render_subtitle"):
        print("subtitles: this library renders none, overlay check left out")
        return
    expected = engine_overlay(path, 3, 2.0)
    if expected is None:
        fail("the engine rendered no overlay for the first cue of full.mkv")
    p, wid, plain = paused_without_subtitles(player_path, path, 2, env)
    run(["xdotool", "windowfocus", "--sync", wid, "key", "s"], env=env)
    p.expect("subtitle 3")
    p.expect("paused at")
    shot = screenshot(env, wid, env["KOVA_TEST_WORK"], "shot_full.mkv_2_sub")
    want = composite(ffmpeg_rgb(path, 2), expected)
    # Judged where the overlay shows (and a little around it), so that a
    # small shift cannot hide in the mean over the whole picture.
    box = overlay_box(expected)
    d = box_diff(shot, want, box)
    changed = box_diff(shot, plain, box)
    print(f"subtitle overlay {expected[1]}x{expected[2]} at {expected[3]},{expected[4]}, visible in {box}: mean "
          f"difference {d:.2f} from the composite there, {changed:.2f} from the picture without it")
    if changed < 2.0:
        fail("s showed no subtitle")
    if d > 3.0:
        fail(f"the window does not show the overlay where the engine put it (mean difference {d:.2f})")
    if shot_copy:
        shutil.copyfile(os.path.join(env["KOVA_TEST_WORK"], "shot_full.mkv_2_sub.png"), shot_copy)
    quit_player(p, env)

    # A PGS picture sits on its 1920x1080 plane: the engine scales it onto
    # the 320x240 picture, and the player shows it in that box and nowhere
    # else.
    path = os.path.join(media, "bitmap.mkv")
    expected = engine_overlay(path, 1, 2.0)
    if expected is None:
        fail("the engine rendered no overlay for the first PGS cue of bitmap.mkv")
    p, wid, plain = paused_without_subtitles(player_path, path, 2, env)
    run(["xdotool", "windowfocus", "--sync", wid, "key", "s"], env=env)
    p.expect("subtitle 1 plane 1920x1080")
    p.expect("paused at")
    shot = screenshot(env, wid, env["KOVA_TEST_WORK"], "shot_bitmap.mkv_sub")
    left, top, right, bottom = overlay_box(expected, margin=0)
    sx, sy = 1, 1
    box = (int(left * sx) - 1, int(top * sy) - 1, int(right * sx + 0.999) + 1, int(bottom * sy + 0.999) + 1)
    inside = box_diff(shot, plain, box)
    outside = mean_abs_diff(shot, plain) * (W * H) / (W * H - (box[2] - box[0]) * (box[3] - box[1])) - \
        inside * (box[2] - box[0]) * (box[3] - box[1]) / (W * H - (box[2] - box[0]) * (box[3] - box[1]))
    print(f"PGS overlay {expected[1]}x{expected[2]} at {expected[3]},{expected[4]} of the picture, shown in {box}: "
          f"changed by {inside:.2f} there, {outside:.3f} elsewhere")
    if inside < 5.0 or outside > 0.01:
        fail("the PGS subtitle is not where the engine put it on the picture")
    quit_player(p, env)


def screenshot(env, wid, work, name):
    """The window's contents as RGB bytes; also kept as NAME.png."""
    xwd = os.path.join(work, name + ".xwd")
    run(["xwd", "-silent", "-id", wid, "-out", xwd], env=env)
    run(["ffmpeg", "-v", "error", "-y", "-i", xwd, os.path.join(work, name + ".png")])
    return run(["ffmpeg", "-v", "error", "-i", xwd, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"])


def mean_abs_diff(a, b):
    if len(a) != len(b):
        fail(f"screenshot has {len(a)} bytes, the picture {len(b)} (window not {W}x{H}?)")
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def show_paused(player_path, path, t, env):
    """Starts the player paused at t; returns it with its window and a
    screenshot checked against FFmpeg's picture at t."""
    p = Player([player_path] + (["--start", str(t)] if t is not None else []) + ["--pause", path], env)
    if t is None:
        t = 0
    p.expect("open ")
    line = p.expect("paused at")
    if abs(float(line.split()[-1]) - t) > 1e-6:
        fail(f"{path}: paused on the wrong picture: {line}")
    # The window is found by its title, the file name.
    title = os.path.basename(path)
    wids = run(["xdotool", "search", "--name", "^" + re.escape(title) + "$"], env=env).decode().split()
    if len(wids) != 1:
        fail(f"expected one window titled {title}, found {wids}")
    shot = screenshot(env, wids[0], env["KOVA_TEST_WORK"], f"shot_{title}_{t}")
    d = mean_abs_diff(shot, ffmpeg_rgb(path, t))
    print(f"{title} at {t} s: mean difference {d:.2f} of 255 from FFmpeg's picture")
    if d > 3.0:
        fail(f"the window does not show FFmpeg's picture of {title} at {t} s (mean difference {d:.2f})")
    grab = ENGINE.grab_rgb(path, t)
    if grab is not None:
        g = mean_abs_diff(shot, grab)
        print(f"{title} at {t} s: mean difference {g:.2f} of 255 from kova_grab_frame")
        if g > 3.0:
            fail(f"the window does not show kova_grab_frame's picture of {title} at {t} s (mean difference {g:.2f})")
    return p, wids[0], shot, d


def quit_player(p, env):
    run(["xdotool", "key", "q"], env=env)
    rc = p.wait(10)
    if rc != 0:
        fail(f"q ended the player with status {rc}")


def picture_checks(player_path, work, media, env):
    long_mp4 = os.path.join(work, "long.mp4")
    p, wid, shot1, d1 = show_paused(player_path, long_mp4, 2, env)

    run(["xdotool", "windowfocus", "--sync", wid, "key", "Right"], env=env)
    line = p.expect("seek")
    if not line.startswith("seek 12.000"):
        fail(f"right arrow did not seek to 12 s: {line}")
    line = p.expect("paused at")
    if abs(float(line.split()[-1]) - 12.0) > 1e-6:
        fail(f"after the seek the player shows {line}")
    shot2 = screenshot(env, wid, work, "shot_long.mp4_12")
    d2 = mean_abs_diff(shot2, ffmpeg_rgb(long_mp4, 12))
    moved = mean_abs_diff(shot2, shot1)
    print(f"long.mp4 at 12 s after the key: mean difference {d2:.2f}, {moved:.2f} from the picture at 2 s")
    if d2 > 3.0:
        fail(f"the window does not show FFmpeg's picture at 12 s (mean difference {d2:.2f})")
    grab = ENGINE.grab_rgb(long_mp4, 12)
    if grab is not None and mean_abs_diff(shot2, grab) > 3.0:
        fail("the window does not show kova_grab_frame's picture at 12 s")
    if moved < 4 * max(d1, d2, 0.5):
        fail("the picture did not move with the seek")

    # i draws the status line over the bottom rows and leaves the rest.
    run(["xdotool", "key", "i"], env=env)
    info = p.expect("info on")
    # Mixed case, h:mm:ss, the streams that play (long.mp4: 0 video, 1 AAC).
    want = r"info on 0:00:12 / 0:00:20  Paused  x1\.00  Audio 1 \(aac( \w+)?\)  Subtitle off  Shown \d+"
    print("status line: " + info[len("info on "):])
    if not re.match(want, info) or "Muted" in info:
        fail(f"the status line says '{info}', not /{want}/")
    shot3 = screenshot(env, wid, work, "shot_long.mp4_12_info")
    rows = 9 * W * 3
    bottom = mean_abs_diff(shot3[-rows:], shot2[-rows:])
    rest = mean_abs_diff(shot3[:-rows], shot2[:-rows])
    print(f"status line: bottom rows changed by {bottom:.2f}, the rest by {rest:.2f}")
    if bottom < 10 or rest > 0.01:
        fail("i did not draw a status line at the bottom of the window")
    run(["xdotool", "key", "i"], env=env)
    p.expect("info off")

    # space plays on from the picture and pauses again on a later one, which
    # the window shows.
    # (A machine too busy to play within the pause gets more rounds.)
    at = 12.0
    for _ in range(10):
        run(["xdotool", "key", "space"], env=env)
        p.expect(f"playing from {at:.3f}")
        time.sleep(0.4)
        run(["xdotool", "key", "space"], env=env)
        at = float(p.expect("paused at").split()[-1])
        if at > 12.0:
            break
    else:
        fail("playing did not move the picture on")
    shot4 = screenshot(env, wid, work, "shot_long.mp4_played")
    d4 = mean_abs_diff(shot4, ffmpeg_rgb(long_mp4, at))
    print(f"played and paused again at {at} s: mean difference {d4:.2f} from FFmpeg's picture")
    if d4 > 3.0:
        fail(f"after playing, the window does not show the picture at {at} s (mean difference {d4:.2f})")
    quit_player(p, env)

    # 10-bit 4:2:0, converted to 8 bits by the player.
    p, _, _, _ = show_paused(player_path, os.path.join(media, "hevc10.mkv"), 1, env)
    quit_player(p, env)


def strip_silence(samples, channels):
    """Drops runs of at least 64 all-zero sample frames: the disk driver
    writes silence whenever the device has nothing queued."""
    out = array.array("f")
    n = len(samples) // channels
    run_start = None
    for i in range(n + 1):
        silent = i < n and not any(samples[i * channels:(i + 1) * channels])
        if silent:
            if run_start is None:
                run_start = i
            continue
        if run_start is not None and i - run_start < 64:
            out.extend(samples[run_start * channels:i * channels])
        run_start = None
        if i < n:
            out.extend(samples[i * channels:(i + 1) * channels])
    return out


def audio_check(player_path, path, config, video_frames, work, env):
    raw = os.path.join(work, "disk_audio.raw")
    if os.path.exists(raw):
        os.remove(raw)
    env = dict(env, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw)
    args = [player_path] + (["--config", config] if config else []) + [path]
    p = Player(args, env)
    p.expect("open ")
    end = p.expect("end", timeout=30).split()
    rc = p.wait(10)
    if rc != 0:
        fail(f"the player ended {path} with status {rc}")

    channels, rate = (int(v) for v in run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "stream=channels,sample_rate", "-of", "csv=p=0", path]).decode()
                      .strip().split(",")[::-1])
    played = array.array("f")
    with open(raw, "rb") as f:
        played.frombytes(f.read())
    reference = array.array("f")
    reference.frombytes(run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-"]))
    played = strip_silence(played, channels)
    reference = strip_silence(reference, channels)
    seconds_played = len(played) / channels / rate
    media = float(run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                       path]).decode().strip())
    name = os.path.basename(path)
    print(f"{name}: the disk driver got {len(played) // channels} frames of {channels} channels "
          f"({seconds_played:.3f} s), FFmpeg decodes {len(reference) // channels}, the file lasts {media:.3f} s")
    if len(played) != len(reference):
        fail(f"{name}: the device did not receive exactly the decoded PCM")
    worst = max((abs(a - b) for a, b in zip(played, reference)), default=0.0)
    if worst > 1e-6:
        fail(f"{name}: the device's PCM differs from FFmpeg's by up to {worst}")
    if abs(seconds_played - media) > 0.025:
        fail(f"{name}: {seconds_played:.3f} s of audio played for a {media:.3f} s file")
    if video_frames:
        # Pictures are timed by the device's played position: a clock that
        # ran ahead of what was heard (the queue not subtracted) would drop
        # most of them. The margin leaves room for a loaded machine.
        presented, dropped = int(end[2]), int(end[4])
        print(f"{name}: {presented} pictures presented, {dropped} dropped of {video_frames}")
        if presented < video_frames // 2:
            fail(f"{name}: only {presented} of {video_frames} pictures were presented in time")
    return p.err


def audio_checks(player_path, work, media, env):
    audio_check(player_path, os.path.join(work, "short.mp4"), None, 75, work, env)
    err = audio_check(player_path, os.path.join(media, "ac3.mkv"), '{"passthrough":"ac3"}', 0, work, env)
    declined = [line for line in err if "bitstream output of ac3 declined" in line]
    if not declined:
        fail("the engine offered no bitstream output for ac3, or the player did not say why it declined")
    print("passthrough: " + declined[0])


def end_checks(player_path, work, media, env):
    """Files that once left the player waiting for ever (audio ending 3 and
    7 s before the video, audio 10 s behind its video in the file, video an
    hour after the audio, subtitles alone) play to their end: the player
    exits 0 on its own, and every picture was presented or dropped, none
    left waiting. They play side by side, each with its own disk device."""
    files = ["audio_ends_3s.mkv", "audio_ends_7s.mkv", "late_audio.ts", "video_at_3600.mkv", "subs_only.mkv"]
    players = []
    for name in files:
        path = os.path.join(media, name)
        if not os.path.exists(path):
            fail(f"fixture missing: {path}")
        raw = os.path.join(work, f"disk_{name}.raw")
        p = Player([player_path, path], dict(env, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw))
        players.append((name, path, p))
    for name, path, p in players:
        end = p.expect("end", timeout=60).split()
        rc = p.wait(10)
        if rc != 0:
            fail(f"the player ended {name} with status {rc}")
        frames = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                      "stream=nb_read_frames", "-of", "csv=p=0", path]).decode().split()
        frames = int(frames[0]) if frames else 0
        presented, dropped = int(end[2]), int(end[4])
        print(f"{name}: ended with {presented} pictures presented and {dropped} dropped of {frames}")
        if presented + dropped != frames:
            fail(f"{name}: {presented} presented and {dropped} dropped of {frames} pictures")


def startup_checks(player_path, work, media, env):
    long_mp4 = os.path.join(work, "long.mp4")
    # --pause alone: the first picture, not one a few frames on.
    p, _, shot, d0 = show_paused(player_path, long_mp4, None, env)
    later = mean_abs_diff(shot, ffmpeg_rgb(long_mp4, 0.08))
    print(f"--pause: the first picture (difference {d0:.2f}; {later:.2f} from the third)")
    if later < 2 * max(d0, 0.5):
        fail("--pause does not show the first picture")
    quit_player(p, env)

    for bad in ("abc", "1:75", "12s", ""):
        r = subprocess.run([player_path, "--start", bad, long_mp4], env=env, capture_output=True, text=True,
                           timeout=20)
        if r.returncode != 2 or "--start" not in r.stderr:
            fail(f"--start '{bad}' gave status {r.returncode}: {r.stderr}")
    p = Player([player_path, "--start", "0:12", "--pause", long_mp4], env)
    if float(p.expect("paused at").split()[-1]) != 12.0:
        fail("--start 0:12 did not start at 12 s")
    quit_player(p, env)

    # No display: a message, status 1, no window-less playing.
    bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER", "WAYLAND_DISPLAY")}
    r = subprocess.run([player_path, long_mp4], env=bare, capture_output=True, text=True, timeout=20)
    if r.returncode != 1 or "no display" not in r.stderr:
        fail(f"without a display the player gave status {r.returncode}: {r.stderr}")
    print("no display: " + [line for line in r.stderr.splitlines() if "display" in line][0])

    # An audio device that cannot open: said once, played to the end.
    p = Player([player_path, os.path.join(work, "short.mp4")],
               dict(env, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=os.path.join(work, "no", "such", "dir")))
    p.expect("end", timeout=30)
    if p.wait(10) != 0:
        fail("without an audio device the player did not end with status 0")
    time.sleep(0.2)
    said = [line for line in p.err if "audio" in line]
    print(f"no audio device: {said}")
    if len(said) != 1:
        fail(f"the failed audio device was reported {len(said)} times: {p.err}")

    # 1280x720 on a 640x480 screen; untagged red as FFmpeg decodes it.
    red, _ = make_extra_media(work)
    p = Player([player_path, "--pause", red], env)
    size = p.expect("window").split()[1]
    ww, wh = (int(v) for v in size.split("x"))
    p.expect("paused at")
    print(f"1280x720 picture: window {ww}x{wh}")
    if ww > 640 or wh > 480 or abs(ww / wh - 16 / 9) > 0.02:
        fail(f"the window ({size}) does not fit the 640x480 screen with the picture's aspect")
    wid = run(["xdotool", "search", "--name", "^red720.mp4$"], env=env).decode().split()[0]
    xwd = os.path.join(work, "shot_red.xwd")
    run(["xwd", "-silent", "-id", wid, "-out", xwd], env=env)
    shot = run(["ffmpeg", "-v", "error", "-i", xwd, "-pix_fmt", "rgb24", "-f", "rawvideo", "-"])
    o = ((wh // 2) * ww + ww // 2) * 3
    got = tuple(shot[o:o + 3])
    ref = ffmpeg_rgb(red, 0)
    o = (360 * 1280 + 640) * 3
    want = tuple(ref[o:o + 3])
    print(f"untagged HD red: the window shows {got}, FFmpeg decodes {want}")
    if max(abs(a - b) for a, b in zip(got, want)) > 3:
        fail(f"untagged HD red shows as {got}, FFmpeg's decoding is {want}")
    quit_player(p, env)

    # An external subtitle file: its stream is added and shows.
    plain = ffmpeg_rgb(long_mp4, 1.5)
    p = Player([player_path, "--start", "1.5", "--pause", "--sub-file", os.path.join(media, "en.srt"), long_mp4], env)
    line = p.expect("subtitle")
    p.expect("paused at")
    wid = run(["xdotool", "search", "--name", "^long.mp4$"], env=env).decode().split()[0]
    shot = screenshot(env, wid, work, "shot_sub_file")
    changed = mean_abs_diff(shot, plain)
    print(f"--sub-file: '{line}', the picture changed by {changed:.2f}")
    if not re.match(r"subtitle \d+$", line) or changed < 1.0:
        fail("--sub-file did not show the external cue")
    quit_player(p, env)

    # Chapters of full.mkv: "Intro" 0-2 s, "Main part" 2-6 s.
    p, wid, _, _ = show_paused(player_path, os.path.join(media, "full.mkv"), 1, env)
    run(["xdotool", "windowfocus", "--sync", wid, "key", "Next"], env=env)
    if p.expect("chapter") != "chapter 1 Main part" or float(p.expect("paused at").split()[-1]) != 2.0:
        fail("Page Down did not go to the second chapter")
    run(["xdotool", "key", "Next"], env=env)
    run(["xdotool", "key", "Prior"], env=env)
    if p.expect("chapter") != "chapter 0 Intro" or float(p.expect("paused at").split()[-1]) != 0.0:
        fail("Page Up within 2 s of a chapter's start did not go to the one before")
    quit_player(p, env)
    print("start-up, window, colour, --sub-file and chapters: ok")


def onsets(pcm, channels, rate):
    """Device frames where a beep starts: a sample above half the beep's
    amplitude (0.5) after at least 100 ms below it (the stretch's windows
    fade a beep in)."""
    out, quiet = [], rate
    for i in range(len(pcm) // channels):
        loud = any(abs(pcm[i * channels + c]) > 0.25 for c in range(channels))
        if loud and quiet >= rate // 10:
            out.append(i)
        quiet = 0 if loud else quiet + 1
    return out


def tempo_sync_checks(player_path, work, env):
    _, beep = make_extra_media(work)
    keys = {0.75: ["bracketleft"], 1.5: ["bracketright"] * 2, 2.0: ["bracketright"] * 3}
    for rate, presses in keys.items():
        trace = os.path.join(work, f"trace_{rate}")
        p = Player([player_path, "--pause", beep], dict(env, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=os.devnull,
                                                           SDL_PLAYER_TRACE=trace))
        p.expect("paused at")
        wid = run(["xdotool", "search", "--name", "^beepflash.mp4$"], env=env).decode().split()[0]
        run(["xdotool", "windowfocus", "--sync", wid, "key"] + presses, env=env)
        p.expect(f"rate {rate:.2f}")
        run(["xdotool", "key", "space"], env=env)
        p.expect("end", timeout=40)
        if p.wait(10) != 0:
            fail(f"the player did not end the beep file at {rate}x")
        pcm = array.array("f")
        with open(trace + ".f32", "rb") as f:
            pcm.frombytes(f.read())
        starts = onsets(pcm, 2, 48000)
        shows = {}
        with open(trace) as f:
            for line in f:
                kind, a, b = line.split()[:3]
                if kind == "show" and int(a) % 10000000 == 0:
                    shows[int(a) // 10000000] = int(b)
        heard = len(pcm) / 2 / 48000
        print(f"{rate}x: {heard:.3f} s of sound queued for {6 / rate:.3f} s, beeps at device frames {starts}, "
              f"flashes shown at {shows}")
        if abs(heard - 6 / rate) > 0.1:
            fail(f"at {rate}x the device got {heard:.3f} s of sound for 6 s of media")
        if len(starts) != 6:
            fail(f"at {rate}x the sound holds {len(starts)} beeps, not 6")
        errors = []
        for k in range(1, 6):
            if k not in shows:
                fail(f"at {rate}x the flash at {k} s was not shown")
            errors.append((shows[k] - starts[k]) / 48000 * 1000)
        # The stretch places each beep within a few milliseconds, and a busy
        # machine may put one picture on screen a little late: the median
        # keeps within 40 ms, and no flash is more than twice that apart.
        median = sorted(errors)[len(errors) // 2]
        print(f"{rate}x: flash on screen minus beep played, ms: " + ", ".join(f"{e:+.1f}" for e in errors) +
              f" (median {median:+.1f})")
        if abs(median) > 40 or max(abs(e) for e in errors) > 80:
            fail(f"at {rate}x sound and picture are more than 40 ms apart")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--media", required=True, help="the test media directory (hevc10.mkv, ac3.mkv)")
    ap.add_argument("--keep-shot", help="copy the screenshot with a subtitle here")
    ap.add_argument("--lib", help="the shared library, for kova_grab_frame (left out in sanitizer builds)")
    args = ap.parse_args()
    global ENGINE
    ENGINE = Engine(args.lib)
    os.makedirs(args.work, exist_ok=True)
    make_media(args.work)
    xvfb, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, SDL_VIDEODRIVER="x11", SDL_RENDER_DRIVER="software",
                   SDL_AUDIODRIVER="dummy", KOVA_TEST_WORK=args.work)
        env.pop("XAUTHORITY", None)
        picture_checks(args.player, args.work, args.media, env)
        stream_key_checks(args.player, args.media, env)
        subtitle_checks(args.player, args.media, env, args.keep_shot)
        audio_checks(args.player, args.work, args.media, env)
        end_checks(args.player, args.work, args.media, env)
        startup_checks(args.player, args.work, args.media, env)
        tempo_sync_checks(args.player, args.work, env)
    finally:
        for proc in Player.running:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        xvfb.terminate()
        xvfb.wait(10)
    print("ok")


if __name__ == "__main__":
    main()
