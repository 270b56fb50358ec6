#!/usr/bin/env python3
"""The player's board image in the emulator against stickplayer-sim --board on sticks made by lame and mkstick."""
import argparse
import json
import os
import subprocess
import sys
import wave

AUDIO_PATHS = ["/A.MP3", "/B.MP3", "/C.MP3"]


def die(msg):
    print("player_cases: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        die(msg)


def sox_tone(path, rate, channels, seconds, hz):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
                    "synth", str(seconds), "sine", str(hz), "sine", str(hz * 1.5), "gain", "-6"],
                   check=True)


def setup(a):
    w = a.work
    os.makedirs(w + "/src", exist_ok=True)
    os.makedirs(w + "/stick", exist_ok=True)
    # MPEG-1 stereo with an ID3v2 tag; MPEG-2 mono (22.05 kHz); MPEG-1 at 48 kHz; a text file.
    sox_tone(w + "/src/a.wav", 44100, 2, 1.0, 440)
    sox_tone(w + "/src/b.wav", 22050, 1, 0.8, 330)
    sox_tone(w + "/src/c.wav", 48000, 2, 0.6, 550)
    lame = ["lame", "--quiet"]
    subprocess.run(lame + ["-b", "128", "--id3v2-only", "--ta", "Emu", "--tt", "Tagged",
                           w + "/src/a.wav", w + "/stick/A.MP3"], check=True)
    subprocess.run(lame + ["-m", "m", "-b", "32", w + "/src/b.wav", w + "/stick/B.MP3"], check=True)
    subprocess.run(lame + ["-b", "160", w + "/src/c.wav", w + "/stick/C.MP3"], check=True)
    with open(w + "/stick/NOTES.TXT", "w") as f:
        f.write("not audio\n")
    subprocess.run([a.mkstick, "-o", w + "/stick.img", "-s", "2048",
                    w + "/stick/A.MP3", w + "/stick/NOTES.TXT", w + "/stick/B.MP3",
                    w + "/stick/C.MP3"], check=True, stdout=subprocess.DEVNULL)


def pcm_of(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return b""
    with wave.open(path) as wf:
        return wf.readframes(wf.getnframes())


def events_of(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def run(tool, args, name, expect_status=0):
    wav = "%s/%s.wav" % (a.work, name)
    log = "%s/%s.jsonl" % (a.work, name)
    for p in (wav, log):
        if os.path.exists(p):
            os.remove(p)
    cmd = tool + ["--stick", a.work + "/stick.img", "--wav", wav, "--events", log, "-q"] + args
    r = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
    sys.stderr.write(r.stderr)
    check(r.returncode == expect_status,
          "%s: exit %d, wanted %d: %s" % (name, r.returncode, expect_status, " ".join(cmd)))
    return pcm_of(wav), events_of(log)


def emu(args, name, expect_status=0):
    return run([a.emu, a.elf], args, "emu_" + name, expect_status)


def sim(args, name, expect_status=0):
    return run([a.sim, "--board"], args, "sim_" + name, expect_status)


def opens(evs):
    return [(e["path"], e["result"]) for e in evs if e["event"] == "open"]


def driver_calls(evs):
    return [(e["event"], e.get("args"), e.get("path")) for e in evs
            if e["event"] in ("open", "audio_init", "play", "stop")]


def same_as_sim(name, args):
    s_pcm, s_evs = sim(args, name)
    e_pcm, e_evs = emu(args, name)
    check(len(e_pcm) > 0, name + ": the image played nothing")
    check(e_pcm == s_pcm, "%s: the image's PCM (%d frames) differs from stickplayer-sim --board's (%d)"
          % (name, len(e_pcm) // 4, len(s_pcm) // 4))
    check(opens(e_evs) == opens(s_evs), "%s: opens %s, sim %s" % (name, opens(e_evs), opens(s_evs)))
    check(driver_calls(e_evs) == driver_calls(s_evs),
          "%s: the audio driver's calls %s, sim %s" % (name, driver_calls(e_evs), driver_calls(s_evs)))
    check(e_evs[-1]["reason"] == "done", name + ": ended " + e_evs[-1]["reason"])
    check(not [e for e in e_evs if e["event"] == "fault"], name + ": the image faulted")
    return e_pcm, e_evs


def case_same():
    _, evs = same_as_sim("same", [])
    check([p for p, r in opens(evs)] == AUDIO_PATHS, "opens %s" % opens(evs))


def case_quirks():
    same_as_sim("quirks", ["--quirk", "bulk-in-stall-once", "--quirk", "csw-bad-tag-once",
                           "--quirk", "csw-long-once", "--quirk", "tur-not-ready=3"])


def lba_of_file(name):
    # The stick's listing from mkstick gives no LBAs here: find the file's first data block
    # by its bytes, so that the fault lands inside B's audio.
    with open(a.work + "/stick/" + name, "rb") as f:
        head = f.read(512)
    with open(a.work + "/stick.img", "rb") as f:
        img = f.read()
    at = img.find(head)
    check(at > 0 and at % 512 == 0, "cannot find %s in the image" % name)
    return at // 512


def case_read_fault():
    lba = lba_of_file("B.MP3") + 2
    _, evs = same_as_sim("read_fault", ["--quirk", "read-error=%d" % lba])
    check([p for p, r in opens(evs)] == AUDIO_PATHS, "read fault: opens %s" % opens(evs))


def case_replug():
    base_pcm, base = emu([], "replug_base")
    pcm, evs = emu(["--unplug", "0.5", "--replug", "0.9"], "replug")
    kinds = [e["event"] for e in evs if e["event"] in ("plug", "unplug", "walk", "walk_done")]
    check(kinds[:3] == ["plug", "walk", "unplug"], "replug: %s" % kinds)
    check(kinds.count("plug") == 2 and kinds.count("walk") == 2, "replug: %s" % kinds)
    check(evs[-1]["reason"] == "done", "replug: ended " + evs[-1]["reason"])
    walk2 = [e["t"] for e in evs if e["event"] == "walk"][1]
    check(walk2 > 0.9, "the second walk began before the replug")
    after = [p for e, (p, r) in zip([e for e in evs if e["event"] == "open"], opens(evs)) if e["t"] > 0.9]
    check(after == AUDIO_PATHS, "after the replug: opens %s" % after)
    check(not [e for e in evs if e["event"] == "fault"], "replug: the image faulted")


def case_button():
    base_pcm, base = emu([], "button_base")
    first_open = [e["t"] for e in base if e["event"] == "open"][0]
    pcm, evs = emu(["--press", "%.3f:0.4" % (first_open + 0.3)], "button")
    release = [e["t"] for e in evs if e["event"] == "release"][0]
    b_open = [e for e in evs if e["event"] == "open" and e["path"] == "/B.MP3"][0]
    base_b = [e for e in base if e["event"] == "open" and e["path"] == "/B.MP3"][0]
    check(b_open["t"] >= release, "B opened before the button was released")
    check(b_open["sample"] < base_b["sample"], "the press did not end A early")
    check(len(pcm) < len(base_pcm) and base_pcm.startswith(pcm[:b_open["sample"] * 4 // 2]),
          "a press changed what A played before it")


def led_edges(evs, led):
    return [(e["t"], e["on"]) for e in evs if e["event"] == "led" and e["led"] == led]


def case_dead_crystal():
    _, evs = emu(["--crystal-fails", "--max-time", "2.5"], "dead_crystal", expect_status=1)
    red = led_edges(evs, "red")
    ons = [t for t, on in red if on]
    offs = [t for t, on in red if not on]
    check(len(ons) >= 3 and len(offs) >= 3, "red LED: %s" % red)
    flashes = [off - on for on, off in zip(ons, offs)]
    gaps = [b - a_ for a_, b in zip(ons, ons[1:])]
    check(all(abs(f - 0.150) < 0.002 for f in flashes[:3]), "red flashes of %s s, not 0.150" % flashes)
    # Three flashes 0.3 s apart, then the 0.9 s pause: 0.15 + 0.9 + 0.15 to the next group.
    check(abs(gaps[0] - 0.300) < 0.003 and abs(gaps[1] - 0.300) < 0.003 and abs(gaps[2] - 1.200) < 0.003,
          "red LED's flashes begin %s s apart, not 0.3, 0.3, 1.2" % gaps)
    check(not [e for e in evs if e["event"] == "walk"], "no crystal, yet the player walked the stick")


def case_stack_overflow():
    _, evs = emu(["--stack-overflow-at", "0.4", "--max-time", "0.8"], "overflow", expect_status=1)
    faults = [e["text"] for e in evs if e["event"] == "fault"]
    check(any("MemManage" in f and "no-access MPU region" in f for f in faults),
          "no MemManage fault from the guard: %s" % faults)
    fault_t = [e["t"] for e in evs if e["event"] == "fault"][0]
    state = {}
    for e in evs:
        if e["event"] == "led":
            state[e["led"]] = e["on"]
    lit = {led for led, on in state.items() if on}
    check(lit == {"green", "orange", "red", "blue"}, "LEDs lit at the end: %s" % lit)
    check(not [e for e in evs if e["event"] == "led" and e["t"] > fault_t + 0.01],
          "the LEDs changed after the fault handler lit them")


def case_profile():
    # The profile accounts for the run's own counts: its functions' instructions and cycles
    # are parts of the run's, and on a stick of music the decoder is where the cycles go.
    out = a.work + "/profile.json"
    emu(["--figures", out, "--profile"], "profile")
    with open(out) as f:
        j = json.load(f)
    prof = j["profile"]
    check(0 < len(prof) <= 40, "%d functions in the profile" % len(prof))
    cycles = [p["cycles"] for p in prof]
    check(cycles == sorted(cycles, reverse=True), "the profile is not dearest first")
    check(all(p["flash_wait_cycles"] <= p["cycles"] for p in prof), "more flash waits than cycles")
    instr = sum(p["instructions"] for p in prof)
    check(0.95 * j["instructions"] < instr <= j["instructions"],
          "the profile's %d instructions against the run's %d" % (instr, j["instructions"]))
    check(sum(cycles) <= j["cycles"], "the profile's cycles exceed the run's")
    decoder = sum(p["cycles"] for p in prof if p["function"].startswith("_ZN3mp3") or
                  p["function"] == "MP3Decode")
    check(prof[0]["function"].startswith("_ZN3mp3") and decoder > 0.5 * sum(cycles),
          "the decoder is not the dearest: %s" % [(p["function"], p["cycles"]) for p in prof[:5]])


CASES = {"same": case_same, "profile": case_profile, "quirks": case_quirks, "read_fault": case_read_fault,
         "replug": case_replug, "button": case_button, "dead_crystal": case_dead_crystal,
         "stack_overflow": case_stack_overflow}

p = argparse.ArgumentParser()
p.add_argument("case", choices=["setup"] + sorted(CASES))
p.add_argument("--work", required=True)
p.add_argument("--emu", required=True)
p.add_argument("--sim", required=True)
p.add_argument("--elf", required=True)
p.add_argument("--mkstick", required=True)
a = p.parse_args()
if not os.path.exists(a.elf):
    print("player_cases: no %s (make firmware)" % a.elf, file=sys.stderr)
    sys.exit(77)
os.makedirs(a.work, exist_ok=True)
if a.case == "setup":
    setup(a)
else:
    CASES[a.case]()
