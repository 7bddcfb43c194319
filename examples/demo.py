"""zel in one sitting: a model becomes an equation.

A model is a plain Python function. Inside `equation()`, `var()` names the symbols of a fresh
graph, and operators and zel's functions combine them into expressions; the model returns its
outputs. What comes back is an `Equation`: the graph the model built, its symbols (ordered by
name, which fixes the order of point values) and its outputs, ready to be evaluated and
differentiated. The same equation can also be written as text. This example builds one,
evaluates it with its derivatives at one point and at a batch, prepares a bound call, saves and
loads it, and looks at its options, which decide whether its plans are interpreted or compiled.
"""
import os
import tempfile

import numpy as np

import zel


# 1. A model: the Rosenbrock function and its distance from the origin, as two outputs.
def rosenbrock():
    """Banana valley: minimum 0 at (1, 1)."""
    y = zel.var("y")
    x = zel.var("x")
    valley = (1 - x) ** 2 + 100 * (y - x ** 2) ** 2
    return valley, zel.hypot(x, y)


def main():
    # 2. Build the equation: the model runs once, inside its own graph.
    f = zel.equation(rosenbrock)
    print(f)
    print("symbols:", f.symbols, "(named y first, ordered by name)")
    print("outputs:", f.outputs, "| model:", f.__name__, "-", f.__doc__)

    # 3. The same first output written as text.
    g = zel.equation("(1 - x)**2 + 100*(y - x**2)**2")
    print(g)

    # 4. Values and derivatives at one point (symbols in order x, y).
    point = [0.5, 2.0]
    value, J = f.jacobian(point)
    print("value:", value, "\nJacobian:\n", J)
    v, grad, H = g.hessian(point)
    print("Hessian of the valley:", H.tolist(), "from", g.hessian_colors, "colours")
    print("H times (1, 0):", g.hvp([1.0, 0.0], point)[2])

    # 4b. Vectors of symbols: zel.vars names x0, x1, ... zero-padded, so that their name order is
    #     their index order and a NumPy vector fills them in place.
    def chain():
        x = zel.vars("x", 12)
        return sum((x[i + 1] - x[i]) ** 2 for i in range(11)) + x[0] ** 2

    c = zel.equation(chain)
    print("12 symbols:", c.symbols[:3], "...", c.symbols[-1])
    print("sparse Hessian (SciPy):", zel.sparse_hessian(c, np.arange(12.0)).nnz, "stored entries of 144")

    # 5. A batch: rows are symbols, columns are points; results gain a trailing points axis.
    batch = np.array([[0.0, 0.5, 1.0], [0.0, 0.25, 1.0]])
    print("valley at three points:", g(batch))

    # 6. A bound call: read the point once, evaluate many times into the same arrays.
    x = np.array(point)
    call = g.buffer(x, zel.Want.GRADIENT)
    for step in range(3):
        call()
        x -= 1e-4 * call.jacobian      # the call sees the array change in place
    print(call, "after three gradient steps:", x)

    # 7. Save and load: the file keeps the graph and its derivatives.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "valley.zel")
        g.save(path)
        loaded = zel.load(path)
        print("loaded:", loaded.loaded, "same value:", loaded(point) == g(point))

    # 8. Its options: interpreted by default; a backend of COMPILE hands plans to the JIT, which
    #    compiles them in the background into native kernels with the interpreter's results.
    options = f._options
    print("backend:", options.backend.name, "| points:", options.points, "| lanes:", options.lanes,
          "| opt_level:", options.opt_level.name, "| contract:", options.contract)
    print("defaults:", options == zel._Options())
    compiled = zel.equation("(1 - x)**2 + 100*(y - x**2)**2")
    native = zel._Options()
    native.backend = zel.Backend.COMPILE
    compiled._options = native
    compiled(point)  # the first call starts the compilation and is interpreted meanwhile
    print("compiled:", compiled.wait_for_kernel(), "| uses kernel:", compiled.uses_kernel,
          "| same value:", compiled(point) == g(point))

    # 9. A refusal names its reason: symbols exist only inside a model.
    try:
        zel.var("z")
    except zel.Error as e:
        print("refused:", e.code.name, "-", e)


if __name__ == "__main__":
    main()
