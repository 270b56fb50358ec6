#!/usr/bin/env python3
"""End-to-end cases of the player on the simulated board: streams made by lame, sticks by mkstick, audio checked against mp3dec."""
import argparse
import json
import math
import os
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
        check(w.getframerate() == 44108 and w.getnchannels() == 2, name + ": WAV is not 44108 Hz stereo")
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


PLAY_SEQUENCE = [("audio_init", [271, 2, 6, 0]), ("volume", 175), ("play", None), ("stop", None),
                 ("audio_init", [271, 2, 6, 0]), ("volume", 0), ("close", None)]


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
    check(end["event"] == "end" and 0 <= end["t"] * 1000 - end["ticks"] < 2,
          "%d SysTick interrupts in %.6f s" % (end.get("ticks", -1), end["t"]))
    for f in fs:
        if f["path"] == "/BAD.MP3":
            check(f["result"] != 0 and not f["events"], "a file that cannot be opened is passed over quietly")
        else:
            check(f["result"] == 0, f["path"] + " did not open")
            if f["path"] != "/EMPTY.MP3" or driver_calls(f):
                check(driver_calls(f) == PLAY_SEQUENCE, "%s: driver calls %s" % (f["path"], driver_calls(f)))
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
    release = [e["t"] for e in evs if e["event"] == "release"][0]
    check(fs[0]["stop_t"] >= t_press, "A stopped before the press")
    check(fs[1]["t"] >= release, "B opened before the button was released")
    for f in fs[1:]:
        check(segment(pcm, f) == ref(a, f["path"][1:]), f["path"] + " after a held press: audio differs")
    # A press that begins and ends between two refills does nothing.
    reads = [e["t"] for e in base if e["event"] == "read" and fa["t"] < e["t"] < fa["stop_t"]]
    gaps = [(t1, t2) for t1, t2 in zip(reads, reads[1:]) if t2 - t1 > 0.1]
    check(gaps, "no gap between refills to press in")
    t1, t2 = gaps[0]
    pcm2, evs2 = simulate(a, img, "button_between", "--press", "%.4f:%.4f" % (t1 + 0.02, (t2 - t1) - 0.05))
    check(pcm2 == base_pcm, "a press between two refills changed the audio")
    check([e for e in evs2 if e["event"] not in ("press", "release")] == base, "... or the events")
    check(fb["path"] == "/B.MP3", "B follows A")
    # Overlapping presses are one hold: one press, released when the later one ends.
    _, evs3 = simulate(a, img, "button_overlap", "--press", "%.3f:1.0" % t_press,
                       "--press", "%.3f:1.0" % (t_press + 0.5))
    edges = [(e["event"], e["t"]) for e in evs3 if e["event"] in ("press", "release")]
    check([k for k, _ in edges] == ["press", "release"] and abs(edges[1][1] - edges[0][1] - 1.5) < 1e-6,
          "overlapping presses gave %s" % edges)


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


def run_sim(a, *args, env=None):
    """stickplayer-sim as a user runs it: exit status, standard error, and the event log."""
    fd, events = tempfile.mkstemp(prefix="events-", suffix=".jsonl", dir=a.work)
    os.close(fd)
    try:
        r = subprocess.run([a.sim, "-q", "--events", events, *args], capture_output=True, text=True,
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
    check(0 <= end["t"] * 1000 - end["ticks"] < 2, "long: %d ticks in %.3f s" % (end["ticks"], end["t"]))
    f = files(evs)[0]
    check(not any(e["event"] == "underrun" for e in f["events"]), "long: underruns")
    check(segment(pcm, f) == ref(a, "LONG"), "long: %d sample frames, mp3dec gives %d" %
          (len(segment(pcm, f)) // 4, len(ref(a, "LONG")) // 4))
    for name in ("long.img", "LONG.MP3", "LONG.pcm", "long.wav"):
        os.remove(w + "/" + name)


def case_ending(a):
    """The end rule: the run ends once the firmware idles with no plug event to come, and says why."""
    img = a.work + "/audio.img"
    with open(a.work + "/zero.img", "wb") as f:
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
        ([], a.work + "/zero.img", "no-volume", 0, False, 3),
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
    os.remove(a.work + "/zero.img")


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
        def peak(stick):
            code = ("import resource, subprocess, sys\n"
                    "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
                    "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            events = tmp + "/peak.jsonl"
            out = subprocess.run([sys.executable, "-c", code, a.sim, "-q", "--stick", stick, "--events", events],
                                 capture_output=True, text=True, timeout=300, check=True).stdout.split()
            with open(events) as f:
                end = [json.loads(line) for line in f][-1]
            return int(out[0]), int(out[1]), end
        rc, small_kib, _ = peak(w + "/audio.img")
        check(rc == 0, "small stick: exit %d" % rc)
        rc, big_kib, end = peak(big)
        check(rc == 0 and end["reason"] == "done", "8 GiB image: exit %d, %s" % (rc, end))
        check(end["blocks_read"] < 4096, "8 GiB image: %d blocks read" % end["blocks_read"])
        check(big_kib - small_kib < 64 * 1024, "8 GiB image: %d KiB at peak, a small stick %d KiB" %
              (big_kib, small_kib))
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


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("case", choices=["setup", "walk", "audio", "preempt", "button", "faults", "storm",
                                    "long", "ending", "exits", "big", "board_usb", "board_audio", "display"])
    p.add_argument("--work", required=True)
    p.add_argument("--sim")
    p.add_argument("--sim-preempt")
    p.add_argument("--mp3dec")
    p.add_argument("--mkstick")
    p.add_argument("--stickfs")
    p.add_argument("--charshow-sim")
    p.add_argument("--lcdlog")
    a = p.parse_args()
    {"setup": setup, "walk": case_walk, "audio": case_audio, "preempt": case_preempt, "button": case_button,
     "faults": case_faults, "storm": case_storm, "long": case_long, "ending": case_ending,
     "exits": case_exits, "big": case_big, "board_usb": case_board_usb,
     "board_audio": case_board_audio, "display": case_display}[a.case](a)
    print("ok: " + a.case)


if __name__ == "__main__":
    main()
