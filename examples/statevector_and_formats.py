"""Simulate a parameterised circuit and write it out in both interchange formats."""

import numpy as np

import zelvara
from zelvara import Circuit, Param

ansatz = Circuit(3)
for q in range(3):
    ansatz.ry(q, Param(q))
ansatz.cx(0, 1).cx(1, 2)

values = [0.3, 1.1, -0.7]
state = zelvara.statevector(ansatz, values)
print("probabilities:", np.round(np.abs(state) ** 2, 4))

ansatz.measure_all()
print(ansatz.to_qasm2(values))
print(ansatz.to_qir(values))
