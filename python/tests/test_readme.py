"""The README's examples run as written and print what it shows.

Shell examples are indented lines starting with "$ "; the lines after them,
up to the next blank line or command, are what they print ("..." stands for
any lines). Python examples are ">>>" lines, checked by doctest. All run in
order in one folder laid out like a built clone, so later examples may use
the files of earlier ones."""
import doctest
import os
import pathlib
import subprocess

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def shell_examples(text):
    examples = []  # (command, expected lines)
    current = None
    for line in text.splitlines():
        if line.startswith("    $ "):
            current = (line[6:], [])
            examples.append(current)
        elif current is not None and line.startswith("    ") and line.strip():
            current[1].append(line[4:])
        else:
            current = None
    return examples


def matches(expected, actual):
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def test_the_readme_examples_print_what_it_shows(tmp_path, monkeypatch):
    cli = pathlib.Path(os.environ["QUARVEL_CLI"])
    module = pathlib.Path(os.environ["PYTHONPATH"].split(os.pathsep)[0])
    (tmp_path / "build" / "cli").mkdir(parents=True)
    (tmp_path / "build" / "cli" / "quarvel-cli").symlink_to(cli)
    (tmp_path / "build" / "python").symlink_to(module)
    env = dict(os.environ, PATH="/usr/bin:/bin", LC_ALL="C")
    text = README.read_text()
    examples = shell_examples(text)
    assert len(examples) > 5, "the README's examples were found"
    for command, expected in examples:
        run = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True)
        assert run.returncode == 0, (command, run.stderr)
        assert matches(expected, run.stdout.splitlines()), (command, run.stdout)
    monkeypatch.chdir(tmp_path)
    failures, tried = doctest.testfile(str(README), module_relative=False,
                                       optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert tried > 5 and failures == 0
