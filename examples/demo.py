"""Compresses a text file with lexpak and checks that it comes back intact.

Usage: python examples/demo.py FILE
"""
import sys
import time
import zlib

import lexpak


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else "examples/sample.txt"
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    raw = text.encode("utf-8")

    started = time.perf_counter()
    lexpak.init()
    init_ms = (time.perf_counter() - started) * 1000

    started = time.perf_counter()
    packed = lexpak.compress(text)
    compress_ms = (time.perf_counter() - started) * 1000
    started = time.perf_counter()
    restored = lexpak.decompress(packed)
    decompress_ms = (time.perf_counter() - started) * 1000
    if restored != text:
        print("error: the text did not round-trip", file=sys.stderr)
        return 1

    zlib_size = len(zlib.compress(raw, 9))
    print(f"{path}: {len(raw)} bytes")
    print(f"  lexpak   {len(packed):7d} bytes  ratio {len(raw) / len(packed):5.2f}  "
          f"{8 * len(packed) / len(raw):.3f} bits/byte")
    print(f"  zlib -9  {zlib_size:7d} bytes  ratio {len(raw) / zlib_size:5.2f}  "
          f"{8 * zlib_size / len(raw):.3f} bits/byte")
    print(f"  init {init_ms:.1f} ms, compress {compress_ms:.2f} ms, "
          f"decompress {decompress_ms:.2f} ms; round trip exact")
    return 0


if __name__ == "__main__":
    sys.exit(main())
