"""The numbers of a run's result, whatever its kind (arrays, tuples and
dicts of them; the execution record left out), as bytes: for comparing two
runs bit for bit."""
import numpy as np


def result_bits(result):
    if isinstance(result, dict):
        return [result_bits(v) for k, v in sorted(result.items()) if k != "_execution"]
    if isinstance(result, (tuple, list)):
        return [result_bits(v) for v in result]
    return np.asarray(result).tobytes()
