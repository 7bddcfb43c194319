"""_Options: defaults, the lanes rule of None and stated widths, the conversions each property
refuses, and equality over every field."""
import pytest

from _zel import Backend, Level, VecLib, _Options

DEFAULTS = {
    "backend": Backend.INTERPRET, "points": 1, "lanes": None, "warm_points": 65536, "hot_points": 1048576,
    "time_passes": False, "retain_object": True, "cache_dir": "", "device": "", "opt_level": Level.O3,
    "codegen_level": Level.O1, "slp": False, "loop_vectorize": False, "veclib": VecLib.NONE, "contract": True,
}

# A value different from the default, for every property.
CHANGED = {
    "backend": Backend.ADAPT, "points": 2, "lanes": 4, "warm_points": 0, "hot_points": 2 ** 64 - 1,
    "time_passes": True, "retain_object": False, "cache_dir": "/tmp/kernels", "device": "gpu:0",
    "opt_level": Level.O0, "codegen_level": Level.O3, "slp": True, "loop_vectorize": True,
    "veclib": VecLib.LIBMVEC, "contract": False,
}


def test_defaults():
    o = _Options()
    for name, value in DEFAULTS.items():
        got = getattr(o, name)
        assert got == value and type(got) is type(value), name
    with pytest.raises(TypeError):
        _Options(1)


@pytest.mark.parametrize("name", list(CHANGED))
def test_each_field_reads_back_and_takes_part_in_equality(name):
    o = _Options()
    setattr(o, name, CHANGED[name])
    assert getattr(o, name) == CHANGED[name]
    assert o != _Options() and not (o == _Options())
    setattr(o, name, DEFAULTS[name])
    assert o == _Options() and not (o != _Options())


def test_lanes():
    o = _Options()
    o.lanes = 8
    with pytest.raises(ValueError) as caught:
        o.lanes = 0
    assert str(caught.value) == "lanes: a stated width is at least 1"
    assert o.lanes == 8
    o.lanes = 2 ** 32 - 1
    assert o.lanes == 2 ** 32 - 1
    o.lanes = None
    assert o.lanes is None


@pytest.mark.parametrize("name, bad", [
    ("points", 1.0), ("points", -1), ("points", 2 ** 64), ("points", "1"), ("points", None),
    ("warm_points", 2.5), ("hot_points", -5),
    ("lanes", -1), ("lanes", 2 ** 32), ("lanes", 4.0),
    ("backend", 1), ("backend", Level.O1), ("backend", "COMPILE"),
    ("opt_level", 3), ("codegen_level", Backend.COMPILE), ("veclib", 0),
    ("cache_dir", 1), ("device", None), ("slp", "yes"),
])
def test_refused_values_leave_the_field(name, bad):
    o = _Options()
    before = getattr(o, name)
    with pytest.raises(TypeError):
        setattr(o, name, bad)
    assert getattr(o, name) == before


def test_equality_with_other_types():
    o = _Options()
    assert (o == 1) is False and (o != 1) is True
    assert (o == None) is False  # noqa: E711
    assert o.__eq__(1) is NotImplemented
    with pytest.raises(TypeError, match="unhashable"):
        hash(o)


def test_options_differing_only_in_device_are_unequal():
    a, b = _Options(), _Options()
    b.device = "cpu"
    assert a != b
    b.device = ""
    assert a == b
