"""IPOPT driven by zel.NLP through zel.ipopt: HS071 against its KKT point solved to 30 digits,
Rosenbrock at n = 10^4, and the Goddard rocket with its free final time at the COPS optimum;
callbacks that raise stop the solve and reach the caller, and refused options say so."""
import os
import sys

import numpy as np
import pytest

import zel
import zel.ipopt

if not zel.ipopt.available():
    pytest.skip("needs IPOPT's libipopt (scripts/setup.sh installs coinor-libipopt-dev)", allow_module_level=True)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import nlp_ipopt  # noqa: E402  (the example's problems)

QUIET = {"print_level": 0, "sb": "yes"}


def hs071_kkt_point(start):
    """HS071's optimum from its KKT system with x1 at its lower bound and both constraints
    active, solved by mpmath's Newton iteration to 30 digits."""
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30
    x1 = mpmath.mpf(1)

    def kkt(x2, x3, x4, mu, lam):
        # ∇f = mu ∇(x1 x2 x3 x4) + lam ∇(Σ x²) in x2, x3 and x4.
        return [x1 * x4 - mu * x1 * x3 * x4 - 2 * lam * x2,
                x1 * x4 + 1 - mu * x1 * x2 * x4 - 2 * lam * x3,
                x1 * (x1 + x2 + x3) - mu * x1 * x2 * x3 - 2 * lam * x4,
                x1 * x2 * x3 * x4 - 25,
                x1 ** 2 + x2 ** 2 + x3 ** 2 + x4 ** 2 - 40]
    root = mpmath.findroot(kkt, list(start))
    return np.array([1.0] + [float(v) for v in root[:3]])


def test_hs071_reaches_its_kkt_point():
    p = nlp_ipopt.hs071()
    # IPOPT relaxes bounds by 1e-8 unless told not to, which would move x1 (on its bound) by as much.
    r = zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, p.cl, p.cu, options={**QUIET, "tol": 1e-12, "bound_relax_factor": 0.0})
    assert r.success, r.message
    want = hs071_kkt_point([4.743, 3.821, 1.379, 0.55, -0.16])
    np.testing.assert_allclose(r.x, want, rtol=0, atol=1e-8)
    assert r.obj == pytest.approx(p.nlp.objective(want), abs=1e-8)
    np.testing.assert_allclose(r.g, p.nlp.constraints(r.x))
    assert r.callbacks["hessian"][0] > 0 and r.iterations > 0


def test_rosenbrock_ten_thousand():
    p = nlp_ipopt.rosenbrock(10_000)
    r = zel.ipopt.solve(p.nlp, p.x0, options=QUIET)
    assert r.success, r.message
    np.testing.assert_allclose(r.x, np.ones(10_000), atol=1e-6)


def goddard(N, tol):
    p = nlp_ipopt.goddard(N)
    r = zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, p.cl, p.cu, options={**QUIET, "tol": tol, "max_iter": 3000})
    assert r.success, r.message
    # COPS gives the optimal final height as 1.01283 (six digits).
    assert -r.obj == pytest.approx(1.01283, abs=1e-5)
    assert np.abs(r.g).max() < 1e-8


def test_goddard_free_final_time():
    goddard(1000, 1e-8)


@pytest.mark.slow
def test_goddard_ten_thousand_intervals():
    goddard(10_000, 1e-10)


def test_a_callback_that_raises_stops_the_solve_and_reaches_the_caller():
    p = nlp_ipopt.hs071()

    class Failing:
        def __getattr__(self, name):
            return getattr(p.nlp, name)

        def hessian(self, x, lagrange, obj_factor):
            raise ArithmeticError("from the Hessian")

    with pytest.raises(ArithmeticError, match="from the Hessian"):
        zel.ipopt.solve(Failing(), p.x0, p.lb, p.ub, p.cl, p.cu, options=QUIET)


@pytest.mark.parametrize("options, message", [
    ({"tol": "tight"}, "IPOPT refused the option tol='tight'"),
    ({"no_such_option": 1}, "IPOPT refused the option no_such_option=1"),
    ({"tol": [1e-8]}, r"an IPOPT option is an int, a float or a string; tol=\[1e-08\]"),
])
def test_refused_options_say_so(options, message):
    p = nlp_ipopt.hs071()
    with pytest.raises(ValueError, match=message):
        zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, p.cl, p.cu, options={**QUIET, **options})


def test_bounds_of_the_wrong_shape_are_refused():
    p = nlp_ipopt.hs071()
    with pytest.raises(ValueError, match=r"cl must be a scalar or have shape \(2,\); got shape \(3,\)"):
        zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub, [1.0, 2.0, 3.0], p.cu)
    with pytest.raises(ValueError, match="the problem has 2 constraints: give their bounds cl and cu"):
        zel.ipopt.solve(p.nlp, p.x0, p.lb, p.ub)
