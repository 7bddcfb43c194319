"""zel in one sitting: a model becomes an equation.

A model is a plain Python function. Inside `equation()`, `var()` names the symbols of a fresh
graph, and operators and zel's functions combine them into expressions; the model returns its
outputs. What comes back is an `Equation`: the graph the model built, its symbols (ordered by
name, which fixes the order of point values) and its outputs, ready to be evaluated and
differentiated. The same equation can also be written as text. This example builds one, prints
it, and looks at its options, which decide whether its plans are interpreted or compiled.
"""
import _zel as zel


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

    # 4. Its options: interpreted by default; a backend of COMPILE would hand plans to the JIT.
    options = f._options
    print("backend:", options.backend.name, "| points:", options.points, "| lanes:", options.lanes,
          "| opt_level:", options.opt_level.name, "| contract:", options.contract)
    print("defaults:", options == zel._Options())

    # 5. A refusal names its reason: symbols exist only inside a model.
    try:
        zel.var("z")
    except zel.Error as e:
        print("refused:", e.code.name, "-", e)


if __name__ == "__main__":
    main()
