"""An estimator's model bytes decoded field by field, following the layout in
docs/model-format.md (format versions 1 and 2), and a comparison of two such
decodings that names the first difference ("learners.nodes.threshold: tree
17, node 3: ...").

Both versions decode to the same field names: a version-2 reference to the
binner's edges decodes to the edges it names (`bin_edges`, with
`bin_edges.source` beside it). Version 2 adds the fields in ADDED_IN_V2 and
may leave out the TRAINING_DATA fields (the `training_data` flag says
whether they are there). comparable() keeps what every version holds, so
that bytes of one version can be compared with a recording of another.

Every byte of a model lands in exactly one field: the decoder refuses data it
has not consumed to the end, and a bool or a flag keeps its raw byte, so two
models whose fields all match have identical bytes.

Fields are NumPy arrays keyed by a dotted path. The trees of a learner list are
stored as columns: one entry per tree (`learners.n_leaves`), or the lists of
every tree one after the other with their lengths in a `#len` column
(`learners.nodes.value` with `learners.nodes#len`); the lengths let a
difference be located as "tree t, entry i".
"""

import json
import struct

import numpy as np

KINDS = {1: "regressor", 2: "classifier", 3: "multiclass classifier"}

CONFIG = [
    ("n_rounds", "i4"), ("learning_rate", "f8"), ("max_depth", "i4"), ("min_samples_leaf", "i4"),
    ("reduce_ratio", "f8"), ("expand_ratio", "f8"), ("y_weight", "f8"), ("adaptive_y_weight", "u1"),
    ("refit_interval", "i4"), ("auto_noise", "u1"), ("noise_guard", "u1"), ("refit_noise_floor", "f8"),
    ("auto_expand", "u1"), ("min_train_samples", "i4"), ("bandwidth", "f8"), ("selective_target", "u1"),
    ("selective_k_pairs", "i4"), ("d_geom_threshold", "i4"), ("residual_correct_lambda", "f8"),
    ("blend_cross_term", "u1"), ("syn_partition_correct", "u1"), ("y_geom_coupling", "f8"),
    ("pelm_min_samples_leaf", "i4"), ("pelm_n_partitions", "i4"), ("n_bins", "i4"), ("partitioner", "text"),
    ("reduce_method", "text"), ("generation_strategy", "text"), ("adaptive_reduce_ratio", "u1"),
    ("sample_block_n", "i4"), ("leave_last_block_out", "u1"), ("loss", "text"), ("convergence_tol", "f8"),
    ("pos_class_weight", "f8"), ("random_state", "i4"), ("variance_weighted", "u1"),
]

GEOMETRY_CONFIG = [
    ("max_leaves", "i4"), ("min_samples_leaf", "i4"), ("max_depth", "i4"), ("n_bins", "i4"),
    ("n_threads", "i4"), ("random_state", "i4"), ("y_weight", "f4"), ("blend_cross_term", "u1"),
    ("auto_tune", "u1"), ("bandwidth", "text"), ("split_strategy", "i4"), ("partitioner", "i4"),
    ("generation_strategy", "i4"),
]

NODE = np.dtype([("feature", "<i4"), ("threshold", "<f8"), ("is_binary", "u1"), ("left", "<i4"),
                 ("right", "<i4"), ("is_leaf", "u1"), ("leaf_id", "<i4"), ("value", "<f8")])

SHARES_FEATURES, SHARES_EDGES = 1, 2


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def array(self, code, n):
        dtype = np.dtype(code).newbyteorder("<")
        end = self.at + dtype.itemsize * n
        if end > len(self.data):
            raise ValueError(f"model data ends at byte {len(self.data)}, a field needs {end}")
        out = np.frombuffer(self.data, dtype, n, self.at).copy()
        self.at = end
        return out

    def scalar(self, code):
        if code == "text":  # the raw UTF-8 bytes
            return self.array("u1", int(self.scalar("u4")))
        return self.array(code, 1)[0]

    def list(self, code):
        return self.array(code, int(self.scalar("u4")))

    def edges(self):
        lists = [self.list("f8") for _ in range(int(self.scalar("u4")))]
        return np.concatenate(lists) if lists else np.zeros(0), np.array([len(e) for e in lists], np.int64)

    def matrix(self, code="f8"):
        rows, cols = int(self.scalar("u4")), int(self.scalar("u4"))
        flat = self.array(code, rows * cols)
        # matrices are stored column by column, bin codes row by row
        return flat.reshape((cols, rows)).T if code == "f8" else flat.reshape((rows, cols))


class Table:
    """Columns of a list of records (trees): one entry per record, or every
    record's list concatenated with the lengths in a `#len` column."""

    def __init__(self):
        self.columns = {}

    def scalar(self, name, value):
        self.columns.setdefault(name, []).append(np.asarray(value))

    def list(self, name, values, lengths=None):
        self.columns.setdefault(name + "#len", []).append(np.asarray(len(values) if lengths is None
                                                                    else len(lengths), np.int64))
        self.columns.setdefault(name, []).append(np.asarray(values))
        if lengths is not None:  # a list of lists (edge lists): the length of each inner list too
            self.columns.setdefault(name + "#lists", []).append(np.asarray(lengths, np.int64))

    def into(self, fields, prefix):
        for name, parts in self.columns.items():
            is_list = parts[0].ndim == 1
            fields[f"{prefix}.{name}"] = np.concatenate(parts) if is_list else np.stack(parts)


def _config(r, fields, prefix, layout):
    for name, code in layout:
        fields[f"{prefix}.{name}"] = np.asarray(r.scalar(code))


def _binner(r, fields, prefix):
    fields[prefix + ".n_bins"] = np.asarray(r.scalar("i4"))
    fields[prefix + ".fitted"] = np.asarray(r.scalar("u1"))
    fields[prefix + ".is_binary"] = r.list("u1")
    fields[prefix + ".edges"], fields[prefix + ".edges#len"] = r.edges()


def _tree(r, table, with_edges, version):
    for name, code in [("fitted", "u1"), ("n_features", "i4"), ("n_leaves", "i4"), ("n_bins", "i4"),
                       ("edges_ready", "u1")]:
        table.scalar(name, r.scalar(code))
    table.list("binary_features", r.list("i4"))
    table.list("feature_importances", r.list("f8"))
    nodes = np.frombuffer(r.array("u1", NODE.itemsize * int(r.scalar("u4"))).tobytes(), NODE)
    table.columns.setdefault("nodes#len", []).append(np.asarray(len(nodes), np.int64))
    for name in NODE.names:
        table.columns.setdefault("nodes." + name, []).append(nodes[name].copy())
    if version >= 2:
        table.list("covers", r.list("f8"))
    # A tree that shares the estimator's edges holds none: empty lists keep
    # the columns aligned with the trees.
    table.list("edge_features", r.list("i4") if with_edges else np.zeros(0, np.int32))
    values, lengths = r.edges() if with_edges else (np.zeros(0), np.zeros(0, np.int64))
    table.list("bin_edges", values, lengths)


def _learners(r, fields, prefix, version):
    table = Table()
    count = int(r.scalar("u4"))
    for _ in range(count):
        flags = r.scalar("u1")
        table.scalar("sharing_flags", flags)
        table.scalar("learning_rate", r.scalar("f8"))
        table.list("features", np.zeros(0, np.int32) if flags & SHARES_FEATURES else r.list("i4"))
        _tree(r, table, not flags & SHARES_EDGES, version)
    fields[prefix + ".count"] = np.uint32(count)
    if count:
        table.into(fields, prefix)


def _geometry_rows(r, fields):
    fields["geometry.X_z"] = r.matrix()
    fields["geometry.X"] = r.matrix()
    fields["geometry.partition_ids"] = r.list("i4")
    fields["geometry.X_binned"] = r.matrix("u1")


def _geometry_model(r, fields, version, with_rows):
    _config(r, fields, "geometry.config", GEOMETRY_CONFIG)
    fields["geometry.fitted"] = np.asarray(r.scalar("u1"))
    fields["geometry.whitener.fitted"] = np.asarray(r.scalar("u1"))
    for name, code in [("means", "f8"), ("scales", "f8"), ("cat_mask", "u1")]:
        fields["geometry.whitener." + name] = r.list(code)
    _binner(r, fields, "geometry.binner")
    table = Table()
    _tree(r, table, True, version)
    table.into(fields, "geometry.tree")
    if version == 1:
        _geometry_rows(r, fields)
    for name in ("continuous_features", "binary_features"):
        fields["geometry." + name] = r.list("i4")
    if version >= 2 and with_rows:
        _geometry_rows(r, fields)
    if with_rows:
        fields["geometry.geometry_target"] = r.list("f8")


def _estimator_edges(r, fields, version):
    if version >= 2:
        fields["bin_edges.source"] = np.asarray(r.scalar("u1"))
        if fields["bin_edges.source"] == 1:  # the binner's
            fields["bin_edges"], fields["bin_edges#len"] = fields["binner.edges"], fields["binner.edges#len"]
            return
    fields["bin_edges"], fields["bin_edges#len"] = r.edges()


def _training_data(r, fields):
    fields["X_z.source"] = np.asarray(r.scalar("u1"))
    if fields["X_z.source"] == 0:
        fields["X_z"] = r.matrix()
    fields["partition_ids.source"] = np.asarray(r.scalar("u1"))
    if fields["partition_ids.source"] == 0:
        fields["partition_ids"] = r.list("i4")
    fields["train_predictions"] = r.list("f8")


def _state(r, fields, version):
    """The estimator state; returns whether it holds the training data."""
    fields["fitted"] = np.asarray(r.scalar("u1"))
    if version >= 2:
        fields["training_data"] = np.asarray(r.scalar("u1"))
    with_rows = version == 1 or bool(fields["training_data"])
    for name, code in [("convergence_round", "i4"), ("last_noise_modulation", "f8"),
                       ("init_noise_modulation", "f8"), ("n_train", "i4"), ("n_init_reduced", "i4")]:
        fields[name] = np.asarray(r.scalar(code))
    for name in ["rho_trace", "yw_eff_trace", "convergence_history"]:
        fields[name] = r.list("f8")
    fields["base_prediction"] = np.asarray(r.scalar("f8"))
    _binner(r, fields, "binner")
    fields["feature_indices"] = r.list("i4")
    _estimator_edges(r, fields, version)
    _learners(r, fields, "learners", version)
    fields["has_geometry"] = np.asarray(r.scalar("u1"))
    if fields["has_geometry"]:
        _geometry_model(r, fields, version, with_rows)
    if with_rows:
        _training_data(r, fields)
    return with_rows


def decode(blob):
    """The fields of one model, in the order of its bytes."""
    magic, version, kind, length, crc = struct.unpack("<8sIIQI", bytes(blob[:28]))
    fields = {"header.magic": np.frombuffer(magic, np.uint8).copy(), "header.version": np.uint32(version),
              "header.kind": np.uint32(kind)}
    r = Reader(blob)
    r.at = 28
    _config(r, fields, "config", CONFIG)
    with_rows = _state(r, fields, version)
    if kind == 3:
        fields["n_classes"] = np.asarray(r.scalar("i4"))
        fields["class_weights"] = r.list("f8")
        fields["class_base_predictions"] = r.list("f8")
        n_lists = int(r.scalar("u4"))
        fields["class_learners.count"] = np.uint32(n_lists)
        for k in range(n_lists):
            _learners(r, fields, f"class_learners[{k}]", version)
        if with_rows:
            fields["train_predictions_multi"] = r.matrix()
    if r.at != len(r.data):
        raise ValueError(f"{len(r.data) - r.at} bytes left undecoded after byte {r.at}")
    # Last, as they follow from every field above: a difference there alone
    # would say nothing.
    fields["header.payload_length"] = np.uint64(length)
    fields["header.crc32"] = np.uint32(crc)
    return fields


# --- versions -------------------------------------------------------------

# Fields that follow from the format version and the bytes as a whole.
FRAME = ("header.version", "header.payload_length", "header.crc32")
# The training data, which version 2 writes only when asked to.
TRAINING_DATA = ("geometry.X_z", "geometry.X", "geometry.partition_ids", "geometry.X_binned",
                 "geometry.geometry_target", "X_z.source", "X_z", "partition_ids.source", "partition_ids",
                 "train_predictions", "train_predictions_multi")


def added_in_v2(path):
    """Fields version 1 does not have: the training-data flag, the source of
    the estimator's edges and every tree's covers."""
    return path in ("training_data", "bin_edges.source") or path.rsplit(".", 1)[-1] in ("covers", "covers#len")


def comparable(fields):
    """The fields every format version holds, without the frame."""
    return {path: value for path, value in fields.items() if path not in FRAME and not added_in_v2(path)}


def without_training_data(fields):
    """The fields a model saved without its training data still has."""
    return {path: value for path, value in fields.items() if path not in TRAINING_DATA and path != "training_data"}


# --- comparison -----------------------------------------------------------

TEXTS = {f"config.{name}" for name, code in CONFIG if code == "text"} | {
    f"geometry.config.{name}" for name, code in GEOMETRY_CONFIG if code == "text"}


def _table_of(path):
    """The learner list or tree a per-record column belongs to, or None."""
    for prefix in ("learners.", "geometry.tree."):
        if path.startswith(prefix):
            return prefix
    if path.startswith("class_learners[") and "]." in path:
        return path[:path.index("].") + 2]
    return None


def _locate(path, index, recorded):
    """Where a flat index of a field falls: "tree 17, node 3", "feature 2, value 5"."""
    if not isinstance(index, int):
        return f"row {index[0]}, column {index[1]}"
    table = _table_of(path)
    lengths_key = next((key for key in (path + "#lists", path + "#len", path.rsplit(".", 1)[0] + "#len")
                        if key in recorded and key != path and not path.endswith("#len")), None)
    if lengths_key is None:
        return f"tree {index}" if table else f"index {index}"
    ends = np.cumsum(recorded[lengths_key])
    item = int(np.searchsorted(ends, index, side="right"))
    offset = index - (int(ends[item - 1]) if item else 0)
    outer = "edge list" if lengths_key.endswith("#lists") else "tree" if table else "feature"
    inner = "node" if ".nodes." in path else "feature" if path.endswith("importances") else "value"
    return f"{outer} {item}, {inner} {offset}"


def _show(array, index):
    value = array[index]
    if array.dtype.kind == "f":
        return f"{float(value)!r} ({float(value).hex()})"
    return repr(value.item())


def _bits(a):
    """The array as unsigned integers of its width: equal bits, equal values
    (NaN payloads and -0.0 included)."""
    return np.ascontiguousarray(a).view(f"u{a.dtype.itemsize}").reshape(a.shape)


def difference(path, got, want, recorded):
    """None when the two arrays are bit for bit equal; otherwise a sentence
    naming where they first differ and the two values."""
    if path in TEXTS and (got.shape != want.shape or (got != want).any()):
        return f"{path}: got {got.tobytes()!r}, recorded {want.tobytes()!r}"
    if got.dtype != want.dtype:
        return f"{path}: dtype {got.dtype} where {want.dtype} was recorded"
    if got.shape != want.shape:
        return f"{path}: shape {got.shape} where {want.shape} was recorded"
    unequal = np.argwhere(_bits(got) != _bits(want))
    if not len(unequal):
        return None
    index = tuple(int(i) for i in unequal[0])
    where = "" if not index else _locate(path, index[0] if len(index) == 1 else index, recorded) + ": "
    many = f" ({len(unequal)} of {got.size} entries differ)" if got.size > 1 else ""
    return f"{path}: {where}got {_show(got, index)}, recorded {_show(want, index)}{many}"


def model_differences(got_bytes, want_bytes):
    """differences() between the decoded fields of two models' bytes; bytes
    of different format versions are compared on what both versions hold."""
    got, want = decode(got_bytes), decode(want_bytes)
    if got["header.version"] != want["header.version"]:
        got, want = comparable(got), comparable(want)
    return differences(got, want)


def differences(got, recorded, limit=6):
    """Sentences for every field that differs, is missing or is new, in the
    order of the recording (counts come before the lists they size)."""
    out = []
    for path, want in recorded.items():
        if path not in got:
            out.append(f"{path}: recorded but not produced")
            continue
        text = difference(path, np.asarray(got[path]), np.asarray(want), recorded)
        if text:
            out.append(text)
    out += [f"{path}: produced but not recorded" for path in got if path not in recorded]
    return out[:limit] + ([f"... and {len(out) - limit} more"] if len(out) > limit else [])


# --- storage ------------------------------------------------------------------

def save(out, cases):
    """Writes {case: fields} to one .npz: per case a blob of its arrays' bytes
    and a JSON list of (path, dtype, shape[, case, path]); an array equal to
    one stored before (the training rows, shared edges) is a reference to it."""
    seen, arrays = {}, {}
    for case, fields in cases.items():
        listing, parts = [], []
        for path, value in fields.items():
            value = np.asarray(value).copy(order="C")
            entry = [path, value.dtype.str, list(value.shape)]
            key = (value.dtype.str, value.shape, value.tobytes())
            if key in seen:
                entry += seen[key]
            else:
                seen[key] = [case, path]
                parts.append(value.reshape(-1).view(np.uint8))
            listing.append(entry)
        arrays[case] = np.concatenate(parts) if parts else np.zeros(0, np.uint8)
        arrays[case + ".fields"] = np.asarray(json.dumps(listing, separators=(",", ":")))
    np.savez_compressed(out, **arrays)


class Recording:
    """The cases of a file written by save(), read back as {path: array}."""

    def __init__(self, path):
        with np.load(path) as npz:
            self._raw = {name: npz[name] for name in npz.files}
        self._cases = {}

    def cases(self):
        return [name for name in self._raw if not name.endswith(".fields")]

    def fields(self, case):
        if case not in self._cases:
            fields, at, data = {}, 0, self._raw[case].tobytes()
            for path, dtype, shape, *ref in json.loads(str(self._raw[case + ".fields"])):
                if ref:
                    fields[path] = (fields if ref[0] == case else self.fields(ref[0]))[ref[1]]
                    continue
                dtype = np.dtype(dtype)
                n = int(np.prod(shape, dtype=np.int64))
                fields[path] = np.frombuffer(data, dtype, n, at).reshape(shape).copy()
                at += dtype.itemsize * n
            self._cases[case] = fields
        return self._cases[case]
