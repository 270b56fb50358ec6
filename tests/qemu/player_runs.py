#!/usr/bin/env python3
"""The player's ARM image under QEMU against stickplayer-sim: sticks made by lame and mkstick, runs of both, their PCM and logs compared.

Used by the CTest cases (tests/qemu/player-vs-sim) and by the player benchmark (bench/player/run)."""
import json
import math
import os
import random
import re
import struct
import subprocess
import wave

RATE = 44100


def tone_wav(path, rate, channels, seconds, base_hz, noise=0.0, seed=1):
    """Plucked notes, with white noise mixed in when asked: noise makes every granule dense."""
    rng = random.Random(seed)
    n = int(rate * seconds)
    notes = [base_hz * r for r in (1.0, 1.25, 1.5, 2.0, 1.5, 1.25)]
    step = max(1, n // len(notes))
    frames = bytearray()
    for i in range(n):
        k = min(i // step, len(notes) - 1)
        t = (i - k * step) / rate
        env = math.exp(-3.0 * t) * min(1.0, (i - k * step) / 60.0)
        v = 0.35 * env * (math.sin(2 * math.pi * notes[k] * t) + 0.3 * math.sin(6 * math.pi * notes[k] * t))
        left = v + noise * (rng.random() * 2 - 1)
        right = v * 0.7 + noise * (rng.random() * 2 - 1)
        if channels == 1:
            frames += struct.pack("<h", int(30000 * max(-1.0, min(1.0, left))))
        else:
            frames += struct.pack("<hh", int(30000 * max(-1.0, min(1.0, left))),
                                  int(30000 * max(-1.0, min(1.0, right))))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def lame(src, dst, *args):
    subprocess.run(["lame", "--quiet", *args, src, dst], check=True)


def make_stick(work, mkstick, name, files, size_kib=8192):
    """files: (name on the stick, bytes or a path) in directory order."""
    os.makedirs(work + "/" + name, exist_ok=True)
    items = []
    for stick_name, content in files:
        path = work + "/" + name + "/" + stick_name
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        else:
            with open(content, "rb") as f, open(path, "wb") as g:
                g.write(f.read())
        items.append(path)
    image = work + "/" + name + ".img"
    subprocess.run([mkstick, "-o", image, "-s", str(size_kib), *items], check=True)
    return image


def file_blocks(image, short_name):
    """First LBA of a root file on a FAT12/16 image made by mkstick (no MBR), and the blocks per cluster."""
    with open(image, "rb") as f:
        bs = f.read(512)
        bps, spc = struct.unpack_from("<HB", bs, 11)
        reserved, nfats, root_entries = struct.unpack_from("<HBH", bs, 14)
        fatsz = struct.unpack_from("<H", bs, 22)[0]
        root = reserved + nfats * fatsz
        data = root + (root_entries * 32 + bps - 1) // bps
        f.seek(root * bps)
        raw = f.read(root_entries * 32)
    for i in range(root_entries):
        e = raw[32 * i:32 * i + 32]
        if e[:11] == short_name:
            cluster = struct.unpack_from("<H", e, 26)[0]
            return data + (cluster - 2) * spc, spc
    raise SystemExit("no root entry %r in %s" % (short_name, image))


class Run:
    """What one player run gave: the PCM bytes, the opens in order, the walk results, the underruns and the figures."""

    def __init__(self, pcm, opens, walk_ends, underruns, figures, code, events=(), setups=()):
        self.pcm = pcm
        self.opens = opens            # [(path, result, frame index at the open)]
        self.walk_ends = walk_ends
        self.underruns = underruns    # [frame index]
        self.figures = figures        # {name: [values]} from the image's report
        self.code = code
        self.events = events          # the simulator's event log, as parsed JSON
        self.setups = setups          # QEMU: [([N, R, DIV, ODD], rate in mHz, frame index, ns)] per InitializeAudio


def run_sim(sim, image, out, quirks=(), press=None, plugs=()):
    """plugs: ("unplug" or "replug", seconds of virtual time), for both runners alike."""
    wav = out + ".wav"
    events = out + ".jsonl"
    cmd = [sim, "--stick", image, "--wav", wav, "--events", events, "--quiet"]
    if press is not None:
        cmd += ["--press", "%.6f" % press]
    for what, at in plugs:
        cmd += ["--" + what, "%.6f" % at]
    for q in quirks:
        cmd += ["--quirk", q]
    code = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    with wave.open(wav) as w:
        pcm = w.readframes(w.getnframes())
    opens, walk_ends, underruns = [], [], []
    log = [json.loads(line) for line in open(events)]
    for e in log:
        if e["event"] == "open":
            opens.append((e["path"], e["result"], e["sample"]))
        elif e["event"] == "walk_end":
            walk_ends.append(e["result"])
        elif e["event"] == "underrun":
            underruns.append(e["sample"])
    return Run(pcm, opens, walk_ends, underruns, {}, code, log)


def run_qemu(run_player, elf, image, out, quirks=(), shift=3, timeout=600, press=None, split_stacks=False,
             plugs=(), no_display=False):
    pcm_path = out + ".pcm"
    cmd = [run_player, "--image", elf, "--shift", str(shift), "--timeout", str(timeout)]
    if no_display:
        cmd += ["--no-display"]
    if split_stacks:
        cmd += ["--stacks", "split"]
    for what, at in plugs:
        cmd += ["--" + what, "%.6f" % at]
    if press is not None:
        cmd += ["--press", str(press)]
    for q in quirks:
        cmd += ["--quirk", q]
    cmd += [image, pcm_path]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, universal_newlines=True)
    with open(out + ".log", "w") as f:
        f.write(p.stdout)
    if p.returncode == 77:
        raise SystemExit(77)
    opens, walk_ends, underruns, figures, setups = [], [], [], {}, []
    for line in p.stdout.splitlines():
        m = re.match(r"^audio_init (\d+) (\d+) (\d+) (\d+) rate (\d+) at (\d+) ns (\d+)$", line)
        if m:
            v = [int(x) for x in m.groups()]
            setups.append((v[:4], v[4], v[5], v[6]))
            continue
        m = re.match(r"^open (.*) (\d+) at (\d+)$", line)
        if m:
            opens.append((m.group(1), int(m.group(2)), int(m.group(3))))
            continue
        m = re.match(r"^walk_end (\d+)$", line)
        if m:
            walk_ends.append(int(m.group(1)))
            continue
        m = re.match(r"^underrun \d+ at (\d+)$", line)
        if m:
            underruns.append(int(m.group(1)))
            continue
        parts = line.split()
        if parts and re.match(r"^[a-z_]+$", parts[0]) and parts[0] not in ("walk", "end"):
            figures[parts[0]] = parts[1:]
    pcm = open(pcm_path, "rb").read() if os.path.exists(pcm_path) else b""
    return Run(pcm, opens, walk_ends, underruns, figures, p.returncode, setups=setups)


def figure(run, name, key=None):
    """A value of the image's report: `name v` or `name ... key v ...`."""
    values = run.figures[name]
    if key is None:
        return float(values[0])
    return float(values[values.index(key) + 1])
