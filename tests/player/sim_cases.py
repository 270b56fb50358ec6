#!/usr/bin/env python3
"""End-to-end cases of the player on the simulated board: streams made by lame, sticks by mkstick, audio checked against mp3dec."""
import argparse
import json
import math
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

LONG_198 = "L" * 194 + ".mp3"           # with the slash and the NUL: exactly 200 characters
LONG_230 = "Overlong " + "x" * 217 + ".mp3"  # too long for the path buffer: played by its short name
AUDIO_FILES = ("A.MP3", "B.MP3", "C.MP3", "D.MP3")
AUDIO_PATHS = ["/" + n for n in AUDIO_FILES]
# Milliseconds of the run without a tick: the clock set-up before main (the crystal's
# typical 2 ms start-up and the PLL's lock), and the tick in progress at the end.
TICK_SLACK_MS = 4


def die(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        die(msg)


# ---- fixtures -----------------------------------------------------------------

def tone_wav(path, rate, channels, seconds, base_hz):
    """A few plucked notes: music-like, so that every frame carries real content."""
    n = int(rate * seconds)
    notes = [base_hz * r for r in (1.0, 1.25, 1.5, 2.0, 1.5, 1.25)]
    step = n // len(notes)
    frames = bytearray()
    for i in range(n):
        k = min(i // step, len(notes) - 1)
        t = (i - k * step) / rate
        env = math.exp(-4.0 * t) * min(1.0, (i - k * step) / 60.0)
        v = 0.4 * env * (math.sin(2 * math.pi * notes[k] * t) + 0.3 * math.sin(6 * math.pi * notes[k] * t))
        l = int(32000 * v)
        r = int(32000 * v * (0.6 + 0.4 * math.cos(2 * math.pi * 0.5 * i / rate)))
        frames += struct.pack("<h", l) if channels == 1 else struct.pack("<hh", l, r)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def lame(src, dst, *args):
    subprocess.run(["lame", "--quiet", *args, src, dst], check=True)


def junk_bytes(n, seed):
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def boot_geometry(img):
    with open(img, "rb") as f:
        bs = f.read(512)
    bps, spc = struct.unpack_from("<HB", bs, 11)
    reserved, nfats, root_entries = struct.unpack_from("<HBH", bs, 14)
    fatsz = struct.unpack_from("<H", bs, 22)[0]
    root = reserved + nfats * fatsz
    data = root + (root_entries * 32 + bps - 1) // bps
    return bps, spc, root, root_entries, data


def root_entry(img, short):
    """Offset in the image of the root entry with the 11-byte short name, and its start cluster."""
    bps, _, root, count, _ = boot_geometry(img)
    with open(img, "rb") as f:
        f.seek(root * bps)
        raw = f.read(count * 32)
    for i in range(count):
        e = raw[32 * i:32 * i + 32]
        if e[:11] == short:
            return root * bps + 32 * i, struct.unpack_from("<H", e, 26)[0]
    die("no root entry %r in %s" % (short, img))


def setup(a):
    w = a.work
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w + "/src")
    tone_wav(w + "/src/a.wav", 44100, 2, 2.0, 330.0)
    tone_wav(w + "/src/b.wav", 44100, 1, 1.2, 440.0)
    tone_wav(w + "/src/c.wav", 48000, 2, 1.0, 262.0)
    tone_wav(w + "/src/d.wav", 44100, 2, 0.3, 392.0)
    lame(w + "/src/a.wav", w + "/A.MP3", "-b", "128", "--id3v2-only", "--ta", "Test Artist", "--tt", "Test Title")
    lame(w + "/src/b.wav", w + "/B.MP3", "-m", "m", "-b", "64")
    lame(w + "/src/c.wav", w + "/C.MP3", "-b", "160", "--id3v2-only", "--tt", "At 48 kHz")
    # Shorter than the stream buffer: what the buffer held before must not be played.
    lame(w + "/src/d.wav", w + "/D.MP3", "-b", "96")
    with open(w + "/A.MP3", "rb") as f:
        a_bytes = f.read()
    junk = {
        "JUNK.MP3": b"This is a text file that only calls itself an MP3.\n" * 200,
        "._Song.mp3": b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        " + bytes(4000),
        "EMPTY.MP3": b"",
        "TRUNC.MP3": a_bytes[:3000],
        "TAGJUNK.MP3": b"ID3\x03\x00\x00\x00\x00\x00\x14" + bytes(20) + junk_bytes(20000, 7),
    }
    for name, data in junk.items():
        with open(w + "/" + name, "wb") as f:
            f.write(data)
    with open(w + "/README", "w") as f:
        f.write("read me\n")

    # The walk stick, in directory order.
    b, c = w + "/B.MP3", w + "/C.MP3"
    items = [
        (w + "/A.MP3", "A.MP3"), (None, "MUSIC.MP3/"), (b, "MUSIC.MP3/IN.MP3"), (b, "B.MP3"),
        (c, "Track 01.mp3"), (b, "SONG.MP3"), (w + "/README", "README"), (b, "other.mP3"),
        (b, "other.mp3.bak"), (b, "other.mp4"), (b, LONG_198), (b, LONG_230), (b, "BAD.MP3"),
    ] + [(w + "/" + n, n) for n in junk]
    with open(w + "/walk.list", "w") as f:
        for src, dst in items:
            f.write(("" if src is None else src) + "\t" + dst + "\n")
    subprocess.run([a.mkstick, "-o", w + "/walk.img", "-s", "4096", "-l", w + "/walk.list"], check=True)
    # A file that cannot be opened: its first cluster points outside the volume.
    off, _ = root_entry(w + "/walk.img", b"BAD     MP3")
    with open(w + "/walk.img", "r+b") as f:
        f.seek(off + 26)
        f.write(struct.pack("<H", 0xFFF0))

    # The audio stick: clean files only.
    with open(w + "/audio.list", "w") as f:
        for n in AUDIO_FILES:
            f.write(w + "/" + n + "\n")
    subprocess.run([a.mkstick, "-o", w + "/audio.img", "-s", "2048", "-l", w + "/audio.list"], check=True)

    for n in AUDIO_FILES:
        subprocess.run([a.mp3dec, "-q", "--raw", w + "/" + n, w + "/" + n + ".pcm"], check=True)

    # A short stick for the runs through the board's own USB driver.
    with open(w + "/short.list", "w") as f:
        f.write(w + "/D.MP3\n")
    subprocess.run([a.mkstick, "-o", w + "/short.img", "-s", "2048", "-l", w + "/short.list"], check=True)


# ---- running the simulator ------------------------------------------------------

def simulate(a, image, name, *flags, sim=None):
    wav = "%s/%s.wav" % (a.work, name)
    events = "%s/%s.jsonl" % (a.work, name)
    r = subprocess.run([sim or a.sim, "-q", "--stick", image, "--wav", wav, "--events", events, *flags],
                       capture_output=True, text=True, timeout=300)
    check(r.returncode == 0, "%s: stickplayer-sim exited %d: %s" % (name, r.returncode, r.stderr))
    with wave.open(wav) as w:
        # One WAV of every sample, at the rate the first file played at.
        check(w.getframerate() in BOARD_RATES.values() and w.getnchannels() == 2,
              "%s: WAV at %d Hz, %d channels" % (name, w.getframerate(), w.getnchannels()))
        pcm = w.readframes(w.getnframes())
    with open(events) as f:
        evs = [json.loads(line) for line in f]
    return pcm, evs


def files(evs):
    """Per open: path, result, its events up to the next open, and the WAV span it played."""
    out = []
    for i, e in enumerate(evs):
        if e["event"] != "open":
            continue
        f = {"path": e["path"], "result": e["result"], "events": [], "t": e["t"]}
        for e2 in evs[i + 1:]:
            if e2["event"] in ("open", "walk_end"):
                break
            f["events"].append(e2)
            if e2["event"] == "play":
                f["start"] = e2["sample"]
            if e2["event"] == "stop":
                f["end"] = e2["sample"]
                f["stop_t"] = e2["t"]
        out.append(f)
    return out


def ref(a, name):
    with open("%s/%s.pcm" % (a.work, name), "rb") as f:
        return f.read()


def segment(pcm, f):
    return pcm[4 * f["start"]:4 * f["end"]]


def driver_calls(f):
    names = {"audio_init", "volume", "play", "stop", "close"}
    return [(e["event"], e.get("args", e.get("value"))) for e in f["events"] if e["event"] in names]


# What each MPEG rate plays at on the board, to the hertz.
BOARD_RATES = {48000: 47991, 44100: 44108, 32000: 32001, 24000: 24004, 22050: 22050, 16000: 16001,
               12000: 12000, 11025: 11025, 8000: 8000}
# The board's set-up values for each rate, and the rate they give (Hz, to the millihertz).
SETUPS = {48000: [172, 2, 3, 1], 44100: [271, 2, 6, 0], 32000: [213, 2, 6, 1], 24000: [424, 3, 11, 1],
          22050: [429, 4, 9, 1], 16000: [213, 2, 13, 0], 12000: [384, 5, 12, 1], 11025: [429, 4, 19, 0],
          8000: [256, 5, 12, 1]}
EXACT_RATES = {48000: 47991.071, 44100: 44108.072, 32000: 32001.201, 24000: 24003.623, 22050: 22049.753,
               16000: 16000.6, 12000: 12000.0, 11025: 11024.876, 8000: 8000.0}
SETUP_44K = SETUPS[44100]
SETUP_48K = SETUPS[48000]


def play_sequence(setup):
    """The driver calls of one file: set up for its rate, play, stop, set up again, silence."""
    return [("audio_init", setup), ("volume", 175), ("play", None), ("stop", None),
            ("audio_init", setup), ("volume", 0), ("close", None)]


PLAY_SEQUENCE = play_sequence(SETUP_44K)


def short_name_of(a, image, long_name):
    out = subprocess.run([a.stickfs, "ls", image], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        attr, short, lfn = (line.split("\t") + ["", ""])[:3]
        if lfn == long_name:
            return short
    die("stickfs does not list " + long_name)


# ---- cases --------------------------------------------------------------------

def case_walk(a):
    img = a.work + "/walk.img"
    _, evs = simulate(a, img, "walk")
    fs = files(evs)
    expect = ["/A.MP3", "/B.MP3", "/Track 01.mp3", "/SONG.MP3", "/" + LONG_198,
              "/" + short_name_of(a, img, LONG_230), "/BAD.MP3",
              "/JUNK.MP3", "/._Song.mp3", "/EMPTY.MP3", "/TRUNC.MP3", "/TAGJUNK.MP3"]
    got = [f["path"] for f in fs]
    check(got == expect, "walk opened %s, expected %s" % (got, expect))
    # The firmware's 1 ms tick runs on the board's clock from start-up to the end.
    end = evs[-1]
    check(end["event"] == "end" and 0 <= end["t"] * 1000 - end["ticks"] < TICK_SLACK_MS,
          "%d SysTick interrupts in %.6f s" % (end.get("ticks", -1), end["t"]))
    for f in fs:
        if f["path"] == "/BAD.MP3":
            check(f["result"] != 0 and not f["events"], "a file that cannot be opened is passed over quietly")
        else:
            check(f["result"] == 0, f["path"] + " did not open")
            # Track 01 is the 48 kHz file; the junk has no frame and plays at the default rate.
            want = play_sequence(SETUP_48K if f["path"] == "/Track 01.mp3" else SETUP_44K)
            if f["path"] != "/EMPTY.MP3" or driver_calls(f):
                check(driver_calls(f) == want, "%s: driver calls %s" % (f["path"], driver_calls(f)))
    # A second walk on the same stick plays the same files in the same order.
    end_t = [e["t"] for e in evs if e["event"] == "walk_end"][0]
    _, evs2 = simulate(a, img, "walk2", "--unplug", "%.3f" % (end_t + 0.5), "--replug", "%.3f" % (end_t + 1.0))
    walks = [e for e in evs2 if e["event"] == "walk"]
    check(len(walks) == 2, "a replug starts a second walk")
    second = [f["path"] for f in files(evs2) if f["t"] > end_t + 1.0]
    check(second == expect, "the second walk opened %s" % second)


def case_audio(a):
    img = a.work + "/audio.img"
    runs = [simulate(a, img, "audio"), simulate(a, img, "audio_fast", "--speed", "40"),
            simulate(a, img, "audio_stall", "--quirk", "bulk-in-stall-once", "--quirk", "csw-bad-tag-once")]
    pcm, evs = runs[0]
    fs = files(evs)
    check([f["path"] for f in fs] == AUDIO_PATHS, "audio stick: opens %s" % fs)
    for f in fs:
        name = f["path"][1:]
        check(not any(e["event"] == "underrun" for e in f["events"]), name + ": underruns")
        seg = segment(pcm, f)
        r = ref(a, name)
        check(len(seg) == len(r), "%s: %d sample frames, mp3dec gives %d" % (name, len(seg) // 4, len(r) // 4))
        check(seg == r, name + ": samples differ from mp3dec's decode")
    # The refill masks the audio interrupt for its short updates only, never across a read.
    for f in fs:
        masked, playing, masks, refills = False, False, 0, 0
        for e in f["events"]:
            if e["event"] == "play":
                playing = True
            elif e["event"] == "stop":
                playing = False
            elif e["event"] == "mask":
                check(not masked, "mask taken twice")
                masked, masks = True, masks + 1
            elif e["event"] == "unmask":
                check(masked, "unmask without mask")
                masked = False
            elif e["event"] == "read":
                check(not masked, "a file read with the audio interrupt masked")
                refills += playing
        check(masks == 2 * refills, "%s: %d refills, %d masked updates" % (f["path"], refills, masks))
    # Mono is widened to two equal channels.
    b = segment(pcm, fs[1])
    check(all(b[i:i + 2] == b[i + 2:i + 4] for i in range(0, len(b), 4)), "mono file: channels differ")
    # The same output at every speed; the third run's stick recovers from faults on the
    # way, so its preemption points differ, not its audio.
    check(runs[1][0] == pcm and runs[1][1] == evs, "--speed 40 changed the output or the events")
    for f2, f in zip(files(runs[2][1]), fs):
        check(segment(runs[2][0], f2) == segment(pcm, f), f["path"] + ": audio differs after stick faults")


def case_preempt(a):
    # A build in which the next audio request falls due half way through every refill's
    # move of the unconsumed bytes: masked there, it waits, and the audio stays exact.
    img = a.work + "/audio.img"
    pcm, evs = simulate(a, img, "preempt", sim=a.sim_preempt)
    fs = files(evs)
    check([f["path"] for f in fs] == AUDIO_PATHS, "preempt: opens %s" % fs)
    splits = [e for e in evs if e["event"] == "split_move"]
    check(len(splits) >= 5, "preempt: only %d refill moves were preempted" % len(splits))
    for f in fs:
        name = f["path"][1:]
        check(not any(e["event"] == "underrun" for e in f["events"]), name + ": underruns")
        check(segment(pcm, f) == ref(a, name), name + ": samples differ from mp3dec's decode")


# A press ends the file within this much audio time, whatever the stream.
PRESS_ANSWER_S = 0.050


def file_end_t(f):
    """When the player let go of a file: its stop, or its close when no audio was started."""
    ends = [e["t"] for e in f["events"] if e["event"] in ("stop", "close")]
    return ends[0] if ends else None


def case_button(a):
    img = a.work + "/audio.img"
    base_pcm, base = simulate(a, img, "button_base")
    fa, fb = files(base)[0], files(base)[1]
    t_press = fa["t"] + 0.8
    pcm, evs = simulate(a, img, "button", "--press", "%.3f:2.0" % t_press)
    fs = files(evs)
    check([f["path"] for f in fs] == AUDIO_PATHS, "button: opens %s" % [f["path"] for f in fs])
    a_seg = segment(pcm, fs[0])
    check(len(a_seg) < len(ref(a, "A.MP3")) and ref(a, "A.MP3").startswith(a_seg),
          "a press ends A early, after what it had played")
    press = [e["t"] for e in evs if e["event"] == "press"][0]
    release = [e["t"] for e in evs if e["event"] == "release"][0]
    check(press <= fs[0]["stop_t"] <= press + PRESS_ANSWER_S,
          "A stopped at %.4f s for a press at %.4f s" % (fs[0]["stop_t"], press))
    check(fs[1]["t"] >= release, "B opened before the button was released")
    for f in fs[1:]:
        check(segment(pcm, f) == ref(a, f["path"][1:]), f["path"] + " after a held press: audio differs")
    # A press that begins and ends between two refills is seen all the same: the player reads
    # the button while it waits for the callback, not only after a refill.
    reads = [e["t"] for e in base if e["event"] == "read" and fa["t"] < e["t"] < fa["stop_t"]]
    gaps = [(t1, t2) for t1, t2 in zip(reads, reads[1:]) if t2 - t1 > 0.1]
    check(gaps, "no gap between refills to press in")
    t1, t2 = gaps[0]
    _, evs2 = simulate(a, img, "button_between", "--press", "%.4f:%.4f" % (t1 + 0.02, (t2 - t1) - 0.05))
    f2 = files(evs2)[0]
    press2 = [e["t"] for e in evs2 if e["event"] == "press"][0]
    check(press2 <= f2["stop_t"] <= press2 + PRESS_ANSWER_S and f2["stop_t"] < t2,
          "a press between two refills: A stopped at %.4f s, pressed at %.4f s" % (f2["stop_t"], press2))
    check([f["path"] for f in files(evs2)] == AUDIO_PATHS, "a press between refills: the walk goes on")
    check(fb["path"] == "/B.MP3", "B follows A")
    # Overlapping presses are one hold: one press, released when the later one ends.
    _, evs3 = simulate(a, img, "button_overlap", "--press", "%.3f:1.0" % t_press,
                       "--press", "%.3f:1.0" % (t_press + 0.5))
    edges = [(e["event"], e["t"]) for e in evs3 if e["event"] in ("press", "release")]
    check([k for k, _ in edges] == ["press", "release"] and abs(edges[1][1] - edges[0][1] - 1.5) < 1e-6,
          "overlapping presses gave %s" % edges)


def id3_small_frames(total):
    """An ID3v2.3 tag of `total` bytes of frames with one byte of body each (11 bytes a frame)."""
    frame = b"TXXX" + struct.pack(">I", 1) + b"\0\0" + b"\0"
    n = total // len(frame)
    size = n * len(frame)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + synchsafe + frame * n


# Free-format frame headers (MPEG-1 Layer III, 44.1 kHz, bit-rate index 0) back to back: each
# one looks like a frame, none decodes, and the stream drains a few bytes a request.
FREE_HEADER = bytes([0xFF, 0xFB, 0x00, 0x00])


def case_answer(a):
    """A 0.3 s press ends the file within 50 ms of audio time whatever the stream: one that drains
    slowly (8 kbps), free-format headers that never decode, a 4 MiB tag of small frames being walked;
    at the transfer level and through the board's own drivers."""
    w = a.work
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", w + "/slow.wav", "synth", "60", "sine", "300-900"],
                   check=True)
    lame(w + "/slow.wav", w + "/SLOW.MP3", "-b", "8", "--resample", "8")
    os.remove(w + "/slow.wav")
    with open(w + "/FREE.MP3", "wb") as f:
        f.write(FREE_HEADER * (48 * 1024 // 4))
    with open(w + "/D.MP3", "rb") as f:
        d_bytes = f.read()
    with open(w + "/TAGGED.MP3", "wb") as f:
        f.write(id3_small_frames(4 << 20) + d_bytes)
    # Each stream first on a stick of its own, D.MP3 after it.
    for name in ("SLOW.MP3", "FREE.MP3", "TAGGED.MP3"):
        subprocess.run([a.mkstick, "-o", "%s/answer-%s.img" % (w, name), w + "/" + name, w + "/D.MP3"],
                       check=True, capture_output=True)
    # Presses at instants of audio time after the first file's open (about 0.17 s): no two in
    # the same place of a refill cycle.
    table = [("SLOW.MP3", 1.0, []), ("SLOW.MP3", 1.37, []), ("FREE.MP3", 0.6, []), ("FREE.MP3", 1.21, []),
             ("TAGGED.MP3", 0.8, []), ("TAGGED.MP3", 1.33, []),
             ("SLOW.MP3", 1.0, ["--board"]), ("FREE.MP3", 0.6, ["--board"]), ("TAGGED.MP3", 0.5, ["--board"])]
    for name, at, flags in table:
        img = "%s/answer-%s.img" % (w, name)
        label = "%s pressed at %.2f s%s" % (name, at, " with --board" if flags else "")
        pcm, evs = simulate(a, img, "answer", "--press", "%.4f:0.3" % at, *flags)
        fs = files(evs)
        check([f["path"] for f in fs] == ["/" + name, "/D.MP3"], "%s: opens %s" % (label, [f["path"] for f in fs]))
        press_event = [e for e in evs if e["event"] == "press"][0]
        press = press_event["t"]
        end = file_end_t(fs[0])
        check(fs[0]["t"] < press, label + ": pressed before the file was opened")
        answer_s = PRESS_ANSWER_S
        rate = [e for e in evs if e["event"] == "open"][0].get("rate")
        if flags and rate:
            # The board's driver plays the block in flight to its end before it stops (a block is
            # one frame: 1152 sample frames, 576 at MPEG-2's rates), and starts none after it.
            block = 1152 if rate > 30000 else 576
            stop = [e for e in fs[0]["events"] if e["event"] == "stop"][0]
            check(stop["sample"] - press_event["sample"] <= block,
                  "%s: %d sample frames played after the press" % (label, stop["sample"] - press_event["sample"]))
            answer_s += block / rate
        check(end is not None and press <= end <= press + answer_s,
              "%s: the file was let go at %s s, the press came at %.4f s" % (label, end, press))
        print("%s: let go %.2f ms after the press" % (label, 1000 * (end - press)))
        if name == "TAGGED.MP3":
            check(not any(e["event"] == "play" for e in fs[0]["events"]), label + ": audio started after the press")
        check(segment(pcm, fs[1]) == ref(a, "D.MP3"), label + ": D.MP3 after it differs from mp3dec's decode")
    for name in ("SLOW.MP3", "FREE.MP3", "TAGGED.MP3"):
        os.remove("%s/answer-%s.img" % (w, name))
        os.remove(w + "/" + name)


def set_fat32_chain(f, bps, reserved, fats, fat_size, first, count):
    """Chains clusters first .. first + count - 1 in every FAT of the image open in f."""
    chain = b"".join(struct.pack("<I", c + 1) for c in range(first, first + count - 1)) + \
        struct.pack("<I", 0x0FFFFFFF)
    for k in range(fats):
        f.seek((reserved + k * fat_size) * bps + 4 * first)
        f.write(chain)


def case_junk(a):
    """Data in which nothing decodes ends the file as a failed read does, and the summary says so:
    1 GiB of zeros (a sparse image: the file's clusters are holes, never written) after 1 MiB
    of it, 48 KiB of free-format headers after 192 requests of the driver; the files after them
    play."""
    w = a.work
    tmp = tempfile.mkdtemp(prefix="junk-", dir=w)
    try:
        img = tmp + "/junk.img"
        with open(img, "wb") as f:
            f.truncate(2 << 30)
        subprocess.run(["mkfs.fat", "-F", "32", "-s", "16", img], check=True, capture_output=True)
        with open(tmp + "/FREE.MP3", "wb") as f:
            f.write(FREE_HEADER * (48 * 1024 // 4))
        open(tmp + "/big.mp3", "wb").close()
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for src in (tmp + "/big.mp3", tmp + "/FREE.MP3", w + "/D.MP3"):
            subprocess.run(["mcopy", "-i", img, src, "::" + os.path.basename(src)], check=True, env=env)
        # big.mp3: 1 GiB in the volume's last clusters, which mkfs.fat left as holes.
        big = 1 << 30
        with open(img, "r+b") as f:
            bs = f.read(512)
            bps, spc = struct.unpack_from("<HB", bs, 11)
            reserved, fats = struct.unpack_from("<HB", bs, 14)
            total, fat_size, root = struct.unpack_from("<III", bs, 32)[0], struct.unpack_from("<I", bs, 36)[0], \
                struct.unpack_from("<I", bs, 44)[0]
            data = reserved + fats * fat_size
            clusters = big // (bps * spc)
            first = (total - data) // spc + 2 - clusters - 1
            set_fat32_chain(f, bps, reserved, fats, fat_size, first, clusters)
            f.seek((data + (root - 2) * spc) * bps)
            raw = f.read(bps * spc)
            off = next(i for i in range(0, len(raw), 32) if raw[i:i + 11] == b"BIG     MP3")
            f.seek((data + (root - 2) * spc) * bps + off + 20)
            f.write(struct.pack("<H", first >> 16))
            f.seek((data + (root - 2) * spc) * bps + off + 26)
            f.write(struct.pack("<HI", first & 0xFFFF, big))
        check(os.stat(img).st_blocks * 512 < 64 << 20, "the image is not sparse")
        rc, err, evs = run_sim(a, "--stick", img, quiet=False)
        check(rc == 0, "junk stick: exit %d: %s" % (rc, err))
        fs = files(evs)
        paths = [f["path"] for f in fs]
        check(len(paths) == 3 and paths[0].lower() == "/big.mp3" and paths[1:] == ["/FREE.MP3", "/D.MP3"],
              "junk stick: opens %s" % paths)
        big_reads = sum(e["got"] for e in fs[0]["events"] if e["event"] == "read")
        check((1 << 20) <= big_reads <= (1 << 20) + 3 * 8192,
              "big.mp3: %d bytes read before it was given up" % big_reads)
        check(any(e["event"] == "given_up" for e in fs[0]["events"]) and
              any(e["event"] == "given_up" for e in fs[1]["events"]), "the log names the files given up")
        free_s = fs[1]["stop_t"] - fs[1]["t"]
        check(free_s < 5.5, "FREE.MP3: %.2f s of audio time before it was given up" % free_s)
        check(driver_calls(fs[0]) == PLAY_SEQUENCE and driver_calls(fs[1]) == PLAY_SEQUENCE,
              "a file given up stops through the stop sequence")
        summary = [l for l in err.splitlines() if l.startswith("given up")]
        check(len(summary) == 1 and paths[0] in summary[0] and "/FREE.MP3" in summary[0],
              "the summary does not name them: %s" % err)
        check(not any(e["event"] == "given_up" for e in fs[2]["events"]), "D.MP3 is not given up")
        print("big.mp3 (1 GiB of zeros) given up after %d bytes, %.2f s of audio; FREE.MP3 after %.2f s" %
              (big_reads, fs[0]["stop_t"] - fs[0]["t"], free_s))
    finally:
        shutil.rmtree(tmp)


def case_faults(a):
    img = a.work + "/audio.img"
    _, spc, _, _, data = boot_geometry(img)
    _, cluster = root_entry(img, b"A       MP3")
    lba = data + (cluster - 2) * spc + 40  # 20 KiB into A
    pcm, evs = simulate(a, img, "read_error", "--read-error", str(lba))
    fs = files(evs)
    check([f["path"] for f in fs] == AUDIO_PATHS, "read fault: the walk goes on")
    a_seg = segment(pcm, fs[0])
    check(len(a_seg) < len(ref(a, "A.MP3")) and ref(a, "A.MP3").startswith(a_seg), "a read fault ends A early")
    check(driver_calls(fs[0]) == PLAY_SEQUENCE, "read fault: A stops through the stop sequence")
    for f in fs[1:]:
        check(segment(pcm, f) == ref(a, f["path"][1:]), f["path"] + " after a read fault: audio differs")

    base = files(simulate(a, img, "unplug_base")[1])
    t_unplug = base[0]["t"] + 0.7
    pcm, evs = simulate(a, img, "unplug", "--unplug", "%.3f" % t_unplug)
    fs = files(evs)
    a_seg = segment(pcm, fs[0])
    check(len(a_seg) < len(ref(a, "A.MP3")) and ref(a, "A.MP3").startswith(a_seg), "an unplug ends A early")
    check(driver_calls(fs[0]) == PLAY_SEQUENCE, "unplug: A stops through the stop sequence")
    check(not any("start" in f for f in fs[1:]), "nothing plays from a stick that is gone")
    check(evs[-1]["event"] == "end", "the run ends once the walk has returned")
    pcm, evs = simulate(a, img, "replug", "--unplug", "%.3f" % t_unplug, "--replug", "%.3f" % (t_unplug + 1))
    again = [f for f in files(evs) if f["t"] > t_unplug + 1]
    check([f["path"] for f in again] == AUDIO_PATHS, "after a replug the walk starts over")
    for f in again:
        check(segment(pcm, f) == ref(a, f["path"][1:]), f["path"] + " after a replug: audio differs")


def run_sim(a, *args, env=None, quiet=True):
    """stickplayer-sim as a user runs it: exit status, standard error, and the event log."""
    fd, events = tempfile.mkstemp(prefix="events-", suffix=".jsonl", dir=a.work)
    os.close(fd)
    try:
        r = subprocess.run([a.sim, *(["-q"] if quiet else []), "--events", events, *args], capture_output=True, text=True,
                           timeout=300, env=env)
        with open(events) as f:
            evs = [json.loads(line) for line in f]
    finally:
        os.remove(events)
    return r.returncode, r.stderr, evs


def case_long(a):
    """Minutes of audio play to their end: the board's clock and the tick stay exact past the 110 s
    at which 1 ms ticks at 168 MHz overflowed 64 bits of nanoseconds."""
    w = a.work
    seconds = 200
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", w + "/long.wav", "synth", str(seconds),
                    "sine", "220-1760"], check=True)
    lame(w + "/long.wav", w + "/LONG.MP3", "-m", "m", "-b", "32", "--resample", "44.1")
    os.remove(w + "/long.wav")
    subprocess.run([a.mkstick, "-o", w + "/long.img", w + "/LONG.MP3"], check=True)
    subprocess.run([a.mp3dec, "-q", "--raw", w + "/LONG.MP3", w + "/LONG.pcm"], check=True)
    pcm, evs = simulate(a, w + "/long.img", "long")
    end = evs[-1]
    check(end["event"] == "end" and end["reason"] == "done", "long: the run ended %s" % end)
    check(end["t"] > seconds, "long: the run ended at %.3f s of audio time" % end["t"])
    check(0 <= end["t"] * 1000 - end["ticks"] < TICK_SLACK_MS, "long: %d ticks in %.3f s" % (end["ticks"], end["t"]))
    f = files(evs)[0]
    check(not any(e["event"] == "underrun" for e in f["events"]), "long: underruns")
    check(segment(pcm, f) == ref(a, "LONG"), "long: %d sample frames, mp3dec gives %d" %
          (len(segment(pcm, f)) // 4, len(ref(a, "LONG")) // 4))
    for name in ("long.img", "LONG.MP3", "LONG.pcm", "long.wav"):
        os.remove(w + "/" + name)


def case_summary(a):
    """What a run tells its user: a file counts as played only if a frame of it decoded, the
    others are named; every entry the walk passes over is logged with the reason and counted;
    each file's line says how much played and how it ended; the progress line keeps UTF-8 names
    whole."""
    w = a.work
    img = w + "/walk.img"
    events = w + "/summary.jsonl"
    r = subprocess.run([a.sim, "--stick", img, "--events", events], capture_output=True, text=True, timeout=300)
    check(r.returncode == 0, "walk stick: exit %d: %s" % (r.returncode, r.stderr))
    with open(events) as f:
        evs = [json.loads(line) for line in f]
    lines = r.stderr.splitlines()
    summary = [l for l in lines if l.startswith("files played: ")]
    check(len(summary) == 1 and summary[0].startswith("files played: 7 of 12 opened, 5 passed over,"),
          "walk stick: the summary reads %s" % summary)
    no_frame = "no frame decoded in: /JUNK.MP3, /._Song.mp3, /EMPTY.MP3, /TAGJUNK.MP3"
    check(no_frame in lines, "walk stick: no line '%s' in %s" % (no_frame, lines))
    check("could not open: /BAD.MP3 (FR_INT_ERR)" in lines, "walk stick: BAD.MP3 is not named: %s" % lines)
    other = "not named .mp3, .MP3 or .Mp3"
    want = [("MUSIC.MP3", "a folder"), ("README", other), ("other.mP3", other), ("other.mp3.bak", other),
            ("other.mp4", other)]
    got = [(e["name"], e["reason"]) for e in evs if e["event"] == "skipped"]
    check(got == want, "walk stick: skipped events %s, expected %s" % (got, want))
    check("passed over: " + ", ".join("%s (%s)" % x for x in want) in lines,
          "walk stick: the passed-over entries are not listed: %s" % lines)
    # Each one in the log where the walk moved past it: after the file before it, before the next.
    order = [e.get("path", e.get("name")) for e in evs if e["event"] in ("open", "skipped")]
    check(order.index("MUSIC.MP3") == order.index("/A.MP3") + 1 and
          order.index("/B.MP3") == order.index("MUSIC.MP3") + 1, "walk stick: the folder's event is out of place: %s" % order)
    # One labelled line per file without a terminal: the time, the file, what played and why it ended.
    per_file = {m.group(1): l for l in lines for m in [re.match(r"t +[\d.]+ s  (.*?)  played ", l)] if m}
    for path, ending in (("/A.MP3", "to its end"), ("/JUNK.MP3", "no frame decoded"),
                         ("/TRUNC.MP3", "to its end")):
        line = per_file.get(path, "")
        check(re.fullmatch(r"t +\d+\.\d{3} s  %s  played \d+\.\d\d s, %s" % (re.escape(path), ending), line),
              "walk stick: the line of %s reads %r" % (path, line))
    r = subprocess.run([a.sim, "--stick", w + "/audio.img", "--press", "%.3f:2.0" % 0.9], capture_output=True,
                       text=True, timeout=300)
    a_line = [l for l in r.stderr.splitlines() if "  /A.MP3  " in l]
    check(r.returncode == 0 and len(a_line) == 1 and a_line[0].endswith(", ended by the button"),
          "a press: the line of A reads %s" % a_line)
    # The progress line on a terminal (script gives one): a long UTF-8 name cut on a character,
    # at 40 characters, or at 12 when the display's two lines follow it.
    tmp = tempfile.mkdtemp(prefix="utf8-", dir=w)
    try:
        # Its 40th byte is the middle of "ä": a cut by bytes would leave half a character (and
        # at 12 bytes it would show 8 characters).
        name = "Ünïcödé ñame — with a lot of chäracters past forty é.mp3"
        shutil.copy(w + "/D.MP3", tmp + "/" + name)
        typescript = tmp + "/typescript"
        for flags, columns in (([], 12), (["--no-display"], 40)):
            subprocess.run(["script", "-qec", " ".join([a.sim, "--stick", tmp, "--realtime", *flags]),
                            typescript], capture_output=True, timeout=120, check=True)
            with open(typescript, "rb") as f:
                raw = f.read()
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError as e:
                die("the progress line is not UTF-8: %s" % e)
            shown = ("/" + name)[:columns]
            progress = [p for p in text.split("\r") if p.startswith("\x1b[Kt ") and " s  /" in p]
            check(progress and all("  %s  played" % shown in p for p in progress),
                  "the progress line does not show %r whole: %s" % (shown, progress[:2]))
            check(all(("|" in p) == (columns == 12) for p in progress),
                  "the progress line and the display's lines: %s" % progress[:2])
    finally:
        shutil.rmtree(tmp)


def case_board_modes(a):
    """The register-level modes, alone and together, report what the transfer level reports: the
    same events apart from their times (the codec's writes aside), and the same frame and
    underrun counts in the summary, on a stick with files that underrun."""
    img = a.work + "/walk.img"

    def run(*flags):
        events = "%s/modes%s.jsonl" % (a.work, "".join(flags))
        r = subprocess.run([a.sim, "--stick", img, "--events", events, *flags], capture_output=True, text=True,
                           timeout=300)
        check(r.returncode == 0, "%s: exit %d: %s" % (flags, r.returncode, r.stderr))
        with open(events) as f:
            evs = [json.loads(line) for line in f]
        os.remove(events)
        summary = [l for l in r.stderr.splitlines() if l.startswith("files played: ")]
        check(len(summary) == 1, "%s: no summary in %s" % (flags, r.stderr))
        counts = re.search(r"^(files played: .*), walks: (\d+), frames: (\d+), underruns: (\d+)", summary[0])
        untimed = [{k: v for k, v in e.items() if k not in ("t", "sample", "ticks")}
                   for e in evs if e["event"] != "codec"]
        return counts.groups(), untimed

    ref_counts, ref_evs = run()
    check(int(ref_counts[3]) > 0, "the walk stick no longer underruns: %s" % (ref_counts,))
    for flags in (["--board-usb"], ["--board-audio"], ["--board"]):
        counts, evs = run(*flags)
        check(counts == ref_counts, "%s: the summary says %s, the transfer level %s" % (flags, counts, ref_counts))
        check(sum(e["event"] == "underrun" for e in evs) == int(ref_counts[3]),
              "%s: %d underrun events" % (flags, sum(e["event"] == "underrun" for e in evs)))
        for i, (x, y) in enumerate(zip(ref_evs, evs)):
            check(x == y, "%s: event %d is %s, the transfer level has %s" % (flags, i, y, x))
        check(len(evs) == len(ref_evs), "%s: %d events, the transfer level %d" % (flags, len(evs), len(ref_evs)))


def case_ending(a):
    """The end rule: the run ends once the firmware idles with no plug event to come, and says why."""
    img = a.work + "/audio.img"
    with open(a.work + "/zero-ending.img", "wb") as f:
        f.truncate(1 << 20)
    # flags, stick, reason, walks, whether the last walk plays all four files, exit status
    table = [
        ([], img, "done", 1, True, 0),
        (["--unplug", "1"], img, "unplugged", 1, False, 0),
        # Back before the walk noticed it was gone: the firmware walks the stick again.
        (["--unplug", "1", "--replug", "1.005"], img, "done", 2, True, 0),
        (["--unplug", "1", "--replug", "2"], img, "done", 2, True, 0),
        # Pulled during bring-up, never back: nothing is left to do.
        (["--unplug", "0.05"], img, "unplugged", 0, False, 0),
        (["--unplug", "0.05", "--replug", "0.5"], img, "done", 1, True, 0),
        (["--quirk", "unplug-after=60"], img, "unplugged", 1, False, 0),
        (["--max-time", "0.5"], img, "max-time", 1, False, 1),
        # A stick that answers but never gets ready: the host stack retries for ever.
        (["--quirk", "tur-not-ready=1000000"], img, "not-ready", 0, False, 1),
        ([], a.work + "/zero-ending.img", "no-volume", 0, False, 3),
        # Sticks the USB class cannot address are given up at once, and the log says why.
        (["--quirk", "block-size=4096"], img, "refused", 0, False, 3),
        (["--quirk", "capacity-2tib"], img, "refused", 0, False, 3),
    ]
    for flags, stick, reason, walks, complete, status in table:
        name = " ".join(flags) or "no flags"
        rc, err, evs = run_sim(a, "--stick", stick, *flags)
        end = evs[-1]
        check(end["event"] == "end", "%s: the log does not end with the end event" % name)
        check(end["reason"] == reason, "%s: ended %s, expected %s" % (name, end["reason"], reason))
        check(rc == status, "%s: exit %d, expected %d: %s" % (name, rc, status, err))
        got = [e for e in evs if e["event"] == "walk"]
        check(len(got) == walks, "%s: %d walks, expected %d" % (name, len(got), walks))
        if complete:
            last = [f["path"] for f in files(evs) if f["t"] >= got[-1]["t"]]
            check(last == AUDIO_PATHS, "%s: the last walk opened %s" % (name, last))
        # Every change of the stick is in the log, whoever made it; nothing was ever written.
        changes = [e["event"] for e in evs if e["event"] in ("plug", "unplug")]
        expected = ["plug"] + [("unplug" if f == "--unplug" else "plug") for f in flags
                               if f in ("--unplug", "--replug")]
        if "unplug-after=60" in flags:
            expected.append("unplug")
        check(changes == expected, "%s: stick changes %s, expected %s" % (name, changes, expected))
        check(end["write10"] == 0 and (end["read10"] > 0) == (walks > 0 or reason == "no-volume"),
              "%s: command counts %s" % (name, end))
    os.remove(a.work + "/zero-ending.img")


def green_trace(path):
    """The green LED's changes in a VCD written by stickplayer-sim: [(t in s, level)], the first at t 0."""
    ident, changes, t = None, [], 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var") and "led_green" in line:
                ident = line.split()[3]
            elif line.startswith("#"):
                t = int(line[1:])
            elif ident is not None and line in ("0" + ident, "1" + ident):
                level = int(line[0])
                if not changes or changes[-1][1] != level:
                    changes.append((t / 1e9, level))
    return changes


def case_leds(a):
    """The green LED: off with no stick, steady while one is mounted (through the walk and after it), a
    slow blink (1 s, dark first) while one is seen but not mounted: refused, without a FAT volume, or
    never ready."""
    w = a.work
    short = w + "/short.img"
    with open(w + "/zero-leds.img", "wb") as f:
        f.truncate(1 << 20)

    def trace(name, stick, *flags):
        vcd = "%s/%s.vcd" % (w, name)
        rc, err, evs = run_sim(a, "--stick", stick, "--vcd", vcd, *flags)
        changes = green_trace(vcd)
        os.remove(vcd)
        return rc, evs, changes

    def near(t, want, what):
        check(abs(t - want) < 0.005, "%s: at %.4f s, expected %.4f s" % (what, t, want))

    # Mounted: dark until the mount, then steady to the end, 2 s after the walk.
    rc, evs, ch = trace("leds_mounted", short, "--min-time", "3")
    mount = [e["t"] for e in evs if e["event"] == "mount"][0]
    check(rc == 0 and [lv for _, lv in ch] == [0, 1], "mounted: green %s" % ch)
    near(ch[1][0], mount, "mounted: green on")
    # Seen, not mounted: a blink that starts dark for half a second, from the plug on.
    # (A stick that never gets ready blinks until the run gives up on it, 30 s after the plug.)
    # The stick is in at power-on; with the display the player first initialises it (about
    # 65 ms), and the USB host looks at the socket only after that.
    for name, stick, flags, status, latest in (
            ("refused", short, ["--quirk", "block-size=4096", "--no-display"], 3, 0.01),
            ("no-volume", w + "/zero-leds.img", ["--no-display"], 3, 0.01),
            ("not-ready", short, ["--quirk", "tur-not-ready=1000000", "--no-display"], 1, 0.01),
            ("refused", short, ["--quirk", "block-size=4096"], 3, 0.08)):
        rc, evs, ch = trace("leds_" + name, stick, "--min-time", "3", *flags)
        check(rc == status and evs[-1]["reason"] == name, "%s: exit %d, %s" % (name, rc, evs[-1]))
        name += "" if "--no-display" in flags else ", with the display"
        check([lv for _, lv in ch] == [k % 2 for k in range(len(ch))] and len(ch) >= 6,
              "%s: green %s" % (name, ch[:8]))
        start = ch[1][0] - 0.5
        check(0 <= start < latest, "%s: the blink began at %.4f s" % (name, start))
        for k, (t, _) in enumerate(ch[1:]):
            near(t, start + 0.5 * (k + 1), "%s: change %d" % (name, k + 1))
    # None: out from 0.05 s to 1 s, mounted after the replug, out again at 2.5 s.
    rc, evs, ch = trace("leds_none", short, "--unplug", "0.05", "--replug", "1", "--unplug", "2.5",
                        "--min-time", "3")
    mounts = [e["t"] for e in evs if e["event"] == "mount"]
    check(rc == 0 and [lv for _, lv in ch] == [0, 1, 0] and len(mounts) == 1, "none: green %s" % ch)
    near(ch[1][0], mounts[0], "none: green on at the mount after the replug")
    check(2.5 <= ch[2][0] < 2.51, "none: green off at %.4f s, the stick went at 2.5 s" % ch[2][0])
    os.remove(w + "/zero-leds.img")


def case_exits(a):
    """One scheme of exit statuses in every tool: 2 usage, 3 input, 1 a found fault."""
    w = a.work
    img, mp3 = w + "/audio.img", w + "/A.MP3"
    empty = tempfile.mkdtemp(prefix="no-mp3-", dir=w)
    with open(empty + "/notes.txt", "w") as f:
        f.write("no music here\n")
    not_mp3 = w + "/README"
    table = [
        ([a.sim, "--stick", img, "--press", "0"], 2, "a press's time"),
        ([a.sim, "--stick", img, "--press", "1:-0.5"], 2, "a press's hold"),
        ([a.sim, "--stick", img, "--max-time", "0"], 2, "--max-time"),
        ([a.sim, "--stick", img, "--max-time", "-3"], 2, "--max-time"),
        ([a.sim, "--stick", img, "--speed", "0"], 2, "--speed"),
        ([a.sim, "--stick", img, "--unplug", "-1"], 2, "--unplug"),
        ([a.sim, "--stick", img, "--quirk", "no-such-quirk"], 2, "unknown quirk"),
        ([a.sim, "--stick", img, "--no-such-option"], 2, ""),
        ([a.sim], 2, "--stick"),
        ([a.sim, "--stick", w + "/no-such.img"], 3, "cannot open stick image"),
        ([a.sim, "--stick", img, "--wav", w + "/no-such-dir/out.wav"], 3, "cannot write"),
        ([a.sim, "--stick", img, "--events", w + "/no-such-dir/ev.jsonl"], 3, "cannot write"),
        ([a.sim, "--stick", empty], 3, "nothing playable: no file"),
        ([a.sim, "--stick", w + "/walk.img", "--max-time", "2"], 1, "--max-time"),
        ([a.sim, "--stick", img, "--max-time", "20"], 0, ""),
        ([a.mkstick, "-o", w + "/x.img", "-F", "13"], 2, "-F takes"),
        ([a.mkstick, "-o", w + "/x.img", w + "/no-such.mp3"], 3, "cannot read"),
        ([a.mkstick, "-o", w + "/x.img", "-s", "1024", w + "/A.MP3", w + "/walk.img"], 3, "cannot copy"),
        ([a.stickfs, "ls", w + "/no-such.img"], 3, "cannot open"),
        ([a.stickfs, "cat", img, "/NO.MP3"], 3, "no such file (FR_NO_FILE)"),
        ([a.stickfs, "ls", mp3], 3, "no FAT volume found"),
        ([a.stickfs, "--bad"], 2, ""),
        ([a.mp3dec, not_mp3, w + "/x.wav"], 3, "no frame"),
        ([a.mp3dec, mp3, w + "/no-such-dir/x.wav"], 3, "cannot write"),
        ([a.mp3dec, "-q", mp3, w + "/x.wav"], 0, ""),
        ([a.mp3dec], 2, ""),
    ]
    if a.charshow_sim:
        table += [
            ([a.charshow_sim, "--run-for", "0"], 2, "--run-for"),
            ([a.charshow_sim, "--press", "-1"], 2, "a press's time"),
            ([a.charshow_sim, "--run-for", "1", "--crystal-startup", "0.2", "--profile", "slow"], 1, "meant to meet the 3v3 and 5v"),
            ([a.charshow_sim, "--run-for", "1", "--vcd", w + "/no-such-dir/x.vcd"], 3, "cannot write"),
            ([a.charshow_sim, "--run-for", "1"], 0, ""),
        ]
    if a.lcdlog:
        table += [
            ([a.lcdlog, "--run", mp3], 3, "not an ARM ELF image"),
            ([a.lcdlog, w + "/no-such.log"], 3, "cannot read"),
            ([a.lcdlog], 2, "either a log file"),
        ]
    try:
        for argv, status, words in table:
            name = " ".join(os.path.basename(x) for x in argv)
            r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            check(r.returncode == status, "%s: exit %d, expected %d: %s" % (name, r.returncode, status, r.stderr))
            check(words in r.stderr, "%s: the message does not say '%s': %s" % (name, words, r.stderr))
            check(not os.path.exists(w + "/x.img"), "%s: left an image behind" % name)
        # --registers: one line per access, "time address size R/W value", in both simulators.
        log = w + "/registers.log"
        for argv in [[a.sim, "-q", "--stick", img, "--max-time", "20"]] + (
                [[a.charshow_sim, "--run-for", "0.5"]] if a.charshow_sim else []):
            r = subprocess.run(argv + ["--registers", log], capture_output=True, text=True, timeout=120)
            with open(log) as f:
                lines = f.read().splitlines()
            os.remove(log)
            check(r.returncode == 0 and len(lines) > 100, "%s --registers: exit %d, %d lines" %
                  (os.path.basename(argv[0]), r.returncode, len(lines)))
            fields = lines[-1].split()
            check(len(fields) == 5 and fields[1].startswith("0x") and fields[3] in ("R", "W"),
                  "%s --registers: a line reads %r" % (os.path.basename(argv[0]), lines[-1]))
        # --help names the scheme in every tool.
        for tool in [a.sim, a.stickfs, a.mp3dec, a.mkstick] + [t for t in (a.charshow_sim, a.lcdlog) if t]:
            r = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and "Exit status: 0" in r.stdout and "3 input error" in r.stdout,
                  os.path.basename(tool) + " --help does not give the exit statuses")
    finally:
        shutil.rmtree(empty)
        for name in ("x.wav", "x.img"):
            if os.path.exists(w + "/" + name):
                os.remove(w + "/" + name)


def case_scheme(a):
    """Every tool and script a user is pointed at keeps one scheme: 3 for a missing file and for an
    input it cannot use, 2 for an unknown option, 0 for --help (which ends with the scheme), each
    with a message that names the tool and the trouble."""
    w = a.work
    src = a.source
    tmp = tempfile.mkdtemp(prefix="scheme-", dir=w)
    try:
        junk = tmp + "/junk.bin"
        with open(junk, "wb") as f:
            f.write(junk_bytes(8192, 11))
        missing = tmp + "/no-such-file"
        locked = tmp + "/locked.bin"
        shutil.copy(junk, locked)
        os.chmod(locked, 0)
        run_player = src + "/boards/qemu/run-player"
        player_elf = os.path.join(a.qemu_dir or "", "boards/qemu/player/stickplayer-qemu.elf")
        # tool name, argv, [missing file], [unusable input] (None: the tool reads no input file)
        tools = [
            ("stickplayer-sim", [a.sim], ["--stick", missing], ["--stick", junk], "no FAT volume found"),
            ("charshow-sim", [a.charshow_sim], ["--vcd", missing + "/x.vcd"], None, None),
            ("mkstick", [a.mkstick], ["-o", tmp + "/x.img", missing], ["-o", tmp + "/x.img", "-l", tmp],
             "cannot read the list"),
            ("stickfs", [a.stickfs], ["ls", missing], ["ls", junk], "no FAT volume found"),
            ("mp3dec", [a.mp3dec], [missing, tmp + "/x.wav"], [junk, tmp + "/x.wav"], "no frame"),
            ("lcdlog", [a.lcdlog], [missing], ["--run", junk], "not an ARM ELF image"),
            ("run-player", [run_player], [missing, tmp + "/x.pcm"],
             [junk, tmp + "/x.pcm"] if os.path.exists(player_elf) else None, "no FAT volume found"),
            ("flash", [src + "/scripts/flash"], [missing], None, None),
            ("demo-plots", ["/usr/bin/python3", src + "/scripts/demo-plots"], [missing, missing, missing,
             tmp + "/a.png", tmp + "/b.png"], [junk, junk, junk, tmp + "/a.png", tmp + "/b.png"],
             "not what stickplayer-sim writes"),
        ]
        for name, argv, miss, bad, bad_words in tools:
            if argv[0] is None:
                continue
            rows = [(miss, 3, "no such file or folder"), (["--bogus"], 2, name + ": unknown option --bogus")]
            if bad is not None:
                rows.append((bad, 3, bad_words))
            # A file that cannot be read (root reads every file, so only for others).
            if os.geteuid() != 0 and name not in ("charshow-sim",):
                rows.append(([locked if x == missing else x for x in miss], 3, "permission denied"))
            for args, status, words in rows:
                r = subprocess.run(argv + args, capture_output=True, text=True, timeout=120)
                what = "%s %s" % (name, " ".join(os.path.basename(x) for x in args))
                check(r.returncode == status, "%s: exit %d, expected %d: %s" % (what, r.returncode, status, r.stderr))
                check(words in r.stderr, "%s: the message does not say '%s': %s" % (what, words, r.stderr))
                check(r.stderr.count("\n") <= 2 or status != 2 or name == "mkstick",
                      "%s: a usage error is a line or two, not %s" % (what, r.stderr))
            r = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and "Exit status: 0" in r.stdout and "3 input error" in r.stdout,
                  "%s --help: exit %d, and it does not end with the exit statuses: %s" % (name, r.returncode, r.stdout))
            check(not os.path.exists(tmp + "/x.img"), name + ": left an image behind")
        # A zero-byte image that exists is not a missing one.
        empty = tmp + "/empty.img"
        open(empty, "wb").close()
        for argv in ([a.sim, "--stick", empty], [run_player, empty, tmp + "/x.pcm"]):
            r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            check(r.returncode == 3 and "smaller than one block" in r.stderr,
                  "%s on an empty image: exit %d: %s" % (os.path.basename(argv[0]), r.returncode, r.stderr))
        # A number check's message gives the bound as a number a person reads.
        r = subprocess.run([a.charshow_sim, "--crystal-startup", "-1"], capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and len(r.stderr) < 120, "charshow-sim --crystal-startup -1: %d: %s" %
              (r.returncode, r.stderr))
        # The same file twice is a clash mkstick names.
        r = subprocess.run([a.mkstick, "-o", tmp + "/x.img", w + "/D.MP3", w + "/D.MP3"], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 3 and "/D.MP3 is on the stick twice" in r.stderr and not os.path.exists(tmp + "/x.img"),
              "mkstick with a file twice: exit %d: %s" % (r.returncode, r.stderr))
    finally:
        shutil.rmtree(tmp)


PLOT_CHECKS = r"""
import importlib.machinery, importlib.util, json, math, sys, wave
import numpy
loader = importlib.machinery.SourceFileLoader("demo_plots", sys.argv[1])
plots = importlib.util.module_from_spec(importlib.util.spec_from_loader("demo_plots", loader))
loader.exec_module(plots)
plots.np = numpy
work = sys.argv[2]
# The file's rate from its open event where the log has it, else the WAV's.
events = work + "/plots-rates.jsonl"
with open(events, "w") as f:
    for e in ({"t": 0.1, "sample": 0, "event": "open", "path": "/A.MP3", "result": 0, "rate": 22050},
              {"t": 0.2, "sample": 0, "event": "play"}, {"t": 1.2, "sample": 44108, "event": "stop"},
              {"t": 1.3, "sample": 44108, "event": "open", "path": "/B.MP3", "result": 0},
              {"t": 1.4, "sample": 44108, "event": "play"}, {"t": 2.4, "sample": 88216, "event": "stop"}):
        f.write(json.dumps(e) + "\n")
spans = plots.file_spans(events, 44108, 88216)
assert [(s["name"], s["rate"], s["start"], s["end"], s["t"]) for s in spans] ==     [("A.MP3", 22050, 0, 44108, 0.2), ("B.MP3", 44108, 44108, 88216, 1.4)], spans
# Digital silence is the floor, not a hole; a full-scale sine reads 0 dB.
db, _ = plots.levels_db(numpy.zeros(8192), 44108)
assert numpy.all(db == plots.FLOOR_DB), db.min()
n = numpy.arange(8192)
db, _ = plots.levels_db(numpy.sin(2 * math.pi * 46 * n / 2048), 44108)  # on a bin: no scalloping
assert abs(db.max()) < 0.1, db.max()
# Names are cut on characters.
cut = plots.short_name("Ünïcödé " * 10, 12)
assert len(cut) == 12 and cut.encode("utf-8").decode("utf-8") == cut, cut
"""


def case_plots(a):
    """The demo's pictures: drawn from a run's outputs, with the pieces they rest on checked: the file's
    rate from the log, silence as the floor, levels in dB of full scale, names cut on characters."""
    w = a.work
    plots = a.source + "/scripts/demo-plots"
    r = subprocess.run(["/usr/bin/python3", "-c", PLOT_CHECKS, plots, w], capture_output=True, text=True,
                       timeout=120)
    check(r.returncode == 0, "demo-plots' pieces: %s" % r.stderr)
    wav, events, vcd = w + "/plots.wav", w + "/plots.jsonl", w + "/plots.vcd"
    r = subprocess.run([a.sim, "-q", "--stick", w + "/audio.img", "--wav", wav, "--events", events, "--vcd", vcd],
                       capture_output=True, text=True, timeout=300)
    check(r.returncode == 0, "the run to draw: %s" % r.stderr)
    pngs = [w + "/plots-spectrogram.png", w + "/plots-leds.png"]
    r = subprocess.run(["/usr/bin/python3", plots, wav, events, vcd, *pngs], capture_output=True, text=True,
                       timeout=120)
    check(r.returncode == 0, "demo-plots: exit %d: %s" % (r.returncode, r.stderr))
    for png in pngs:
        with open(png, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", png + " is not a PNG")
        os.remove(png)
    for path in (wav, events, vcd, w + "/plots-rates.jsonl"):
        os.remove(path)


def child_peak_rss_kib():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def case_big(a):
    """A user's dd image of an 8 GiB stick is read block by block, never whole; a folder bigger than
    the old 16 MiB image plays, and its temporary image goes."""
    w = a.work
    tmp = tempfile.mkdtemp(prefix="big-", dir=w)
    try:
        big = tmp + "/stick8g.img"
        with open(big, "wb") as f:
            f.truncate(8 << 30)
        subprocess.run(["mkfs.fat", "-F", "32", big], check=True, capture_output=True)
        subprocess.run(["mcopy", "-i", big, w + "/A.MP3", "::A.MP3"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        # Peak memory of one run against a small stick's: each run in a child of its own, so
        # that ru_maxrss is of that run alone.
        def peak(stick, *flags):
            code = ("import resource, subprocess, sys\n"
                    "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
                    "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            events = tmp + "/peak.jsonl"
            out = subprocess.run([sys.executable, "-c", code, a.sim, "-q", "--stick", stick, "--events", events,
                                  *flags], capture_output=True, text=True, timeout=300, check=True).stdout.split()
            with open(events) as f:
                end = [json.loads(line) for line in f][-1]
            return int(out[0]), int(out[1]), end
        # The same at the transfer level and through the board's OTG FS driver.
        before = os.stat(big)
        for flags in ([], ["--board-usb"]):
            name = " ".join(["8 GiB image"] + flags)
            rc, small_kib, _ = peak(w + "/audio.img", *flags)
            check(rc == 0, "small stick %s: exit %d" % (flags, rc))
            rc, big_kib, end = peak(big, *flags)
            check(rc == 0 and end["reason"] == "done", "%s: exit %d, %s" % (name, rc, end))
            check(end["blocks_read"] < 4096, "%s: %d blocks read" % (name, end["blocks_read"]))
            check(end["write10"] == 0, "%s: %d WRITE(10)" % (name, end["write10"]))
            check(big_kib - small_kib < 64 * 1024, "%s: %d KiB at peak, a small stick %d KiB" %
                  (name, big_kib, small_kib))
        after = os.stat(big)
        check((after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns),
              "the 8 GiB image was written to")
        # 40 MiB of files: past the 16 MiB the image once had.
        folder = tmp + "/folder"
        os.makedirs(folder)
        shutil.copy(w + "/A.MP3", folder + "/A.MP3")
        with open(folder + "/filler.bin", "wb") as f:
            f.write(junk_bytes(1 << 16, 3) * 640)
        shutil.copy(w + "/B.MP3", folder + "/Z.MP3")
        private = tmp + "/tmp"
        os.makedirs(private)
        rc, err, evs = run_sim(a, "--stick", folder, env=dict(os.environ, TMPDIR=private))
        check(rc == 0, "40 MiB folder: exit %d: %s" % (rc, err))
        opened = [f["path"] for f in files(evs)]
        check(opened == ["/A.MP3", "/Z.MP3"], "40 MiB folder: opened %s" % opened)
        check(os.listdir(private) == [], "the folder's temporary image was left behind: %s" % os.listdir(private))
        # When mkstick fails (here: told to make too small an image) nothing is left behind
        # either, and both say what failed.
        small = tmp + "/mkstick-small"
        with open(small, "w") as f:
            f.write('#!/bin/sh\nexec "%s" -s 2048 "$@"\n' % a.mkstick)
        os.chmod(small, 0o755)
        rc, err, _ = run_sim(a, "--stick", folder, env=dict(os.environ, TMPDIR=private, STICK_MKSTICK=small))
        check(rc == 3 and "Disk full" in err and "could not make a stick image" in err,
              "a failed mkstick: exit %d: %s" % (rc, err))
        check(os.listdir(private) == [], "a failed mkstick left %s behind" % os.listdir(private))
    finally:
        shutil.rmtree(tmp)


def case_storm(a):
    """Audio requests at random instants preempt the file player anywhere, in reads and refills:
    every block handed over is still the next frame of the file, none twice, none left out."""
    img = a.work + "/audio.img"
    want = b"".join(ref(a, n) for n in AUDIO_FILES)
    for seed, mean_us in ((1, 20), (2, 5), (3, 60)):
        out = "%s/storm%d.raw" % (a.work, seed)
        r = subprocess.run([a.sim, "-q", "--stick", img, "--storm", str(mean_us), "--storm-seed", str(seed),
                            "--handovers", out], capture_output=True, text=True, timeout=300)
        check(r.returncode == 0, "storm run exited %d: %s" % (r.returncode, r.stderr))
        with open(out, "rb") as f:
            got = f.read()
        check(got == want, "storm seed %d: %d values handed over, %d expected, %s" %
              (seed, len(got) // 2, len(want) // 2, "equal length" if len(got) == len(want) else "lengths differ"))


def case_board_audio(a):
    """The board's audio driver over the register models plays the same samples, and the
    log has the same events, as the transfer-level driver; the codec's writes come on top."""
    img = a.work + "/audio.img"
    pcm, evs = simulate(a, img, "board_ref")
    bpcm, bevs = simulate(a, img, "board", "--board-audio")
    check(len(bpcm) == len(pcm), "--board-audio: %d sample frames, the transfer-level run %d" %
          (len(bpcm) // 4, len(pcm) // 4))
    check(bpcm == pcm, "--board-audio: the samples differ from the transfer-level run")
    # Times differ (a stop waits for the block in flight), and so do the sample counts
    # between blocks (the DMA moves them one by one); the calls, their arguments and
    # where each file's audio begins and ends do not.
    def calls(log):
        out = []
        for e in log:
            if e["event"] in ("codec", "end"):
                continue
            fields = {k: v for k, v in e.items() if k not in ("t", "sample")}
            if e["event"] in ("play", "stop"):
                fields["sample"] = e["sample"]
            out.append(fields)
        return out
    ref_calls, board_calls = calls(evs), calls(bevs)
    for i, (x, y) in enumerate(zip(ref_calls, board_calls)):
        check(x == y, "--board-audio: event %d is %s, the transfer-level run has %s" % (i, y, x))
    check(len(ref_calls) == len(board_calls), "--board-audio: %d events, the transfer-level run %d" %
          (len(board_calls), len(ref_calls)))
    codec = [(e["reg"], e["value"]) for e in bevs if e["event"] == "codec"]
    check((2, 0x9E) in codec and (2, 0x9F) in codec, "the codec is powered up and down")
    check(codec.count((0, 0x99)) == 1, "the codec is brought up once, not again for every file")
    # Block lengths that change: an MPEG-2 file (1152 values a frame) between MPEG-1 ones.
    w = a.work
    lame(w + "/src/d.wav", w + "/E.MP3", "-b", "32", "--resample", "22.05")
    with open(w + "/mixed.list", "w") as f:
        f.write("%s/D.MP3\n%s/E.MP3\n%s/B.MP3\n" % (w, w, w))
    subprocess.run([a.mkstick, "-o", w + "/mixed.img", "-s", "2048", "-l", w + "/mixed.list"], check=True)
    mpcm, mevs = simulate(a, w + "/mixed.img", "board_mixed_ref")
    bmpcm, bmevs = simulate(a, w + "/mixed.img", "board_mixed", "--board-audio")
    check(bmpcm == mpcm, "--board-audio: MPEG-1 and MPEG-2 files give other samples than the transfer level")
    check(calls(bmevs) == calls(mevs), "--board-audio: MPEG-1 and MPEG-2 files give other events")
    # All of the board's drivers at once, on the short stick.
    short = a.work + "/short.img"
    spcm, sevs = simulate(a, short, "board_all_ref")
    apcm, aevs = simulate(a, short, "board_all", "--board")
    check(apcm == spcm, "--board: the samples differ from the transfer-level run")
    check(calls(aevs) == calls(sevs), "--board: the events differ from the transfer-level run")


def case_board_usb(a):
    """The board's OTG FS driver over the register model plays the stick as the transfer-level
    controller does: the same WAV, the same events apart from their times, with quirks and a
    replug too."""
    img = a.work + "/short.img"

    def untimed(evs):
        return [{k: v for k, v in e.items() if k not in ("t", "sample", "ticks")} for e in evs]

    for name, flags in (("plain", []),
                        ("quirks", ["--quirk", "bulk-in-stall-once", "--quirk", "csw-bad-tag-once",
                                    "--quirk", "csw-long-once", "--quirk", "tur-not-ready=3"]),
                        ("replug", ["--unplug", "0.8", "--replug", "1.3"])):
        pcm, evs = simulate(a, img, "usb_" + name, *flags)
        board_pcm, board_evs = simulate(a, img, "board_usb_" + name, "--board-usb", *flags)
        check(pcm == board_pcm, "%s: the WAV through the board's driver differs (%d against %d bytes)" %
              (name, len(board_pcm), len(pcm)))
        check(untimed(evs) == untimed(board_evs), "%s: the event logs differ" % name)
        fs = files(board_evs)
        walks = 2 if name == "replug" else 1
        check([f["path"] for f in fs] == ["/D.MP3"] * walks, "%s: opens %s" % (name, [f["path"] for f in fs]))
        for f in fs:
            check(segment(board_pcm, f) == ref(a, "D.MP3"), name + ": samples differ from mp3dec's decode")


def mpg123_pcm(path):
    """libmpg123's decode (the mpg123 program): every frame, the Info frame not played, mono as two channels."""
    r = subprocess.run(["mpg123", "-q", "--no-gapless", "--stereo", "-e", "s16", "-s", path],
                       capture_output=True, check=True)
    return r.stdout


def samples(pcm):
    return struct.unpack("<%dh" % (len(pcm) // 2), pcm)


def max_difference(x, y):
    return max((abs(p - q) for p, q in zip(samples(x), samples(y))), default=0)


def case_rates(a):
    """Every file at its own rate, at the transfer level and over the register models: the
    rate in its open event, its set-up values, its own WAV at the rate it played at, and
    its samples within 1 LSB of libmpg123's (the Info frame not played). A file spliced
    from two rates keeps the first and plays the other part as silence of the same pace."""
    w = a.work + "/rates"
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    # name, rate, channels, lame's options
    table = [("A44.MP3", 44100, 2, ["-b", "128"]), ("B48.MP3", 48000, 2, ["-b", "160"]),
             ("C22.MP3", 22050, 2, ["-b", "64"]), ("D8.MP3", 8000, 1, ["-m", "m", "-b", "16"])]
    for name, rate, channels, opts in table:
        tone_wav(w + "/" + name + ".wav", rate, channels, 0.7, 330.0)
        lame(w + "/" + name + ".wav", w + "/" + name, *opts, "--resample", "%g" % (rate / 1000.0))
    with open(w + "/SPLICE.MP3", "wb") as f:
        for name in ("A44.MP3", "B48.MP3"):
            with open(w + "/" + name, "rb") as g:
                f.write(g.read())
    names = [t[0] for t in table] + ["SPLICE.MP3"]
    with open(w + "/rates.list", "w") as f:
        f.write("".join(w + "/" + n + "\n" for n in names))
    subprocess.run([a.mkstick, "-o", w + "/rates.img", "-s", "2048", "-l", w + "/rates.list"], check=True)
    refs = {n: mpg123_pcm(w + "/" + n) for n in names[:-1]}
    nominal = dict((t[0], t[1]) for t in table)
    nominal["SPLICE.MP3"] = 44100

    wavs = {}
    for level, flags in (("transfer", []), ("board", ["--board"])):
        wav_dir = "%s/%s-wavs" % (w, level)
        _, evs = simulate(a, w + "/rates.img", "rates/" + level, "--wav-dir", wav_dir, *flags)
        fs = files(evs)
        check([f["path"][1:] for f in fs] == names, "%s: opened %s" % (level, [f["path"] for f in fs]))
        got = sorted(os.listdir(wav_dir))
        check(got == ["%03d-%s.wav" % (i + 1, n) for i, n in enumerate(names)], "%s: WAVs %s" % (level, got))
        for f, wav_name in zip(fs, got):
            name = f["path"][1:]
            rate = nominal[name]
            what = "%s, %s" % (level, name)
            open_event = [e for e in evs if e["event"] == "open" and e["path"] == f["path"]][0]
            check(abs(open_event.get("rate", 0) - EXACT_RATES[rate]) < 0.0005,
                  "%s: the open event says %s Hz" % (what, open_event.get("rate")))
            check(driver_calls(f) == play_sequence(SETUPS[rate]), "%s: driver calls %s" % (what, driver_calls(f)))
            check(not any(e["event"] == "underrun" for e in f["events"]), what + ": underruns")
            with wave.open(wav_dir + "/" + wav_name) as wf:
                check(wf.getframerate() == BOARD_RATES[rate] and wf.getnchannels() == 2,
                      "%s: its WAV is at %d Hz" % (what, wf.getframerate()))
                pcm = wf.readframes(wf.getnframes())
            wavs[(level, name)] = pcm
            if name == "SPLICE.MP3":
                # The 44.1 kHz part as it plays alone, then one frame's silence (1152 sample
                # frames at 44.1 kHz) for each 48 kHz frame, its Info frame among them.
                first = refs["A44.MP3"]
                frames_48k = len(refs["B48.MP3"]) // 4 // 1152 + 1
                check(len(pcm) == len(first) + 4 * 1152 * frames_48k,
                      "%s: %d sample frames, expected %d + %d x 1152" %
                      (what, len(pcm) // 4, len(first) // 4, frames_48k))
                check(max_difference(pcm[:len(first)], first) <= 1, what + ": the 44.1 kHz part differs")
                check(not any(pcm[len(first):]), what + ": the 48 kHz part is not silent")
            else:
                ref = refs[name]
                check(len(pcm) == len(ref), "%s: %d sample frames, libmpg123 gives %d" %
                      (what, len(pcm) // 4, len(ref) // 4))
                diff = max_difference(pcm, ref)
                check(diff <= 1, "%s: samples differ from libmpg123's by up to %d" % (what, diff))
    for name in names:
        check(wavs[("board", name)] == wavs[("transfer", name)], name + ": the register models play other samples")
    shutil.rmtree(w)


def lcd_lines(evs):
    return [(e["line1"], e["line2"]) for e in evs if e["event"] == "lcd"]


def case_display(a):
    """The display while the stick plays: titles and artists from the tags (or the file's name),
    a long title scrolling at 320 kbps with no underrun, the stick's states; the audio is the same
    without the display."""
    w = a.work + "/display"
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w + "/stick")
    tone_wav(w + "/a.wav", 44100, 2, 12.0, 330.0)
    long_title = "Eine lange \u00dcberschrift, die scrollt und scrollt"
    lame(w + "/a.wav", w + "/stick/01 Long.mp3", "-b", "320", "--id3v2-only", "--id3v2-latin1",
         "--tt", long_title, "--ta", "M\u00f6tley Cr\u00fce")
    lame(w + "/a.wav", w + "/stick/02.mp3", "-b", "320", "--id3v2-only", "--id3v2-utf16",
         "--tt", "Caf\u00e9 \u00c4ra", "--ta", "Bj\u00f6rk")
    lame(w + "/a.wav", w + "/stick/Zw\u00f6lf T\u00f6ne.mp3", "-b", "320")
    subprocess.run([a.mkstick, "-o", w + "/stick.img", w + "/stick"], check=True,
                   capture_output=True)
    pcm, evs = simulate(a, w + "/stick.img", "display")
    check(not any(e["event"] == "underrun" for e in evs), "display: underruns while scrolling")
    lines = lcd_lines(evs)
    check(lines[0] == (" " * 16, " " * 16), "display: starts blank: %s" % lines[:2])
    check(("Reading stick   ", " " * 16) in lines, "display: no 'Reading stick' in %s" % lines[:4])
    def shown(line1, line2_start):
        return any(l1 == line1 and l2.startswith(line2_start) for l1, l2 in lines)
    check(shown(long_title[:16], "1/3 "), "display: the first title and its place: %s" % lines[:8])
    check(shown(long_title[1:17], "1/3 "), "display: the title's first scroll step")
    tail = long_title[-16:]
    check(any(l1 == tail for l1, _ in lines), "display: the title's end never shows")
    check(any(l2.startswith("M\u00f6tley Cr\u00fce 0:0") for _, l2 in lines),
          "display: the artist and the time: %s" % sorted(set(l2 for _, l2 in lines))[:10])
    check(shown("Caf\u00e9 \u00c4ra        ", "2/3 "), "display: the UTF-16 tag")
    check(any(l2.startswith("Bj\u00f6rk      ") for _, l2 in lines), "display: the UTF-16 artist")
    check(shown("Zw\u00f6lf T\u00f6ne      ", "3/3         0:0"), "display: the file's name")
    check(lines[-1] == ("Done            ", "3 files played  "), "display: ends on %s" % (lines[-1],))
    end = evs[-1]
    check(end["lcd_line1"] == "Done            ", "display: the end event's display: %s" % end)
    # One step is an address and four characters: 5 x 4,000 wait passes at 168 MHz.
    check(0 < end["lcd_stretch_ns"] <= 900000, "display: a stretch of %d ns" % end["lcd_stretch_ns"])
    # The times the scroll steps at: every 350 ms while it moves.
    first_seen = {}
    for e in evs:
        if e["event"] == "lcd":
            first_seen.setdefault(e["line1"], e["t"])
    moves = [first_seen[long_title[k:k + 16]] for k in range(1, 8)]
    gaps = [round(b - t, 2) for t, b in zip(moves, moves[1:])]
    check(all(0.33 <= g <= 0.37 for g in gaps[:6]), "display: scroll steps %s s apart" % gaps)
    bare, _ = simulate(a, w + "/stick.img", "display_off", "--no-display")
    check(pcm == bare, "display: the audio differs with the display on")

    # The stick's states, each as the display shows it at the end of the run.
    with open(w + "/zero.img", "wb") as f:
        f.truncate(1 << 20)
    os.makedirs(w + "/none")
    with open(w + "/none/README.TXT", "w") as f:
        f.write("no music here\n")
    subprocess.run([a.mkstick, "-o", w + "/none.img", w + "/none"], check=True, capture_output=True)
    table = [
        ([], w + "/none.img", ("No MP3 files    ", " " * 16)),
        ([], w + "/zero.img", ("No FAT volume   ", "on this stick   ")),
        (["--quirk", "block-size=4096"], w + "/stick.img", ("Stick refused:  ", "blocks not 512 B")),
        (["--quirk", "capacity-2tib"], w + "/stick.img", ("Stick refused:  ", "over 2 TiB      ")),
        (["--unplug", "1"], w + "/stick.img", ("Insert a stick  ", " " * 16)),
        # Its bring-up fails for good (the host stack goes on trying behind it).
        (["--quirk", "tur-not-ready=1000000"], w + "/stick.img", ("Stick failed    ", "to start up     ")),
    ]
    for flags, stick, want in table:
        name = " ".join([os.path.basename(stick)] + flags)
        rc, err, evs = run_sim(a, "--stick", stick, *flags)
        end = evs[-1]
        check((end["lcd_line1"], end["lcd_line2"]) == want, "%s: the display ends on %s" %
              (name, (end["lcd_line1"], end["lcd_line2"])))
        check("violation" not in err, "%s: %s" % (name, err))


def add_tool_args(p):
    """The work folder and the tools' paths, as the test runner passes them to every case script."""
    p.add_argument("--work", required=True)
    p.add_argument("--sim")
    p.add_argument("--sim-preempt")
    p.add_argument("--mp3dec")
    p.add_argument("--mkstick")
    p.add_argument("--stickfs")
    p.add_argument("--charshow-sim")
    p.add_argument("--lcdlog")
    p.add_argument("--source", help="the source tree, for the scripts")
    p.add_argument("--qemu-dir", help="the build tree of the QEMU images")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("case", choices=["setup", "walk", "audio", "preempt", "button", "answer", "junk", "leds",
                                    "faults", "storm", "long", "ending", "exits", "big", "board_usb",
                                    "board_audio", "rates", "summary", "board_modes", "scheme", "plots",
                                    "display"])
    add_tool_args(p)
    a = p.parse_args()
    {"setup": setup, "walk": case_walk, "audio": case_audio, "preempt": case_preempt, "button": case_button,
     "answer": case_answer, "junk": case_junk, "leds": case_leds,
     "faults": case_faults, "storm": case_storm, "long": case_long, "ending": case_ending,
     "exits": case_exits, "big": case_big, "board_usb": case_board_usb,
     "board_audio": case_board_audio, "rates": case_rates, "summary": case_summary,
     "board_modes": case_board_modes, "scheme": case_scheme, "plots": case_plots,
     "display": case_display}[a.case](a)
    print("ok: " + a.case)


if __name__ == "__main__":
    main()
