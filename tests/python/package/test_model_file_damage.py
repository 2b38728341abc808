"""A damaged model file never loads: every byte of it is under the checksum.

The files are small fits of each estimator kind on a table with a text
column, missing cells and named columns, so the header carries preprocessing
state (levels, fill values, indicator columns, encodings) and every byte of the
file is tried in a few seconds.
"""

import json
import struct
import zlib
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ostrel import OstrelClassifier, OstrelRegressor
from ostrel._model_file import dumps_model, seal, split_model_bytes
from ostrel._persistence import loads_model

FIXTURES = Path(__file__).parent / "fixtures"
NOT_A_MODEL = "is not an ostrel model file"
DAMAGED = "is damaged"


def small_table(n=30):
    rng = np.random.default_rng(3)
    x = rng.normal(size=n)
    frame = pd.DataFrame({
        "x": np.where(np.arange(n) % 5 == 0, np.nan, x),
        "colour": rng.choice(["red", "green", None], n),
        "shop": rng.choice([f"s{k}" for k in range(6)], n),
    })
    return frame, x + (frame["colour"] == "red")


def small_files():
    frame, y = small_table()
    # Encoded text columns, so that the files hold both encodings' states.
    small = dict(n_rounds=3, max_onehot=3, categorical_splits="encode")
    fits = {
        "regressor": OstrelRegressor(**small).fit(frame, y),
        "binary": OstrelClassifier(**small).fit(frame, np.where(y > 0, "yes", "no")),
        "multiclass": OstrelClassifier(**small).fit(frame, np.digitize(y, [-0.5, 0.5])),
    }
    return {kind: (dumps_model(model), model.predict(frame)) for kind, model in fits.items()}


FILES = small_files()


def refusal(data):
    """The one-line error a load of ``data`` gives, or None when it loads."""
    try:
        loads_model(data, source="m.ostrel")
    except ValueError as exc:
        return str(exc)
    return None


def expected_refusal(position):
    # A file whose name bytes are changed is not recognisably a model file;
    # from the frame number on, it is a damaged one.
    return NOT_A_MODEL if position < 7 else DAMAGED


def wrong_refusals(cases):
    """The cases ``(what, data, expected)`` whose load does not fail with
    ``expected`` on one line."""
    wrong = []
    for what, data, expected in cases:
        message = refusal(data)
        if message is None or expected not in message or "\n" in message:
            wrong.append((what, message))
    return wrong


def changed(blob, position, pattern):
    out = bytearray(blob)
    for k, mask in enumerate(pattern):
        if position + k < len(out):
            out[position + k] ^= mask
    return bytes(out)


def frame_positions(blob):
    """The byte positions of the frame: magic, header length, engine length
    and checksum."""
    (n_header,) = struct.unpack("<Q", blob[8:16])
    engine_length = 16 + n_header
    return [*range(16), *range(engine_length, engine_length + 8), *range(len(blob) - 4, len(blob))]


def test_the_small_files_load_and_hold_preprocessing_state():
    frame, _ = small_table()
    for kind, (blob, predicted) in FILES.items():
        model, _ = loads_model(blob)
        np.testing.assert_array_equal(model.predict(frame), predicted, err_msg=kind)
        kinds = [c["kind"] for c in model._preprocessor.state()["columns"]]
        assert kinds == ["numeric", "onehot", "target"], kind
        assert list(model.feature_names_in_) == ["x", "colour", "shop"]


@pytest.mark.parametrize("kind", FILES)
def test_every_changed_byte_and_burst_is_refused(kind):
    blob = FILES[kind][0]
    # every byte with its lowest bit and with all bits flipped, and a 32-bit
    # burst starting at every byte
    patterns = [b"\x01", b"\xff", b"\x80\x00\x00\x01"]
    cases = [
        ((position, pattern), changed(blob, position, pattern), expected_refusal(position))
        for position in range(len(blob))
        for pattern in patterns
    ]
    # every other value of the frame's own bytes, which decide how the rest is read
    cases += [
        ((position, bytes([mask])), changed(blob, position, bytes([mask])), expected_refusal(position))
        for position in frame_positions(blob)
        for mask in range(1, 256)
    ]
    assert wrong_refusals(cases) == []


@pytest.mark.parametrize("kind", FILES)
def test_truncated_and_extended_files_are_refused(kind):
    blob = FILES[kind][0]
    cases = [(f"first {k} bytes", blob[:k], NOT_A_MODEL if k < 8 else DAMAGED) for k in range(len(blob))]
    appended = {
        "a zero byte": b"\x00",
        "a line end": b"\n",
        "its own checksum again": blob[-4:],
        "the checksum of the whole file": struct.pack("<I", zlib.crc32(blob)),
        "a second copy": blob,
    }
    cases += [(f"with {what} appended", blob + extra, DAMAGED) for what, extra in appended.items()]
    assert wrong_refusals(cases) == []


def test_the_refusal_names_the_file_and_the_checksums():
    blob = FILES["regressor"][0]
    expected = struct.unpack("<I", blob[-4:])[0]
    damaged = changed(blob, 100, b"\x01")
    found = zlib.crc32(damaged[:-4])
    assert refusal(damaged) == (
        f"'m.ostrel' is damaged: its checksum is {expected:#010x}, its contents give {found:#010x}"
    )


def test_a_sealed_file_whose_frame_number_reads_as_unsealed_is_damaged():
    # The frame number 2 changed to 1 reads the file without its checksum;
    # its header still says format 4 (its trees place missing cells), which
    # only the sealed frame carries.
    blob = FILES["binary"][0]
    message = refusal(blob[:7] + b"\x01" + blob[8:])
    assert message == "'m.ostrel' is damaged: a file of format 4 cannot have model frame 1"


@pytest.mark.parametrize("name", ["regressor-format1.ostrel", "classifier-format1.ostrel", "regressor-format2.ostrel"])
def test_a_damaged_header_of_an_unsealed_file_loads_or_fails_with_value_error(name):
    # Files of formats 1 and 2 have no checksum: a changed header byte may
    # still load (their documented weakness), but a failure is always the
    # loader's ValueError, never a KeyError or TypeError from deep inside.
    blob = (FIXTURES / name).read_bytes()
    (n_header,) = struct.unpack("<Q", blob[8:16])
    other = []
    for position in range(16, 16 + n_header):
        try:
            loads_model(changed(blob, position, b"\x01"))
        except ValueError:
            pass
        except Exception as exc:  # noqa: BLE001 - any other type is the fault
            other.append((position, repr(exc)))
    assert other == []


def _with_engine(model, engine_model):
    """The state of ``model`` holding the engine of ``engine_model``."""
    state = model.__getstate__()
    state["_engine"] = engine_model.__getstate__()["_engine"]
    return state


def test_a_state_whose_engine_does_not_fit_the_estimator_is_refused():
    # Found by fuzzing the pickle state: an unfitted engine, or one of another
    # kind, in an otherwise valid state loaded, then failed at predict with
    # the engine's RuntimeError or a missing method.
    from ostrel import _native

    X, y = np.arange(60.0).reshape(30, 2), np.arange(30.0)
    reg = OstrelRegressor(n_rounds=3).fit(X, y)
    binary = OstrelClassifier(n_rounds=3).fit(X, y % 2)
    three = OstrelClassifier(n_rounds=3).fit(X, y % 3)
    unfitted = reg.__getstate__()
    unfitted["_engine"] = _native.to_bytes(_native.new_regressor(_native.new_config()))
    wide = OstrelRegressor(n_rounds=3).fit(np.hstack([X, X]), y)
    cases = [
        (reg, unfitted, "the engine is not fitted"),
        (reg, _with_engine(reg, binary), "a regressor holds the engine of a binary"),
        (binary, _with_engine(binary, three), "a binary holds the engine of a multiclass"),
        (three, _with_engine(OstrelClassifier(n_rounds=3).fit(X, y % 4), three) | {"classes_": np.arange(4)},
         "the engine has 3 classes, the estimator 4"),
        (reg, _with_engine(reg, wide), "the engine has 4 features, the preprocessing makes 2"),
    ]
    for model, state, fault in cases:
        fresh = type(model).__new__(type(model))
        with pytest.raises(ValueError, match=f"^the pickled {type(model).__name__} holds a damaged model: {fault}$"):
            fresh.__setstate__(state)
    # The model file's loader refuses the same engines in the same words.
    header, _ = split_model_bytes(dumps_model(reg), "m")
    swapped = seal(json.dumps(header).encode(), binary.__getstate__()["_engine"])
    with pytest.raises(ValueError, match="'m' holds a damaged model: a regressor holds the engine of a binary"):
        loads_model(swapped, "m")


@pytest.mark.parametrize("estimator", [{"name": "OstrelRegressor"}, ["OstrelRegressor"], 3, None])
def test_a_sealed_header_of_the_wrong_shape_is_refused(estimator):
    # Found by fuzzing the model file resealed around a mutated header: an
    # "estimator" entry that is no string raised "unhashable type".
    X = np.arange(60.0).reshape(30, 2)
    header, blob = split_model_bytes(dumps_model(OstrelRegressor(n_rounds=3).fit(X, X[:, 0])), "m")
    data = seal(json.dumps(dict(header, estimator=estimator)).encode(), blob)
    with pytest.raises(ValueError, match=f"^'m' {NOT_A_MODEL}$"):
        loads_model(data, "m")


@pytest.mark.parametrize("names", [["a"], ["a", "b", "c", "d", "e", "f", "g"], "abc", [1, 2]])
def test_column_names_that_do_not_match_the_columns_are_refused(names):
    # Found by fuzzing: an unsealed file (format 1) whose header names fewer
    # columns than it has raised IndexError while the preprocessing was built.
    data = (FIXTURES / "regressor-format1.ostrel").read_bytes()
    (n_header,) = struct.unpack_from("<Q", data, 8)
    header = json.loads(data[16 : 16 + n_header])
    text = json.dumps(dict(header, feature_names_in=names)).encode()
    damaged = data[:8] + struct.pack("<Q", len(text)) + text + data[16 + n_header :]
    with pytest.raises(ValueError, match=r"^'f' holds a damaged model: its column names do not match its \d+ columns$"):
        loads_model(damaged, "f")
