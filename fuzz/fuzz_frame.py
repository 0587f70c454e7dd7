"""Fuzz target for the framed format's reader (run with atheris, libFuzzer's
Python front end): python fuzz/fuzz_frame.py [libFuzzer flags] [corpus dirs].

Inputs whose first byte is even are read as a file as they are. Odd ones
drive a writer of the grammar instead: a compact frame or a block frame whose
fields, lengths, kinds and payloads the fuzzer chooses, with every checksum
right unless it asks otherwise, so that the reader's checks behind the
checksums are reached. Either way reading may only give out bytes or raise
FrameError; nothing it gives out may pass the lengths the frame claims; and
with libFuzzer's memory limits (-rss_limit_mb) a frame that costs more than
its blocks is a finding.
"""
import io
import struct
import sys
import zlib

import atheris

with atheris.instrument_imports():
    import lexpak
    from lexpak import frame

CODEC = lexpak.Codec()
PRINT = CODEC.fingerprint[:4]
# The largest block the fuzzer asks for; frames claiming more are refused by
# the reader's range checks, which it reaches all the same.
MAX_FUZZ_BLOCK = 1 << 16


def crc(data: bytes, start: int = 0) -> bytes:
    return struct.pack("<I", zlib.crc32(data, start))


def payload_for(fdp: atheris.FuzzedDataProvider, kind: int) -> tuple[bytes, bytes]:
    """(original, payload) of the chosen kind, honest or not."""
    original = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 2048))
    choice = fdp.ConsumeIntInRange(0, 3)
    if choice == 0:  # arbitrary bytes as the payload
        return original, fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 512))
    if kind == frame.KIND_PACKED:
        return original, CODEC.compress(original)
    if kind == frame.KIND_ZLIB:
        return original, zlib.compress(original)
    return original, original


def grammar_frame(fdp: atheris.FuzzedDataProvider) -> bytes:
    honest = fdp.ConsumeBool()
    if fdp.ConsumeBool():
        kind = fdp.ConsumeIntInRange(0, 3)
        original, payload = payload_for(fdp, kind)
        length = len(original) if honest else fdp.ConsumeIntInRange(0, 1 << 30)
        head = (frame.MAGIC + bytes([kind << frame.KIND_SHIFT | fdp.ConsumeIntInRange(0, 3)]) + PRINT
                + frame.varint(length) + frame.varint(len(payload)))
        return head + payload + crc(original, zlib.crc32(head))
    block_size = fdp.ConsumeIntInRange(1, MAX_FUZZ_BLOCK)
    head = frame.MAGIC + bytes([frame.FLAG_BLOCKS]) + PRINT + frame.varint(block_size)
    out = bytearray(head + crc(head))
    count = total = 0
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        kind = fdp.ConsumeIntInRange(1, 4)
        original, payload = payload_for(fdp, kind)
        length = len(original) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 1 << 30)
        fields = (bytes([kind]) + frame.varint(length) + frame.varint(len(payload))
                  + crc(original))
        out += fields + crc(fields) + payload
        count += 1
        total += length
    if fdp.ConsumeBool():
        count += fdp.ConsumeIntInRange(-1, 1)
    end = b"\0" + frame.varint(max(count, 0)) + frame.varint(total)
    out += end + crc(end)
    if not honest and out:  # one flipped byte
        at = fdp.ConsumeIntInRange(0, len(out) - 1)
        out[at] ^= fdp.ConsumeIntInRange(1, 255)
    return bytes(out) + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8))


def claimed_total(data: bytes) -> int:
    """The most original bytes the frames of `data` could hold: a bound on
    what reading may give out, taken from the headers alone. A frame that is
    cut short or damaged may have given out its whole blocks before the
    fault, so its records up to there count too."""
    total = 0
    stream = io.BytesIO(data)
    start = 0
    try:
        for info in frame.frame_info(stream):
            total += info.original_length
            start = stream.tell()
    except frame.FrameError:
        total += records_claim(data[start:])
    return total


def read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise IndexError
        byte = data[pos]
        value |= (byte & 0x7F) << shift
        pos += 1
        shift += 7
        if byte < 0x80:
            return value, pos


def records_claim(data: bytes) -> int:
    """The original lengths the block records at the head of one frame
    claim, as far as their fields are whole (read without the library)."""
    total = 0
    try:
        if data.startswith(b"LXPF"):  # version 1: fixed fields
            pos = 46  # "LXPF", version, flags, block size, fingerprint, checksum
            while pos + 21 <= len(data) and data[pos] != 0:
                length, payload_length = struct.unpack_from("<II", data, pos + 1)
                total += length
                pos += 21 + payload_length
        elif data.startswith(b"LX\x02") and len(data) > 3 and data[3] & frame.FLAG_BLOCKS:
            _, pos = read_varint(data, 3 + 1 + 4)  # the block size
            pos += 4
            while pos < len(data) and data[pos] != 0:
                length, pos = read_varint(data, pos + 1)
                payload_length, pos = read_varint(data, pos)
                total += length
                pos += 8 + payload_length
    except IndexError:
        pass
    return total


def test_one_input(data: bytes) -> None:
    if not data:
        return
    fdp = atheris.FuzzedDataProvider(data[1:])
    file = data[1:] if data[0] % 2 == 0 else grammar_frame(fdp)
    out = bytearray()
    try:
        with lexpak.open(io.BytesIO(file)) as f:
            while chunk := f.read1(1 << 16):
                out += chunk
    except frame.FrameError:
        pass
    bound = claimed_total(file)
    if len(out) > max(bound, 0) and bound >= 0:
        raise AssertionError(f"gave out {len(out)} bytes, the frames claim {bound}")


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
