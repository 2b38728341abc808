"""Faults during work: out of memory in a fit, a full disk or a read-only
folder during a save, and a model file replaced while others load it."""

import os
import subprocess
import sys
import tempfile
import textwrap
import threading

import numpy as np
import pytest

from ostrel import OstrelRegressor, load


def _run_child(code, timeout=300):
    """Run ``code`` in a fresh interpreter; its stdout's last line is its verdict."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip().splitlines()[-1]


def test_a_fit_out_of_memory_raises_memoryerror_and_leaves_nothing_fitted():
    # The address space is capped a little above what the interpreter holds
    # once the table is made, so that the fit's own copies cannot be had.
    verdict = _run_child("""
        import resource
        import numpy as np
        from ostrel import OstrelRegressor

        rng = np.random.default_rng(0)
        small = rng.normal(size=(200, 4))
        OstrelRegressor(n_rounds=5).fit(small, small[:, 0])  # the engine's threads exist
        X = rng.normal(size=(1_500_000, 12))
        y = X[:, 0] + X[:, 1]
        with open("/proc/self/status") as fh:
            vm = next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + 64 * 2**20, hard))
        model = OstrelRegressor(n_rounds=5, early_stopping=False)
        try:
            model.fit(X, y)
            outcome = "fitted"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as exc:
            outcome = f"{type(exc).__name__}: {exc}"
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        left = sorted(k for k in vars(model) if k.endswith("_") or k == "_engine")
        again = OstrelRegressor(n_rounds=5).fit(small, small[:, 0]).predict(small)
        print(outcome, left, bool(np.isfinite(again).all()))
    """)
    assert verdict == "MemoryError [] True"


@pytest.fixture(scope="module")
def model():
    X = np.random.default_rng(0).normal(size=(80, 3))
    return OstrelRegressor(n_rounds=10).fit(X, X[:, 0])


def _leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name != "kept.ostrel")


def test_a_save_to_a_full_disk_fails_clearly_and_leaves_the_old_file(tmp_path, model):
    # A file-size limit makes the disk full for the child: writes past it fail
    # with EFBIG, as they would with ENOSPC.
    target = tmp_path / "kept.ostrel"
    target.write_bytes(b"the old file")
    verdict = _run_child(f"""
        import resource, signal
        import numpy as np
        from ostrel import OstrelRegressor

        X = np.random.default_rng(0).normal(size=(80, 3))
        model = OstrelRegressor(n_rounds=10).fit(X, X[:, 0])
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
        try:
            model.save({str(target)!r})
            print("saved")
        except OSError as exc:
            print(type(exc).__name__, "|", exc)
    """)
    kind, message = verdict.split(" | ")
    assert kind == "OSError" and message == f"[Errno 27] could not write the model file {str(target)!r}: File too large"
    assert target.read_bytes() == b"the old file"
    assert _leftovers(tmp_path) == []


def test_a_save_to_a_read_only_folder_fails_clearly_and_leaves_no_file(model):
    folder = tempfile.mkdtemp(prefix="ostrel-read-only-")
    try:
        os.chmod(folder, 0o555)
        target = os.path.join(folder, "kept.ostrel")
        if os.geteuid() == 0:
            # Root writes anywhere: the save runs as an unprivileged user.
            verdict = _run_child(f"""
                import os
                import numpy as np
                from ostrel import OstrelRegressor

                X = np.random.default_rng(0).normal(size=(80, 3))
                model = OstrelRegressor(n_rounds=10).fit(X, X[:, 0])
                os.setgid(65534)
                os.setuid(65534)
                try:
                    model.save({target!r})
                    print("saved")
                except OSError as exc:
                    print(type(exc).__name__, "|", exc)
            """)
        else:
            try:
                model.save(target)
                verdict = "saved"
            except OSError as exc:
                verdict = f"{type(exc).__name__} | {exc}"
        if verdict == "saved" and os.path.exists(target):
            pytest.skip("this system lets the test write into a read-only folder")
        assert verdict == f"PermissionError | [Errno 13] could not write the model file {target!r}: Permission denied"
        assert os.listdir(folder) == []
    finally:
        os.chmod(folder, 0o755)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def test_a_model_file_replaced_while_others_load_it_is_never_read_half_written(tmp_path):
    # Two writers replace the file with models of different sizes while a
    # reader loads it again and again: every load gets one whole model.
    X = np.random.default_rng(1).normal(size=(120, 3))
    models = [OstrelRegressor(n_rounds=rounds, early_stopping=False).fit(X, X[:, 0]) for rounds in (3, 60)]
    answers = [m.predict(X).tobytes() for m in models]
    path = tmp_path / "shared.ostrel"
    models[0].save(path)
    stop = threading.Event()
    errors = []

    def write(model):
        while not stop.is_set():
            try:
                model.save(path)
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

    writers = [threading.Thread(target=write, args=(m,)) for m in models]
    for w in writers:
        w.start()
    try:
        seen = set()
        for _ in range(150):
            seen.add(answers.index(load(path).predict(X).tobytes()))
    finally:
        stop.set()
        for w in writers:
            w.join()
    assert errors == []
    assert seen == {0, 1}
    assert sorted(os.listdir(tmp_path)) == ["shared.ostrel"]
