#!/usr/bin/env python3
"""Draws the message sound (a short two-note chime) and encodes it as MP3 through the system's LAME library.

Usage: make_message_sound.py OUT.mp3
"""
import array
import ctypes
import math
import sys

RATE = 44100


def chime():
    samples = array.array("h")
    notes = [(0.0, 880.0), (0.11, 1318.5)]  # A5, then E6
    length = int(RATE * 0.45)
    for i in range(length):
        t = i / RATE
        value = 0.0
        for start, freq in notes:
            if t >= start:
                local = t - start
                envelope = math.exp(-local * 9.0) * min(1.0, local * 400.0)
                value += 0.35 * envelope * (math.sin(2 * math.pi * freq * local)
                                            + 0.25 * math.sin(4 * math.pi * freq * local))
        samples.append(int(max(-1.0, min(1.0, value)) * 32000))
    return samples


def encode(samples, path):
    lame = ctypes.CDLL("libmp3lame.so.0")
    lame.lame_init.restype = ctypes.c_void_p
    gf = ctypes.c_void_p(lame.lame_init())
    lame.lame_set_in_samplerate(gf, RATE)
    lame.lame_set_num_channels(gf, 1)
    lame.lame_set_mode(gf, 3)  # mono
    lame.lame_set_brate(gf, 96)
    lame.lame_set_quality(gf, 2)
    if lame.lame_init_params(gf) < 0:
        raise SystemExit("lame_init_params failed")
    pcm = (ctypes.c_short * len(samples))(*samples)
    out = ctypes.create_string_buffer(int(1.25 * len(samples)) + 7200)
    n = lame.lame_encode_buffer(gf, pcm, pcm, len(samples), out, len(out))
    data = out.raw[:n]
    n = lame.lame_encode_flush(gf, out, len(out))
    data += out.raw[:n]
    lame.lame_close(gf)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    encode(chime(), sys.argv[1])
