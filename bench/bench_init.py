"""Times `import lexpak` (in fresh interpreters) and `lexpak.init()` with the
built-in assets; prints the medians.

Usage: python bench/bench_init.py [--runs N]
"""
import argparse
import statistics
import subprocess
import sys
import time


def import_ms() -> float:
    code = ("import time; t = time.perf_counter(); import lexpak; "
            "print((time.perf_counter() - t) * 1000)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21)
    runs = parser.parse_args().runs
    import lexpak

    init_times = []
    for _ in range(runs):
        started = time.perf_counter()
        lexpak.init()
        init_times.append((time.perf_counter() - started) * 1000)
    imports = [import_ms() for _ in range(min(runs, 11))]
    print(f"import lexpak: median {statistics.median(imports):.2f} ms ({len(imports)} runs)")
    print(f"lexpak.init(): median {statistics.median(init_times):.2f} ms ({runs} runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
