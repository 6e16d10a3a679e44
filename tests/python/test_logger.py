"""init_logger: validation in this process (nothing gets installed), installation in a fresh one each."""

import inspect
import pathlib
import re
import textwrap

import pytest

import zelvara

ALREADY = (
    "a Zelvara logger is already installed; ignoring this init_logger call. The logger can be configured only "
    "once per process \u2014 restart the interpreter/kernel to change its level, format, or target."
)
FILE_AND_CONSOLE = "cannot log to both an explicit file and the console; pass either `file` or `console`, not both"
RUN_NAME_WITH_FILE = (
    "a base name for the auto-generated log file was given together with an explicit `file`; the base name only "
    "names the default per-run file. Pass either the base name (to auto-name the file) or `file`, not both"
)
RUN_NAME_WITH_CONSOLE = (
    "a base name for the auto-generated log file was given together with `console` output; the base name only "
    "names the default per-run file. Pass either the base name (to auto-name the file) or `console`, not both"
)


def test_signature_and_documentation():
    assert str(inspect.signature(zelvara.init_logger)) == (
        "(level='info', format='text', file=None, run_name=None, console=False, timestamp=True, "
        "thread_id=False, module_path=False)"
    )
    assert "UserWarning" in zelvara.init_logger.__doc__
    assert "ZELVARA_LOG_DIR" in zelvara.init_logger.__doc__


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"level": 3}, "level"),
        ({"format": None}, "format"),
        ({"file": pathlib.Path("x.log")}, "file"),
        ({"run_name": b"run"}, "run_name"),
        ({"console": 1}, "console"),
        ({"timestamp": 0}, "timestamp"),
        ({"thread_id": None}, "thread_id"),
        ({"module_path": "yes"}, "module_path"),
        # Converted in signature order, before any validation of values.
        ({"level": "bogus", "console": 1}, "console"),
        ({"file": pathlib.Path("x.log"), "console": 1}, "file"),
    ],
)
def test_wrong_argument_types(kwargs, argument):
    with pytest.raises(TypeError, match=rf"^argument '{argument}': "):
        zelvara.init_logger(**kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"level": "Verbose"}, "unknown log level 'verbose'; expected one of off/error/warn/info/debug/trace"),
        ({"level": " info"}, "unknown log level ' info'; expected one of off/error/warn/info/debug/trace"),
        ({"level": "INFO", "format": "XML"}, "unknown log format 'xml'; expected \"text\" or \"json\""),
        ({"level": "nope", "format": "nope"}, "unknown log level 'nope'; expected one of off/error/warn/info/debug/trace"),
        ({"file": "a.log", "console": True}, FILE_AND_CONSOLE),
        ({"file": "a.log", "console": True, "run_name": "r"}, FILE_AND_CONSOLE),
        ({"file": "a.log", "run_name": ""}, RUN_NAME_WITH_FILE),
        ({"console": True, "run_name": "r"}, RUN_NAME_WITH_CONSOLE),
        # The system would cut such a path short at the NUL.
        ({"file": "logs/a\0b.log"}, "argument 'file': embedded null character"),
        ({"run_name": "a\0b"}, "argument 'run_name': embedded null character"),
    ],
)
def test_invalid_values(kwargs, message):
    with pytest.raises(ValueError) as info:
        zelvara.init_logger(**kwargs)
    assert str(info.value) == message


def in_child(run_python, tmp_path, body, env=None):
    """Runs `body` in a fresh interpreter whose current directory is tmp_path; returns the process."""
    code = "import os, warnings, zelvara\n" + f"os.chdir({str(tmp_path)!r})\n" + textwrap.dedent(body)
    return run_python(code, env=env)


def default_name(base, counter=0):
    return rf"{re.escape(base)}_\d{{8}}_\d{{6}}_\d+_{counter}\.log"


@pytest.mark.parametrize(
    "log_dir, args, expected",
    [
        (None, "", r"logs/" + default_name("zelvara")),
        ("", "run_name='exp'", r"logs/" + default_name("exp")),
        ("out/nested/", "", r"out/nested/" + default_name("zelvara")),
        ("out", "run_name=''", r"out/" + default_name("")),
    ],
)
def test_default_file(run_python, tmp_path, log_dir, args, expected):
    setup = "os.environ.pop('ZELVARA_LOG_DIR', None)" if log_dir is None else f"os.environ['ZELVARA_LOG_DIR'] = {log_dir!r}"
    proc = in_child(
        run_python,
        tmp_path,
        f"""
        {setup}
        path = zelvara.init_logger({args})
        print(path)
        print(os.getpid())
        """,
    )
    path, pid = proc.stdout.split()
    assert re.fullmatch(expected, path), path
    assert f"_{pid}_0.log" in path
    assert (tmp_path / path).is_file()
    assert (tmp_path / path).stat().st_size == 0
    assert proc.stderr == ""


def test_second_call_warns_and_keeps_the_first_sink(run_python, tmp_path):
    proc = in_child(
        run_python,
        tmp_path,
        f"""
        assert zelvara.init_logger(level="WaRnInG", format="JSON", file="first.log") == "first.log"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert zelvara.init_logger(level="debug", console=True) is None
            assert zelvara.init_logger() is None
        assert [w.category for w in caught] == [UserWarning, UserWarning], caught
        assert all(str(w.message) == {ALREADY!r} for w in caught)
        # Invalid arguments are still reported as such.
        for kwargs in ({{"level": "loud"}}, {{"file": "a", "console": True}}, {{"console": True, "run_name": "r"}}):
            try:
                zelvara.init_logger(**kwargs)
            except ValueError:
                pass
            else:
                raise AssertionError(kwargs)
        warnings.simplefilter("error")
        try:
            zelvara.init_logger(file="second.log")
        except UserWarning as e:
            assert str(e) == {ALREADY!r}
        else:
            raise AssertionError("no UserWarning raised")
        print(sorted(os.listdir(".")))
        """,
    )
    # The first file only: later calls never reach the sink, nor a default file.
    assert proc.stdout.strip() == "['first.log']"


def test_directory_failure_leaves_the_installation_to_a_later_call(run_python, tmp_path):
    (tmp_path / "plain").write_text("x")
    proc = in_child(
        run_python,
        tmp_path,
        """
        try:
            zelvara.init_logger(file="plain/sub/run.log")
        except ValueError as e:
            print(e)
        else:
            raise AssertionError("no ValueError")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            print(zelvara.init_logger(file="ok/run.log", level="off"))
        """,
    )
    assert proc.stdout.splitlines() == [
        'failed to create log directory for "plain/sub/run.log": Not a directory (os error 20)',
        "ok/run.log",
    ]
    assert (tmp_path / "ok" / "run.log").read_bytes() == b""


def test_unopenable_file_is_reported_and_still_installs(run_python, tmp_path):
    (tmp_path / "adir").mkdir()
    proc = in_child(
        run_python,
        tmp_path,
        """
        print(zelvara.init_logger(file="adir"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zelvara.init_logger(file="other.log")
        print(len(caught))
        """,
    )
    assert proc.stdout.split() == ["adir", "1"]
    assert proc.stderr == 'Failed to open log file "adir": Is a directory (os error 21)\n'
    assert not (tmp_path / "other.log").exists()


def test_console_returns_none(run_python, tmp_path):
    proc = in_child(run_python, tmp_path, "print(zelvara.init_logger(console=True, thread_id=True))")
    assert proc.stdout == "None\n"
    assert proc.stderr == ""
    assert list(tmp_path.iterdir()) == []
