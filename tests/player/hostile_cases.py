#!/usr/bin/env python3
"""Hostile sticks on the simulated board: names no formatter writes, and chains that loop; images patched at test time."""
import argparse
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from sim_cases import add_tool_args, check, files, root_entry, run_sim, simulate

# Long names a stick can hold although VFAT forbids them, each with the same-length name
# mtools writes first. Built into a path, the first two would open files inside DIR.
HOSTILE_LONG = [
    ("DIR_SECRET.MP3", "DIR/SECRET.MP3"),
    ("Dir_Secr.mp3", "Dir\\\\Secr.mp3"),
    ("tab_in_name.mp3", "tab\\tin_name.mp3"),
    ("colon_name.mp3", "colon:name.mp3"),
    ("quote_name.mp3", 'quote"name.mp3'),
    ("star_names.mp3", "star*names.mp3"),
    ("query_name.mp3", "query?name.mp3"),
    ("angle_names.mp3", "angle<name>.mp3"),
    ("pipe_names.mp3", "pipe|names.mp3"),
]
# Short names (11 raw bytes, no long name): OEM code-page bytes, a 0x05 lead that stands
# for 0xE5, and one holding a separator that is no name at all.
HOSTILE_SHORT = [
    ("JUNK    MP3", b"\x99UNK    MP3"),  # its chain starts outside the volume: the summary names it
    ("ALBUM   MP3", b"\x8eLBUM   MP3"),
    ("ETUDE   MP3", b"\x05TUDE   MP3"),
    ("SECRMP3 MP3", b"DIR/SECRMP3"),
]


def rename_entry(a, image, *renames):
    subprocess.run([os.path.join(os.path.dirname(a.mkstick), "rename-entry"), image, *renames], check=True)


def short_arg(old, new):
    return "short:%s=%s" % (old, "".join("\\x%02x" % b for b in new))


def listing(a, image):
    """stickfs's listing: (short name, long name) per root entry, as bytes."""
    out = subprocess.run([a.stickfs, "ls", image], capture_output=True, check=True).stdout
    rows = []
    for line in out.split(b"\n"):
        if line:
            attr, short, lfn = (line.split(b"\t", 2) + [b"", b""])[:3]
            rows.append((short, lfn))
    return rows


def names_stick(a):
    """The root: DIR (holding SECRET.MP3 and SECR.MP3, both B.MP3) and D.MP3 under every hostile name."""
    w = a.work
    image = w + "/names.img"
    d, b = w + "/D.MP3", w + "/B.MP3"
    items = [(b, "DIR/SECRET.MP3"), (b, "DIR/SECR.MP3")]
    items += [(d, old) for old, _ in HOSTILE_LONG]
    items += [(d, old[:8].strip() + "." + old[8:].strip()) for old, _ in HOSTILE_SHORT]
    with open(w + "/names.list", "w") as f:
        for src, dst in items:
            f.write(src + "\t" + dst + "\n")
    subprocess.run([a.mkstick, "-o", image, "-s", "2048", "-l", w + "/names.list"], check=True)
    rename_entry(a, image, *["long:%s=%s" % (old, new) for old, new in HOSTILE_LONG],
                 *[short_arg(old, new) for old, new in HOSTILE_SHORT])
    off, _ = root_entry(image, HOSTILE_SHORT[0][1])
    with open(image, "r+b") as f:
        f.seek(off + 26)
        f.write(struct.pack("<H", 0xFF0))
    return image


def case_names(a):
    """A listed name that is not one path element is opened by its short name, or passed over;
    every name reaches the event log, the summary and the progress line as text."""
    image = names_stick(a)
    rows = listing(a, image)
    by_long = {lfn.decode("utf-8"): short for short, lfn in rows if lfn}
    oem = [new for _, new in HOSTILE_SHORT]
    # What code page 437 makes of the OEM bytes (0x05 delivered as 0xE5); the separator one is
    # passed over.
    shown_short = ["/" + (b"\xe5" + n[1:] if n[0] == 5 else n)[:8].rstrip().decode("cp437") + "." +
                   n[8:].decode("cp437") for n in oem if b"/" not in n]
    expected = ["/" + by_long[new.encode().decode("unicode_escape")].decode() for _, new in HOSTILE_LONG]
    expected += shown_short

    w = a.work
    wav, events, vcd = w + "/names.wav", w + "/names.jsonl", w + "/names.vcd"
    # On a terminal, so that the progress line is drawn too.
    master, slave = pty.openpty()
    r = subprocess.run([a.sim, "--stick", image, "--wav", wav, "--events", events, "--vcd", vcd, "--speed", "4"],
                       stdout=subprocess.PIPE, stderr=slave, timeout=300)
    os.close(slave)
    terminal = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        terminal += chunk
    os.close(master)
    text = terminal.decode("utf-8")  # fails the case if the terminal got anything but UTF-8
    check(r.returncode == 0, "names: exit %d: %s" % (r.returncode, text))
    _, evs = simulate(a, image, "names-quiet")
    got = [f["path"] for f in files(evs)]
    check(got == expected, "names: opened %s, expected %s" % (got, expected))
    # The entry with no name to open it by is passed over, and said so; the display's count,
    # made before the walk, follows the walk's rule: it counts just the files the walk opens.
    passed = [e["name"] for e in evs if e["event"] == "skipped" and "path element" in e["reason"]]
    check(passed == ["DIR/SECR.MP3"], "names: passed over as no path element: %s" % passed)
    counts = {m.group(1) for e in evs if e["event"] == "lcd" for m in [re.search(r"\d+/(\d+)", e["line2"])] if m}
    check(counts == {str(len(got))}, "names: the display counted %s of %d files" % (counts, len(got)))
    check(evs[-1]["event"] == "end" and evs[-1]["reason"] == "done", "names: ended %s" % evs[-1])
    # Each plays D.MP3's own samples: none of them reached B.MP3 inside DIR.
    lengths = {f["end"] - f["start"] for f in files(evs) if f["result"] == 0}
    check(len(lengths) == 1, "names: files played %s sample frames" % sorted(lengths))
    with open(events, encoding="utf-8") as f:
        logged = f.read()
    for name in shown_short:
        check(name in logged, "names: %s missing from the log" % name)
    # The progress line was drawn, and the summary names the file that could not be opened.
    junk = shown_short[0]
    check("LEDs" in text and ("could not open: %s (FR_INT_ERR)" % junk) in text,
          "names: the terminal showed %r" % text[-400:])
    check(os.path.getsize(vcd) > 0 and os.path.getsize(wav) > 44, "names: VCD or WAV empty")
    for p in (wav, events, vcd, image):
        os.remove(p)


# ---- chains that loop -----------------------------------------------------------

def boot(img):
    bps, spc, reserved, nfats, root_entries = struct.unpack_from("<HBHBH", img, 11)
    fatsz = struct.unpack_from("<H", img, 22)[0] or struct.unpack_from("<I", img, 36)[0]
    fat32 = struct.unpack_from("<H", img, 22)[0] == 0
    fat = reserved * bps
    data = (reserved + nfats * fatsz) * bps + root_entries * 32
    return fat32, fat, data, spc * bps


def root_entry_offset(img, fat32, data, cluster_bytes, fat, short):
    if fat32:
        start = data + (struct.unpack_from("<I", img, 44)[0] - 2) * cluster_bytes
        span = cluster_bytes
    else:
        start = data - struct.unpack_from("<H", img, 17)[0] * 32
        span = struct.unpack_from("<H", img, 17)[0] * 32
    for off in range(start, start + span, 32):
        if img[off:off + 11] == short:
            return off
    raise SystemExit("FAIL: no entry %r" % short)


def loop_stick(a, name, fat_type, size_kib, loop, stride, first):
    """LOOP.MP3 plays D.MP3 from a chain of `loop` clusters that comes back to its start; its
    links hop back across `stride` FAT sectors (cluster k at first + (stride - 1 - k % stride)
    * per_sector + k // stride), a step back at once, and it says it is four laps long.
    NEXT.MP3 follows it."""
    w = a.work
    image = "%s/%s.img" % (w, name)
    subprocess.run([a.mkstick, "-o", image, "-F", str(fat_type), "-s", str(size_kib), "--mkfs", "-s 1",
                    w + "/D.MP3", w + "/B.MP3"], check=True)
    with open(image, "rb") as f:
        img = bytearray(f.read())
    fat32, fat, data, cluster_bytes = boot(img)
    width = 4 if fat32 else 2
    per_sector = 512 // width
    entry = root_entry_offset(img, fat32, data, cluster_bytes, fat, b"D       MP3")
    start = struct.unpack_from("<H", img, entry + 26)[0] | (struct.unpack_from("<H", img, entry + 20)[0] << 16)
    size = struct.unpack_from("<I", img, entry + 28)[0]
    at = data + (start - 2) * cluster_bytes
    stream = bytes(img[at:at + size])  # mtools wrote it in one run
    chain = [first + (stride - 1 - k % stride) * per_sector + k // stride for k in range(loop)]
    assert len(set(chain)) == loop and max(chain) < (len(img) - data) // cluster_bytes + 2
    for k, c in enumerate(chain):
        struct.pack_into("<I" if fat32 else "<H", img, fat + c * width, chain[(k + 1) % loop])
        piece = stream[k * cluster_bytes:(k + 1) * cluster_bytes]
        at = data + (c - 2) * cluster_bytes
        img[at:at + len(piece)] = piece
    struct.pack_into("<H", img, entry + 26, chain[0] & 0xFFFF)
    struct.pack_into("<H", img, entry + 20, chain[0] >> 16)
    struct.pack_into("<I", img, entry + 28, 4 * loop * cluster_bytes)
    img[entry:entry + 11] = b"LOOP    MP3"
    nxt = root_entry_offset(img, fat32, data, cluster_bytes, fat, b"B       MP3")
    img[nxt:nxt + 11] = b"NEXT    MP3"
    with open(image, "wb") as f:
        f.write(img)
    return image, loop * cluster_bytes


def case_loops(a):
    """A looping chain costs what playing it costs: the first byte plays after a handful of
    READ(10), and the file ends within three laps, where the walk goes on."""
    table = [
        # name, FAT, KiB, clusters in the loop, FAT sectors it hops over, its first cluster
        ("loop2048", 16, 16384, 2048, 8, 300),
        ("loop65536", 32, 34816, 65536, 512, 300),
    ]
    for name, fat_type, kib, loop, stride, first in table:
        image, lap = loop_stick(a, name, fat_type, kib, loop, stride, first)
        # Until the first byte plays: the stick is pulled out a millisecond after it.
        _, evs = simulate(a, image, name + "-start", "--unplug", "1")
        plays = [e for e in evs if e["event"] == "play"]
        check(plays and plays[0]["t"] < 0.5, "%s: nothing played in 0.5 s" % name)
        _, evs = simulate(a, image, name + "-start", "--unplug", "%.6f" % (plays[0]["t"] + 0.001))
        end = evs[-1]
        check(end["reason"] == "unplugged" and any(e["event"] == "play" for e in evs) and end["read10"] < 100,
              "%s: %d READ(10) until the first byte played" % (name, end["read10"]))
        if loop <= 2048:
            # The whole run: LOOP.MP3 ends where its chain is seen to repeat, NEXT.MP3 plays.
            _, evs = simulate(a, image, name)
            fs = files(evs)
            check([f["path"] for f in fs] == ["/LOOP.MP3", "/NEXT.MP3"], "%s: opened %s" % (name, fs))
            read = sum(e["got"] for e in fs[0]["events"] if e["event"] == "read")
            check(lap < read <= 3 * lap, "%s: %d bytes read of a %d-byte loop" % (name, read, lap))
            check(any(e["event"] == "play" for e in fs[1]["events"]), name + ": NEXT.MP3 did not play")
            check(evs[-1]["read10"] < 4 * read // 512, "%s: %d READ(10)" % (name, evs[-1]["read10"]))
        os.remove(image)


# ---- the USB stick ---------------------------------------------------------------

def case_usb(a):
    """At both levels (the transfer-level controller, the board's OTG FS driver on the
    register model): a 3 TiB stick is refused for its size as a real one answers it, with no
    quirk; a stick that pulls itself out while it is read logs the unplug and ends unplugged."""
    w = a.work
    big = w + "/stick3t.img"
    # Sparse: the FAT volume in its first blocks, nothing behind them on the disk.
    with open(big, "wb") as f:
        f.truncate(3 << 40)
    try:
        check(os.stat(big).st_blocks * 512 < 1 << 30, "the file system here holds no sparse files")
        head = w + "/stick3t-head.img"
        subprocess.run([a.mkstick, "-o", head, "-s", "2048", w + "/D.MP3"], check=True)
        with open(head, "rb") as src, open(big, "r+b") as dst:
            dst.write(src.read())
        os.remove(head)
        for level in ([], ["--board-usb"]):
            name = "3 TiB" + "".join(" " + f for f in level)
            rc, err, evs = run_sim(a, "--stick", big, *level)
            end = evs[-1]
            refused = [e for e in evs if e["event"] == "refused"]
            check(rc == 3 and end["reason"] == "refused" and "more than 2^32 blocks" in err,
                  "%s: exit %d, %s: %s" % (name, rc, end, err))
            check(len(refused) == 1 and "more than 2^32 blocks" in refused[0]["reason"] and end["read10"] == 0,
                  "%s: %s" % (name, refused))
    finally:
        os.remove(big)
    # unplug-after=N: pulled out once N blocks were read, at boot, in the walk, in a file.
    img = w + "/audio.img"
    for n in (1, 20, 60, 100):
        outcomes = []
        for level in ([], ["--board-usb"]):
            name = "unplug-after=%d%s" % (n, "".join(" " + f for f in level))
            rc, err, evs = run_sim(a, "--stick", img, "--quirk", "unplug-after=%d" % n, *level)
            changes = [e["event"] for e in evs if e["event"] in ("plug", "unplug")]
            check(rc == 0 and evs[-1]["reason"] == "unplugged" and changes == ["plug", "unplug"],
                  "%s: exit %d, ended %s, stick changes %s" % (name, rc, evs[-1]["reason"], changes))
            outcomes.append([(e["event"], e.get("path"), e.get("result")) for e in evs
                             if e["event"] in ("open", "walk_end", "unplug")])
        check(outcomes[0] == outcomes[1], "unplug-after=%d: the levels differ: %s" % (n, outcomes))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("case", choices=["names", "loops", "usb"])
    add_tool_args(p)
    a = p.parse_args()
    {"names": case_names, "loops": case_loops, "usb": case_usb}[a.case](a)
    print("ok: " + a.case)


if __name__ == "__main__":
    main()
