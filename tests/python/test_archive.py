"""Graph archives from Python: save/load round trips, verify, the equation() cache, refusals of
damaged and foreign files, and crafted payloads re-framed with valid checksums (the framing is
rebuilt here independently: signature, kind, header, payload length, CRC-32C of frame and payload)."""
import math
import os
import pathlib
import resource
import signal
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest

import _zel
from _zel import Backend, Error, Level, VecLib, errc, equation, load, var
from zel_testing import bits, refused, result_bits

ALL_ONES = 2 ** 64 - 1


# --- Container framing and payload layout, written from the file format ---------------------------

def crc32c(data, _table=[]):
    if not _table:
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
            _table.append(c)
    crc = 0xFFFFFFFF
    for b in data:
        crc = (crc >> 8) ^ _table[(crc ^ b) & 0xFF]
    return crc ^ 0xFFFFFFFF


SIGNATURE = b"\x89ZEL\r\n\x1a\n"
HEADER = struct.Struct("<IIBBIQI")  # version, schema, scalar_size, scalar_kind, model_nodes, digest, payload crc
HEADER_FIELDS = ("version", "schema", "scalar_size", "scalar_kind", "model_nodes", "model_digest")


def unframe(data):
    """(kind, header fields, payload) of an archive file."""
    assert data[:8] == SIGNATURE
    (k,) = struct.unpack_from("<I", data, 8)
    kind = data[12:12 + k]
    fields = HEADER.unpack_from(data, 12 + k)
    (length,) = struct.unpack_from("<Q", data, 12 + k + HEADER.size)
    payload = data[12 + k + HEADER.size + 12:]
    assert len(payload) == length and crc32c(payload) == fields[-1]
    return kind, dict(zip(HEADER_FIELDS, fields)), payload


def frame(kind, header, payload):
    head = SIGNATURE + struct.pack("<I", len(kind)) + kind
    head += HEADER.pack(*(header[f] for f in HEADER_FIELDS), crc32c(payload)) + struct.pack("<Q", len(payload))
    return head + struct.pack("<I", crc32c(head)) + payload


class Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        assert len(chunk) == n
        self.at += n
        return chunk

    def num(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def vec(self, fmt):
        n = self.num("Q")
        return list(struct.unpack("<%d%s" % (n, fmt), self.take(n * struct.calcsize(fmt))))

    def strs(self):
        return [self.take(self.num("Q")) for _ in range(self.num("Q"))]


def read_payload(data):
    """The payload as a dict; options, model_nodes and objects are kept as their raw bytes."""
    c = Cursor(data)
    p = {"vocabulary": c.strs(), "symbols": c.strs()}
    p["nodes"] = [struct.unpack("<BIIIdI", c.take(25)) for _ in range(c.num("Q"))]
    p["roots"] = c.vec("I")
    p["jacobian"] = {"value": c.vec("I"), "partial": c.vec("I"), "rowptr": c.vec("Q"), "col": c.vec("I"),
                     "columns": c.num("Q"), "zero": c.num("I")}
    p["hessians"] = [{"value": c.num("I"), "partial": c.vec("I"), "compressed": c.vec("I"), "color": c.vec("Q"),
                      "scatter": c.vec("Q"), "cell": c.vec("Q"), "zero": c.num("I")} for _ in range(c.num("Q"))]
    p["products"] = c.take(4 + 8 * 8)  # hvp, vjp and jvp, written absent
    p["rest"] = data[c.at:]
    return p


def write_payload(p):
    def vec(fmt, items):
        return struct.pack("<Q%d%s" % (len(items), fmt), len(items), *items)

    def strs(items):
        return struct.pack("<Q", len(items)) + b"".join(struct.pack("<Q", len(s)) + s for s in items)

    out = strs(p["vocabulary"]) + strs(p["symbols"])
    out += struct.pack("<Q", len(p["nodes"])) + b"".join(struct.pack("<BIIIdI", *n) for n in p["nodes"])
    out += vec("I", p["roots"])
    j = p["jacobian"]
    out += vec("I", j["value"]) + vec("I", j["partial"]) + vec("Q", j["rowptr"]) + vec("I", j["col"])
    out += struct.pack("<QI", j["columns"], j["zero"])
    out += struct.pack("<Q", len(p["hessians"]))
    for h in p["hessians"]:
        out += struct.pack("<I", h["value"]) + vec("I", h["partial"]) + vec("I", h["compressed"])
        out += vec("Q", h["color"]) + vec("Q", h["scatter"]) + vec("Q", h["cell"]) + struct.pack("<I", h["zero"])
    return out + p["products"] + p["rest"]


def rewrite(path, change_payload=None, **header):
    """Re-frames the archive at `path` after changing its decoded payload and header fields."""
    kind, fields, payload = unframe(path.read_bytes())
    if change_payload:
        p = read_payload(payload)
        change_payload(p)
        payload = write_payload(p)
    fields.update(header)
    path.write_bytes(frame(kind, fields, payload))


# --- Fixtures ----------------------------------------------------------------------------------------

def model():
    x, y, z = var("x"), var("y"), var("z")
    return x * y + _zel.sin(x) + z, _zel.exp(y) / x


POINT = [0.7, -1.3, 2.0]
BATCH = np.array([[0.7, 1.5, -2.0, 3.0], [-1.3, 0.25, 4.0, -0.5], [2.0, 2.0, 0.0, 1.0]])
SCALAR_SOURCE = "x*y + sin(x) + z"


def assert_same_results(a, b):
    for x in (POINT, BATCH):
        for method in ("evaluate", "jacobian", "hessian"):
            if method == "hessian" and a.outputs > 1 and x is BATCH:
                continue  # several outputs' Hessians are taken at one point only
            ra, rb = getattr(a, method)(x), getattr(b, method)(x)
            ra, rb = (ra, rb) if isinstance(ra, tuple) else ((ra,), (rb,))
            assert len(ra) == len(rb)
            for u, v in zip(ra, rb):
                assert np.array_equal(bits(u), bits(v)), method


@pytest.fixture
def saved(tmp_path):
    """A scalar equation with three symbols and its archive."""
    e = equation(SCALAR_SOURCE)
    path = tmp_path / "f.zel"
    e.save(path)
    return e, path


# --- Registration ------------------------------------------------------------------------------------

def test_registration_order_and_signatures():
    names = list(vars(_zel))
    assert names.index("equation") + 1 == names.index("load") == names.index("var") - 1
    members = list(vars(_zel.Equation))
    at = members.index("buffer")
    assert members[at:at + 6] == ["buffer", "to_dot", "nodes", "save", "verify", "loaded"]
    assert _zel.load.__doc__.startswith("load(path: os.PathLike, remember: bool = False) -> object")
    assert _zel.Equation.save.__doc__.startswith("save(self: _zel.Equation, path: os.PathLike) -> None")
    assert _zel.Equation.verify.__doc__.startswith("verify(self: _zel.Equation, path: os.PathLike) -> None")
    assert _zel.Equation.to_dot.__doc__.startswith("to_dot(self: _zel.Equation, all: bool = False) -> str")
    with pytest.raises(AttributeError):
        equation("x").loaded = True


# --- Round trips -------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path])
def test_round_trip_values_and_derivatives(tmp_path, kind):
    e = equation(model)
    path = tmp_path / "model.zel"
    assert e.save(kind(str(path))) is None
    back = load(kind(str(path)))
    assert back.loaded is True and e.loaded is False
    assert back.symbols == e.symbols == ["x", "y", "z"]
    assert back.outputs == 2 and back.arity == 3
    assert repr(back) == repr(e)
    assert_same_results(e, back)
    assert back.nodes(_zel.Want.JACOBIAN) == e.nodes(_zel.Want.JACOBIAN)
    assert back.nodes(_zel.Want.HESSIAN) == e.nodes(_zel.Want.HESSIAN)


def test_round_trip_of_a_loaded_equation_and_of_one_already_evaluated(tmp_path):
    e = equation(SCALAR_SOURCE)
    e.jacobian(BATCH)
    e.hvp([1.0, 2.0, 3.0], POINT)  # appends product nodes the file does not keep
    e.save(tmp_path / "a.zel")
    a = load(tmp_path / "a.zel")
    a.save(tmp_path / "b.zel")
    b = load(tmp_path / "b.zel")
    assert (tmp_path / "a.zel").read_bytes() == (tmp_path / "b.zel").read_bytes()
    assert_same_results(e, b)
    for v in ([1.0, 2.0, 3.0], [0.0, -1.0, 0.5]):
        for got in (a.hvp(v, POINT), b.hvp(v, POINT)):
            assert all(np.array_equal(bits(u), bits(w)) for u, w in zip(e.hvp(v, POINT), got))
    assert_same_results(e, a)


def test_options_travel_except_cache_dir_and_device(tmp_path):
    e = equation(SCALAR_SOURCE)
    changed = {"backend": Backend.COMPILE, "points": 3, "lanes": 4, "warm_points": 7, "hot_points": 2 ** 64 - 1,
               "time_passes": True, "retain_object": False, "opt_level": Level.O1, "codegen_level": Level.O2,
               "slp": True, "loop_vectorize": True, "veclib": VecLib.LIBMVEC, "contract": False}
    o = _zel._Options()
    for name, value in changed.items():
        setattr(o, name, value)
    o.cache_dir, o.device = "/tmp/kernels", "gpu:0"
    e._options = o
    e.save(tmp_path / "o.zel")
    back = load(tmp_path / "o.zel")
    for name, value in changed.items():
        assert getattr(back._options, name) == value, name
    assert back._options.cache_dir == "" and back._options.device == ""
    assert e._options.cache_dir == "/tmp/kernels"
    assert back.wait_for_kernel() is True  # a restored COMPILE equation compiles its plans
    # glibc's vector math rounds its own way (within a few ulp), and either equation may still be
    # interpreting a Want the other runs natively: the restored model is compared interpreted.
    for eq in (e, back):
        eq._options = _zel._Options()
    assert_same_results(e, back)


def test_load_passes_remember_and_every_load_is_a_new_equation(saved):
    e, path = saved
    a, b = load(path), load(path, remember=True)
    assert a is not b
    a.tag = "a"
    assert not hasattr(b, "tag")
    for _ in range(2):
        assert b(POINT) == a(POINT) == e(POINT)


# --- The operation vocabulary ------------------------------------------------------------------------

OLDER_FILE = pathlib.Path(__file__).parent / "fixtures" / "older_vocabulary.zel"
OLDER_SOURCE = "x*y + sin(x) - max(x, y)**2"


def test_a_file_written_before_the_roundings_loads(tmp_path):
    # Written by the build whose table ended at select: 35 labels, and saved after a value and a
    # Hessian at (0.5, -1.5), so it holds the Hessian block too.
    older = OLDER_FILE.read_bytes()
    assert len(read_payload(unframe(older)[2])["vocabulary"]) == 35
    back = load(OLDER_FILE)
    fresh = equation(OLDER_SOURCE)
    assert fresh.verify(OLDER_FILE) is None
    for x in ([0.5, -1.5], BATCH[:2]):
        for method in ("evaluate", "jacobian", "hessian"):
            assert result_bits(getattr(back, method)(x)) == result_bits(getattr(fresh, method)(x)), method
    # A writer today differs only by the labels it appends: the same equation, saved after the
    # same calls and stripped of them, is the older file byte for byte.
    now = equation(OLDER_SOURCE)
    now([0.5, -1.5])
    now.hessian([0.5, -1.5])
    now.save(tmp_path / "now.zel")
    rewrite(tmp_path / "now.zel", lambda p: p.update(vocabulary=p["vocabulary"][:35]))
    assert (tmp_path / "now.zel").read_bytes() == older


ROUNDING_SOURCE = "floor(x) * y + ceil(x - z) + round(y / z) * trunc(x) + mod(x, z) * y"


def test_round_trip_of_the_piecewise_constant_operations(tmp_path):
    e = equation(ROUNDING_SOURCE)
    e.save(tmp_path / "r.zel")
    back = load(tmp_path / "r.zel")
    assert_same_results(e, back)
    assert e.verify(tmp_path / "r.zel") is None


# --- verify ------------------------------------------------------------------------------------------

def test_verify(saved, tmp_path):
    e, path = saved
    assert e.verify(path) is None
    assert equation(SCALAR_SOURCE).verify(str(path)) is None       # built afresh, no blocks built yet
    assert load(path).verify(os.fsencode(str(path))) is None
    built = equation(SCALAR_SOURCE)
    built.hessian(BATCH)
    assert built.verify(path) is None                              # derivative nodes do not count
    refused(errc.archive_mismatch, lambda: equation("x*y + cos(x) + z").verify(path))
    refused(errc.archive_mismatch, lambda: equation("x*y + sin(x) - z").verify(path))
    refused(errc.archive_mismatch, lambda: equation(["x*y + sin(x) + z", "x"]).verify(path))
    refused(errc.archive_mismatch, lambda: equation("x*y + sin(x)").verify(path))  # z is no symbol


def test_verify_compares_roots_in_order(tmp_path):
    def xy():
        return var("x"), var("y")

    def yx():
        return var("y"), var("x")

    equation(xy).save(tmp_path / "xy.zel")
    assert equation(xy).verify(tmp_path / "xy.zel") is None
    refused(errc.archive_mismatch, lambda: equation(yx).verify(tmp_path / "xy.zel"))


# --- The cache of equation() -------------------------------------------------------------------------

def stamp(path):
    st = path.stat()
    return st.st_ino, st.st_mtime_ns


@pytest.mark.parametrize("build", [
    lambda src, **kw: equation(src, **kw),
    lambda src, **kw: equation([src, "x - z"], **kw),
    lambda src, **kw: equation(lambda: _zel.sin(var("x")) * var("y") + var("z")
                               if src == SCALAR_SOURCE else var("x") * var("y"), **kw),
], ids=["source", "sources", "model"])
def test_cache_hit_miss_and_rewrite(tmp_path, build):
    path = tmp_path / "cache.zel"
    first = build(SCALAR_SOURCE, cache=path)
    assert first.loaded is False and path.exists()
    written = stamp(path)
    assert first.verify(path) is None

    second = build(SCALAR_SOURCE, cache=str(path), remember=True)
    assert second.loaded is True
    assert stamp(path) == written                    # a hit does not rewrite
    assert second._options.cache_dir == ""
    assert_same_results(first, second)

    changed = build("x*y", cache=os.fsencode(str(path)))
    assert changed.loaded is False
    assert stamp(path) != written                    # a different graph rewrites the file
    assert changed.verify(path) is None
    refused(errc.archive_mismatch, lambda: first.verify(path))
    assert build("x*y", cache=pathlib.Path(path)).loaded is True
    assert build(SCALAR_SOURCE, cache=None).loaded is False


def test_cache_hit_copies_the_model_attributes(tmp_path):
    def f():
        """f's doc"""
        return var("x") ** 2

    path = tmp_path / "f.zel"
    equation(f, cache=path)
    e = equation(f, cache=path)
    assert e.loaded is True
    assert (e.__name__, e.__doc__, e.__qualname__) == ("f", "f's doc", f.__qualname__)


@pytest.mark.parametrize("content", [b"", b"not an archive at all", b"\x89ZEL\r\n\x1a\n\x08\x00"])
def test_cache_file_that_does_not_read_is_a_miss_and_rewritten(tmp_path, content):
    path = tmp_path / "cache.zel"
    path.write_bytes(content)
    e = equation(SCALAR_SOURCE, cache=path)
    assert e.loaded is False
    assert load(path).verify(path) is None and e.verify(path) is None


def test_cache_file_of_a_corrupt_payload_is_a_miss(saved):
    e, path = saved
    rewrite(path, lambda p: p["roots"].append(10 ** 6))
    refused(errc.archive_corrupt, lambda: load(path))
    assert equation(SCALAR_SOURCE, cache=path).loaded is False
    assert load(path).loaded is True


def test_cache_that_cannot_be_written_is_ignored(tmp_path):
    for path in (tmp_path / "missing" / "dir" / "c.zel", tmp_path):
        e = equation(SCALAR_SOURCE, cache=path)
        assert e.loaded is False
        assert e(POINT) == pytest.approx(0.7 * -1.3 + math.sin(0.7) + 2.0)
    assert sorted(os.listdir(tmp_path)) == []


def test_path_arguments_of_other_types_do_not_convert(saved):
    e, path = saved
    for bad in (3, None, ["f.zel"]):
        with pytest.raises(TypeError):
            e.save(bad)
        with pytest.raises(TypeError):
            e.verify(bad)
        with pytest.raises(TypeError):
            load(bad)
    with pytest.raises(TypeError):
        load(str(path) + "\0x")
    with pytest.raises(TypeError):
        equation("x", cache=3)


# --- Saving ------------------------------------------------------------------------------------------

def test_save_refusals(tmp_path):
    e = equation(SCALAR_SOURCE)
    refused(errc.archive_io, lambda: e.save(tmp_path / "missing" / "f.zel"))
    refused(errc.archive_io, lambda: e.save(tmp_path))                 # a directory is not replaced
    (tmp_path / "file").write_bytes(b"x")
    refused(errc.archive_io, lambda: e.save(tmp_path / "file" / "f.zel"))
    assert sorted(os.listdir(tmp_path)) == ["file"]


def test_failed_save_leaves_the_previous_archive_whole(tmp_path):
    path = tmp_path / "big.zel"
    equation("x + y").save(path)
    before = path.read_bytes()
    big = equation([f"sin(x*{k}) * exp(y/{k + 1}) + x^{k}" for k in range(1, 40)])
    # Past the size limit write() fails with EFBIG (SIGXFSZ ignored): the file never completes.
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 100, hard))
    try:
        refused(errc.archive_io, lambda: big.save(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["big.zel"]  # no temporary file left behind
    big.save(path)
    assert big.verify(path) is None


def make_node(tmp_path, kind):
    """A name in `tmp_path` that is not a regular file: a FIFO, a device node of our own (never the
    system's), or a symlink to a FIFO."""
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device's numbers
        except PermissionError:
            pytest.skip("device nodes cannot be made here")
    else:
        os.mkfifo(tmp_path / "fifo")
        os.symlink("fifo", path)
    return path


def node_states(directory):
    return {p.name: (stat.S_IFMT(p.lstat().st_mode), os.readlink(p) if p.is_symlink() else None)
            for p in directory.iterdir()}


@pytest.mark.parametrize("kind", ["fifo", "device", "link-to-fifo"])
def test_save_and_cache_leave_what_is_not_a_regular_file(tmp_path, kind):
    path = make_node(tmp_path, kind)
    before = node_states(tmp_path)
    e = equation(SCALAR_SOURCE)
    refused(errc.archive_io, lambda: e.save(path))
    # The cache reads nothing from it (a miss) and its write is refused like a save, silently.
    cached = equation(SCALAR_SOURCE, cache=path)
    assert cached.loaded is False
    assert cached(POINT) == e(POINT)
    assert node_states(tmp_path) == before


def test_save_and_cache_write_through_a_symlink(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "links").mkdir()
    link, target = tmp_path / "links" / "eq.zel", tmp_path / "data" / "eq.zel"
    os.symlink("../data/eq.zel", link)  # relative to the link's directory, dangling until saved
    e = equation(SCALAR_SOURCE)
    e.save(link)
    assert os.readlink(link) == "../data/eq.zel"
    assert e.verify(target) is None
    assert equation("x*y", cache=link).loaded is False   # a miss rewrites the target
    assert equation("x*y", cache=link).loaded is True    # and the next call finds it through the link
    assert equation("x*y").verify(target) is None
    assert os.readlink(link) == "../data/eq.zel"
    assert os.listdir(tmp_path / "links") == ["eq.zel"] and os.listdir(tmp_path / "data") == ["eq.zel"]


@pytest.mark.skipif(os.geteuid() != 0, reason="another user's link is made by root")
@pytest.mark.parametrize("owner, followed", [(65534, False), (0, True)])
def test_save_and_cache_follow_a_link_in_a_shared_sticky_directory_only_as_the_kernel_would(
        tmp_path, owner, followed):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    private = tmp_path / "private"
    private.write_bytes(b"the writer's own")
    link = shared / "model.zel"
    os.symlink(private, link)
    os.lchown(link, owner, owner)
    e = equation(SCALAR_SOURCE)
    if followed:
        e.save(link)
        assert e.verify(private) is None
    else:
        refused(errc.archive_io, lambda: e.save(link))
        assert equation(SCALAR_SOURCE, cache=link).loaded is False  # its write refused silently
        assert private.read_bytes() == b"the writer's own"
    assert os.readlink(link) == str(private) and os.listdir(shared) == ["model.zel"]


def test_save_and_cache_keep_the_files_permission_bits(tmp_path):
    path = tmp_path / "eq.zel"
    equation("x").save(path)
    path.chmod(0o600)
    equation(SCALAR_SOURCE).save(path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    path.chmod(0o640)
    assert equation("x*y", cache=path).loaded is False
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert equation("x*y").verify(path) is None


# Saves a big equation under a file size limit with SIGXFSZ at its default action, so the kernel
# kills the child inside write(), as SIGKILL would, at the same point every run.
KILLED_SAVE = """
import resource, signal, sys
import _zel
big = _zel.equation([f"sin(x*{k}) * exp(y/{k + 1}) + x^{k}" for k in range(1, 40)])
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
big.save(sys.argv[1])
"""


def test_killed_save_leaves_no_temporary_after_the_next_save(tmp_path):
    path = tmp_path / "big.zel"
    equation("x + y").save(path)
    before = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_zel.__file__))
    for _ in range(3):
        child = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(path), str(len(before) + 100)], env=env)
        assert child.returncode == -signal.SIGXFSZ
    assert path.read_bytes() == before
    equation(SCALAR_SOURCE).save(path)
    assert os.listdir(tmp_path) == ["big.zel"]


# --- Damaged, foreign and missing files --------------------------------------------------------------

def flip(offset, bit=0):
    def change(data):
        data = bytearray(data)
        data[offset % len(data)] ^= 1 << bit
        return bytes(data)
    return change


@pytest.mark.parametrize("change, code", [
    (lambda d: d[:-1], errc.archive_corrupt),
    (lambda d: d[:40], errc.archive_corrupt),
    (lambda d: d[:14], errc.archive_corrupt),                # signature and a cut-off kind
    (lambda d: d[:11], errc.bad_archive),                    # not even a kind length
    (lambda d: d + b"\0", errc.archive_corrupt),
    (lambda d: b"", errc.bad_archive),
    (lambda d: b"just some text\n" * 4, errc.bad_archive),
    (lambda d: d.replace(b"zelgraph", b"zelgrapf", 1), errc.bad_archive),
    (flip(0, 7), errc.bad_archive),                          # signature
    (flip(8), errc.bad_archive),                             # kind length
    (flip(22), errc.archive_corrupt),                        # version, under the frame checksum
    (flip(50, 3), errc.archive_corrupt),                     # payload length
    (flip(55, 2), errc.archive_corrupt),                     # frame checksum itself
    (flip(-1, 5), errc.archive_corrupt),                     # payload
    (flip(200, 6), errc.archive_corrupt),
], ids=["short-1", "header-cut", "kind-cut", "no-kind", "long+1", "empty", "text", "foreign-kind",
        "flip-signature", "flip-kind-length", "flip-version", "flip-length", "flip-frame-crc", "flip-payload-end",
        "flip-payload"])
def test_damaged_and_foreign_files(saved, change, code):
    e, path = saved
    path.write_bytes(change(path.read_bytes()))
    refused(code, lambda: load(path))
    refused(code, lambda: e.verify(path))


def test_missing_and_unreadable_paths(tmp_path):
    e = equation("x")
    for path in (tmp_path / "nothing.zel", tmp_path, tmp_path / "a" / "b"):
        refused(errc.archive_io, lambda: load(path))
        refused(errc.archive_io, lambda: e.verify(path))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    refused(errc.archive_io, lambda: load(fifo))  # refused, never waited on


def test_every_single_bit_flip_is_refused(saved):
    _, path = saved
    good = path.read_bytes()
    for offset in range(len(good)):
        path.write_bytes(flip(offset, offset % 8)(good))
        with pytest.raises(Error) as caught:
            load(path)
        assert caught.value.code in (errc.bad_archive, errc.archive_corrupt), offset


# --- Crafted payloads, framed with valid checksums ---------------------------------------------------

def test_python_framing_and_layout_reproduce_the_file(saved):
    e, path = saved
    data = path.read_bytes()
    kind, header, payload = unframe(data)
    assert kind == b"zelgraph"
    assert (header["version"], header["schema"], header["scalar_size"], header["scalar_kind"]) == (3, 0x888E6453, 8, 1)
    p = read_payload(payload)
    assert write_payload(p) == payload and frame(kind, header, payload) == data
    assert p["symbols"] == [b"x", b"y", b"z"]
    assert p["vocabulary"][:5] == [b"const", b"var", b"seed", b"-", b"abs"] and len(p["vocabulary"]) == 40
    assert p["vocabulary"][35:] == [b"floor", b"ceil", b"round", b"trunc", b"mod"]
    assert len(p["hessians"]) == len(p["roots"]) == 1
    assert header["model_nodes"] < len(p["nodes"])  # the derivative nodes the save built


@pytest.mark.parametrize("change, header, code", [
    (None, {}, None),
    (lambda p: p.update(rest=p["rest"] + b"\0"), {}, errc.archive_corrupt),
    (lambda p: p.update(rest=p["rest"][:-1]), {}, errc.archive_corrupt),
    (None, {"version": 4}, errc.bad_archive),
    (None, {"schema": 0x888E6454}, errc.bad_archive),
    (None, {"scalar_size": 4}, errc.bad_archive),
    (None, {"model_nodes": 1}, errc.archive_corrupt),
    (None, {"model_digest": 12345}, errc.archive_corrupt),
    (lambda p: p["symbols"].reverse(), {}, errc.archive_corrupt),
    (lambda p: p["jacobian"]["col"].__setitem__(-1, 3), {}, errc.archive_corrupt),
], ids=["unchanged", "payload+1", "payload-1", "version", "schema", "scalar", "model-nodes", "digest",
        "symbols", "columns"])
def test_crafted_header_and_payload(saved, change, header, code):
    e, path = saved
    rewrite(path, change, **header)
    if code is None:
        assert_same_results(e, load(path))
    else:
        refused(code, lambda: load(path))
        assert equation(SCALAR_SOURCE, cache=path).loaded is False


def test_unknown_operation_label_refused_only_where_used(saved):
    # What a reader that lacks an operation sees: a label it cannot map. Used by a node of a file
    # whose checksum holds, it is a format this build does not read, not a damaged file.
    e, path = saved
    used = {n[0] for n in read_payload(unframe(path.read_bytes())[2])["nodes"]}
    unused = next(k for k in range(35) if k not in used)

    def rename(k):
        return lambda p: p["vocabulary"].__setitem__(k, b"nosuchop")

    rewrite(path, rename(unused))
    assert_same_results(e, load(path))
    rewrite(path, rename(next(iter(used))))
    refused(errc.bad_archive, lambda: load(path))
    # A reader from before floor, given a file that uses it.
    equation(ROUNDING_SOURCE).save(path)
    rewrite(path, rename(read_payload(unframe(path.read_bytes())[2])["vocabulary"].index(b"floor")))
    refused(errc.bad_archive, lambda: load(path))


def hessian_entries(path):
    h = read_payload(unframe(path.read_bytes())[2])["hessians"][0]
    present = [i for i, c in enumerate(h["cell"]) if c != ALL_ONES]
    absent = [i for i, c in enumerate(h["cell"]) if c == ALL_ONES]
    return h, present, absent


def set_scatter(index, value):
    return lambda p: p["hessians"][0]["scatter"].__setitem__(index, value)


def test_scatter_entries_are_symbol_indices_exactly_where_cells_are(saved):
    """Dense Hessians are rebuilt as H(k, scatter[c*S + k]) = compressed[cell[c*S + k]]: a scatter
    entry at or past S would write past the row, one that disagrees with its cell would read a
    compressed entry that is not there."""
    e, path = saved
    good = path.read_bytes()
    h, present, absent = hessian_entries(path)
    assert present and absent
    S = 3
    assert all(h["scatter"][i] < S for i in present) and all(h["scatter"][i] == ALL_ONES for i in absent)
    cases = [(present[0], S), (present[-1], 2 ** 32), (present[0], ALL_ONES), (absent[0], 0), (absent[-1], S - 1)]
    for index, value in cases:
        path.write_bytes(good)
        rewrite(path, set_scatter(index, value))
        refused(errc.archive_corrupt, lambda: load(path))
        assert equation(SCALAR_SOURCE, cache=path).loaded is False
    # A scatter entry moved to another valid column still loads: the rule is about bounds only.
    path.write_bytes(good)
    other = next(i for i in present if h["scatter"][i] != (h["scatter"][i] + 1) % S)
    rewrite(path, set_scatter(other, (h["scatter"][other] + 1) % S))
    load(path).hessian(POINT)


@pytest.mark.parametrize("source", [SCALAR_SOURCE, ["x*y + sin(x) + z", "exp(y)/x"]])
def test_file_without_hessian_blocks_builds_them_on_demand(tmp_path, source):
    e = equation(source)
    path = tmp_path / "e.zel"
    e.save(path)
    rewrite(path, lambda p: p.update(hessians=[]))
    back = load(path)
    assert back.loaded is True
    assert back.hessian_colors == e.hessian_colors
    assert_same_results(e, back)
    # The rebuilt blocks go into the next file.
    back.save(path)
    assert len(read_payload(unframe(path.read_bytes())[2])["hessians"]) == e.outputs


def test_hessian_blocks_must_be_one_per_output(tmp_path):
    e = equation(["x*y", "x+y"])
    path = tmp_path / "e.zel"
    e.save(path)
    rewrite(path, lambda p: p["hessians"].pop())
    refused(errc.archive_corrupt, lambda: load(path))


def test_file_without_outputs_is_refused(saved):
    """An equation has at least one output; a file with none would restore an equation whose
    Hessian has no first block to read."""
    _, path = saved

    def no_roots(p):
        p["roots"] = []
        p["jacobian"].update(value=[], partial=[], rowptr=[0], col=[])
        p["hessians"] = []

    rewrite(path, no_roots)
    refused(errc.archive_corrupt, lambda: load(path))
    assert equation(SCALAR_SOURCE, cache=path).loaded is False


def test_every_payload_byte_changed_loads_or_is_refused(tmp_path):
    """Each payload byte changed in turn, framed with valid checksums: the file is refused with a
    code, or it loads into an equation whose every method runs (refusing, never crashing)."""
    e = equation(["x*y + sin(x) + z", "select(x < y, hypot(x, y), -x)"])
    path = tmp_path / "e.zel"
    e.save(path)
    kind, header, payload = unframe(path.read_bytes())
    loaded = 0
    for i in range(len(payload)):
        for value in {payload[i] ^ 0x01, 0xFF}:
            changed = bytearray(payload)
            changed[i] = value
            path.write_bytes(frame(kind, header, bytes(changed)))
            try:
                back = load(path)
            except Error as refusal:
                assert refusal.code in (errc.archive_corrupt, errc.bad_archive), i
                continue
            loaded += 1
            x, s, r = POINT, [1.0, 2.0, 3.0], [1.0, -1.0]
            for call in (lambda: back(x), lambda: back.jacobian(BATCH), lambda: back.hessian(x),
                         lambda: back.hvp(s, x), lambda: back.vjp(r, x), lambda: back.jvp(s, x),
                         lambda: back.to_dot(True), lambda: back.hessian_colors, lambda: e.verify(path)):
                try:
                    call()
                except Error:
                    pass
    assert loaded > 0  # changes outside the model (options, derivative nodes) still load
