#!/usr/bin/env python3
"""What README.md and docs/testing.md name exists: the files and folders they point to, the
presets their commands build, the options and device names their commands give gpio_demo and
simboard (as the built programs' own --help and --list know them), and the pages and sections
their links lead to.

    readme_test.py SOURCE_DIR GPIO_DEMO SIMBOARD
"""
import json
import re
import shlex
import subprocess
import sys
from pathlib import Path

source, gpio_demo, simboard = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
pages = {name: (source / name).read_text() for name in ("README.md", "docs/testing.md")}
problems = []


def run(*words):
    return subprocess.run(words, capture_output=True, text=True, check=False).stdout


def anchors(markdown):
    """GitHub's anchors of a page's headings."""
    found = set()
    for heading in re.findall(r"^#+ (.*)$", markdown, re.M):
        anchor = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        found.add(anchor)
    return found


def commands(markdown):
    """The commands of the indented code blocks, continuation lines joined, and of the code
    spans that start with one of the programs."""
    lines, in_block, previous_blank = [], False, True
    for line in markdown.split("\n"):
        if line.startswith("    ") and (in_block or previous_blank):
            in_block = True
            lines.append(line.strip())
        elif line.strip():
            in_block = False
        previous_blank = not line.strip()
    joined = "\n".join(lines).replace("\\\n", " ")
    # A line with backticks is prose laid out as a table (the architecture's), not a command.
    blocks = [c for c in joined.split("\n") if c and not c.startswith(("#", "|")) and "`" not in c]
    starts = r"(?:tools/|gpio_demo |simboard |build/|cmake |ctest )"
    spans = re.findall(rf"`({starts}[^`]*)`", markdown.replace("\n", " "))
    return blocks + spans


# What the repository and the programs have.
top = r"(?:examples|tools|docs|tests|src|sim|fuzz|bench|cmake|packaging|common|\.ci)"
presets = json.loads((source / "CMakePresets.json").read_text())
kinds = {"cmake --workflow": "workflowPresets", "cmake --build": "buildPresets",
         "ctest": "testPresets", "cmake": "configurePresets"}
binary_dirs = {p["binaryDir"].replace("${sourceDir}/", "") for p in presets["configurePresets"]}
devices = {d["name"] for d in json.loads(run(gpio_demo, "--list", "--json"))["devices"]}
gpio_options = set(re.findall(r"--[a-z][a-z0-9-]*", run(gpio_demo, "--help")))
run_options = set(re.findall(r"--[a-z][a-z0-9-]*", run(simboard, "run", "--help")))

for page_name, text in pages.items():
    # Files and folders of the repository.
    for path in sorted(set(re.findall(rf"(?<![\w./$-]){top}/[\w./-]*", text))):
        path = path.rstrip(".,:;")
        if re.search(r"/[A-Z][A-Z_]*(/|$)", path):  # a placeholder such as TARGET
            continue
        if not (source / path).exists():
            problems.append(f"{page_name}: no {path} in the repository")
    for name in sorted(set(re.findall(r"(?<![\w/.-])([a-z0-9][a-z0-9-]*\.toml)\b", text))):
        if not (source / "examples/scenarios" / name).exists():
            problems.append(f"{page_name}: no examples/scenarios/{name}")

    # Presets, of the kind each command asks for.
    for command in commands(text):
        for part in re.split(r"&&|;|\|", command):
            words = part.split()
            if "--preset" in words and words.index("--preset") + 1 < len(words):
                name = words[words.index("--preset") + 1]
                kind = next(k for prefix, k in kinds.items() if part.strip().startswith(prefix))
                if name not in {p["name"] for p in presets.get(kind, [])}:
                    problems.append(f"{page_name}: no {kind} entry '{name}' for: {part.strip()}")
            if "--test-dir" in words and words[words.index("--test-dir") + 1] not in binary_dirs:
                problems.append(f"{page_name}: no preset builds in {words[words.index('--test-dir') + 1]}")

    # Options and device names as the programs know them.
    for command in commands(text):
        try:
            words = shlex.split(command, comments=True)
        except ValueError:
            words = command.split()
        for i, word in enumerate(words):
            if word.endswith("gpio_demo") and not word.startswith("tools/"):
                for option in words[i + 1:]:
                    if option.startswith("--") and option.split("=")[0] not in gpio_options:
                        problems.append(f"{page_name}: gpio_demo has no option {option}: {command}")
                if "-s" in words[i + 1:]:
                    name = words[words.index("-s", i) + 1].strip("'\"")
                    if name not in devices and name != "NAME":
                        problems.append(f"{page_name}: gpio_demo has no device {name}: {command}")
            if word.endswith("simboard") and words[i + 1:i + 2] == ["run"]:
                end = words.index("--", i) if "--" in words[i:] else len(words)
                for option in re.findall(r"--[a-z][a-z0-9-]*", " ".join(words[i + 2:end])):
                    if option not in run_options:
                        problems.append(f"{page_name}: simboard run has no option {option}: {command}")
            if word in ("tools/demo", "tools/view") and i + 1 < len(words):
                name = words[i + 1]
                if name not in devices | {"dht12", "pcf8591"}:
                    problems.append(f"{page_name}: {word} has no device {name}: {command}")

    # Links to pages of the repository and their sections.
    own = anchors(text)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        page = (source / page_name).parent / path if path else source / page_name
        if not page.exists():
            problems.append(f"{page_name}: a link to {path}, which does not exist")
        elif anchor and anchor not in (anchors(page.read_text()) if path else own):
            problems.append(f"{page_name}: a link to {target}, which has no such section")

for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
