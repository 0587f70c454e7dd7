"""Generates embedded_assets.cpp: the word list as NUL-terminated pieces.

Usage: gen_embedded_assets.py WORDLIST OUTPUT.cpp
"""
import sys

PIECE_BYTES = 16000  # pieces are cut without regard to lines


def c_literal(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x22:
            out.append('\\"')
        elif b == 0x0A:
            out.append("\\n")
        elif 0x20 <= b < 0x7F and b != 0x3F:  # '?' avoids trigraph surprises
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    # Short source lines keep compilers and editors comfortable.
    return "\n".join('    "%s"' % s for s in _split_safe("".join(out)))


def _split_safe(text: str, width: int = 100):
    """Cuts `text` into literals of about `width`, never inside an escape."""
    parts, i = [], 0
    while i < len(text):
        j = min(i + width, len(text))
        while j < len(text) and _inside_escape(text, i, j):
            j += 1
        parts.append(text[i:j])
        i = j
    return parts or [""]


def _inside_escape(text: str, start: int, cut: int) -> bool:
    k = start
    while k < cut:
        if text[k] == "\\":
            n = 4 if text[k + 1].isdigit() else 2
            if k + n > cut:
                return True
            k += n
        else:
            k += 1
    return False


def main() -> int:
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        data = f.read()
    pieces = [data[i:i + PIECE_BYTES] for i in range(0, len(data), PIECE_BYTES)]
    out = [
        "// Generated from assets/wordlist.txt by tools/gen_embedded_assets.py.",
        '#include "embedded_assets.h"',
        "",
        "namespace lexpak {",
        "",
    ]
    for n, piece in enumerate(pieces):
        out.append("static const char kPiece%d[] =" % n)
        out.append(c_literal(piece) + ";")
    out.append("")
    out.append("const char* const EMBEDDED_VOCAB_CHUNKS[] = {")
    out.extend("    kPiece%d," % n for n in range(len(pieces)))
    out.append("};")
    out.append("const size_t EMBEDDED_VOCAB_CHUNK_COUNT = %d;" % len(pieces))
    out.append("")
    out.append("}  // namespace lexpak")
    text = "\n".join(out) + "\n"
    try:
        with open(dst, "r", encoding="ascii") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(dst, "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
