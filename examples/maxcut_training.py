"""Train a small QAOA circuit for MaxCut with differential evolution on the native simulator."""

import zelvara
from zelvara import DE, Circuit, Param, Qubo

# A ring of five nodes with one chord; the cut value is what the training maximises.
edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)]
n = 5
degree = [sum(k in edge for edge in edges) for k in range(n)]
# cut(x) = sum over edges of x_i + x_j - 2 x_i x_j, for bits x_k in {0, 1}
maxcut = Qubo(n, linear=[(k, float(d)) for k, d in enumerate(degree)], quadratic=[(i, j, -2.0) for i, j in edges])

# Two QAOA layers: gamma_l = Param(2l), beta_l = Param(2l + 1).
qaoa = Circuit(n)
for q in range(n):
    qaoa.h(q)
for layer in range(2):
    for i, j in edges:
        qaoa.cx(i, j).rz(j, Param(2 * layer)).cx(i, j)
    for q in range(n):
        qaoa.rx(q, Param(2 * layer + 1))
qaoa.measure_all()

result = zelvara.train(
    qaoa, DE(generations=30, population_size=20), shots=500, n_qpus=1, dimensions=qaoa.num_params,
    expectation_function=maxcut, infrastructure="local", nodes=1, cores_per_qpu=1, id="maxcut",
    backend="zelvara", seed=7,
)
print(result)
best = max(sum((x >> i & 1) != (x >> j & 1) for i, j in edges) for x in range(2**n))
print(f"mean cut of the best parameters: {result.best_fitness:.3f} (the best cut of this graph is {best})")
