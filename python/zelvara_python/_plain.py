"""Qiskit's library circuit classes as plain circuits, for trainings that bind them many times.

A library class (RealAmplitudes, ZZFeatureMap, ...) builds itself as one gate
wrapping its circuit. Binding it copies that wrapped gate for every candidate,
and Aer runs the bound copy only once it has been translated. The plain circuit
made here once per training holds the wrapped gates themselves, on the same
Parameter objects, and binds and runs like the library's function forms.
"""

import sys

_BLUEPRINT_MODULE = "qiskit.circuit.library.blueprintcircuit"


def _is_library_class(circuit):
    # Such an instance exists only once its caller has imported the module.
    blueprint = getattr(sys.modules.get(_BLUEPRINT_MODULE), "BlueprintCircuit", None)
    return blueprint is not None and isinstance(circuit, blueprint)


def plain_circuit(circuit):
    """A library class instance as a new QuantumCircuit with the same gates; anything else as itself.

    The new circuit has the instance's registers, name, metadata and global phase,
    and its instructions in order, each gate that wraps a circuit (the class's own
    wrapping, as Aer's translation would unroll it) replaced by that circuit's
    instructions. Its parameters are the instance's own, in the same order, so a
    list of values binds the same parameters in both. The instance is not changed.
    An instance that cannot build itself, or whose parameters would come out in
    another order, is returned as itself, to fail or bind as it always has.
    """
    if not _is_library_class(circuit):
        return circuit
    try:
        parameters = list(circuit.parameters)  # builds the instance
    except Exception:
        return circuit
    from qiskit.circuit import Gate, Instruction

    plain = circuit.copy_empty_like()
    for instruction in circuit.data:
        operation = instruction.operation
        definition = operation.definition if type(operation) in (Gate, Instruction) else None
        if definition is None:
            plain.append(operation, instruction.qubits, instruction.clbits)
        else:
            plain.compose(definition, instruction.qubits, instruction.clbits, inplace=True)
    if list(plain.parameters) != parameters:
        return circuit
    return plain
