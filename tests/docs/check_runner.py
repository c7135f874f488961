#!/usr/bin/env python3
"""The example runner itself: what it takes as a match, and that a document
whose example prints other lines or fails is a failure, while every kind of
marked block of a sound one runs.

    check_runner.py SOURCE BUILD
"""

import sys
from pathlib import Path

import run_examples as r

HERE = Path(__file__).resolve().parent

# (shown, actual, match)
MATCHES = [
    (["a", "b"], ["a", "b"], True),
    (["a", "b"], ["a", "c"], False),
    (["a"], ["a", "b"], False),
    (["a", "..."], ["a", "b", "c"], True),
    (["...", "z"], ["z"], True),
    (["a", "...", "z"], ["a", "z", "x"], False),
    (["took ... s"], ["took 3.2 s"], True),
    (["took ... s"], ["took 3.2 ms!"], False),
    (["x (...)"], ["x (a*b)"], True),
]


def main() -> int:
    source, build = Path(sys.argv[1]), Path(sys.argv[2])
    bad = [case for case in MATCHES if r.output_matches(case[0], case[1]) != case[2]]
    assert not bad, bad

    def run(name: str) -> str:
        lines: list = []
        failed = r.run_document(HERE / "fixtures" / name, source, build, lines.append, on_path=True)
        text = "\n".join(lines)
        print(text)
        return ("failed " if failed else "passed ") + text

    assert run("passes.md").startswith("passed"), "a sound document failed"
    wrong = run("wrong-output.md")
    assert wrong.startswith("failed") and "not as shown" in wrong
    status = run("failing-status.md")
    assert status.startswith("failed") and "exited 1" in status and "never reached" not in status
    print("the runner matches, runs and fails as it should")
    return 0


if __name__ == "__main__":
    sys.exit(main())
