"""Build a few native circuits and look at them."""

import zelvara
from zelvara import Circuit, Param

bell = Circuit(2).h(0).cx(0, 1).measure_all()
print(bell, "classical bits:", bell.num_clbits)

# A two-parameter ansatz: angles given as Param(i) are bound when the circuit runs.
ansatz = Circuit(2).ry(0, Param(0)).ry(1, Param(1)).cx(0, 1).measure_all()
print(ansatz, "free parameters:", ansatz.num_params)

# Invalid gates are refused as they are added, and the circuit stays as it was.
try:
    ansatz.h(0)
except ValueError as error:
    print("refused:", error)
