"""CPU time (user + system of the child) of two commands run in turn.

  python3 cpu_rounds.py ROUNDS TARGET OURS... -- REFERENCE...

Warms the page cache and the libraries with one run of ours, then runs ours
and the reference in turn ROUNDS times. Prints each round with its ratio
ours/reference, the lowest of each side, and the median of the rounds'
ratios with their spread (a round's two runs share the machine's mood).
Exits non-zero when a command fails or a figure is unusable.
"""
import resource
import statistics
import subprocess
import sys


def cpu_of(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    rounds, target = int(sys.argv[1]), sys.argv[2]
    rest = sys.argv[3:]
    split = rest.index("--")
    ours_command, reference_command = rest[:split], rest[split + 1:]
    cpu_of(ours_command)
    ours, theirs, ratios = [], [], []
    for r in range(1, rounds + 1):
        ours.append(cpu_of(ours_command))
        theirs.append(cpu_of(reference_command))
        if ours[-1] <= 0 or theirs[-1] <= 0:
            sys.exit(f"round {r}: unusable CPU figures ({ours[-1]:.3f} s, {theirs[-1]:.3f} s)")
        ratios.append(ours[-1] / theirs[-1])
        print(f"round {r}: adapter cpu {ours[-1]:.2f} s, ffmpeg cpu {theirs[-1]:.2f} s, ratio {ratios[-1]:.3f}")
    print(f"adapter cpu {min(ours):.2f} s, ffmpeg cpu {min(theirs):.2f} s (lowest of {rounds}),"
          f" ratio {min(ours) / min(theirs):.3f}")
    print(f"ratio adapter/ffmpeg, median of the rounds (lowest-highest): {statistics.median(ratios):.2f}"
          f" ({min(ratios):.2f}-{max(ratios):.2f}) (target <= {target})")


if __name__ == "__main__":
    main()
