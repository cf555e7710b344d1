"""Instance transforms for the scene tests: rotations and row-major 3 x 4
matrices as the scene managers take them."""
import numpy as np


def rotation(axis, angle):
    """Rotation by `angle` (radians) about `axis`."""
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    x, y, z = axis
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c + x * x * (1 - c), x * y * (1 - c) - z * s, x * z * (1 - c) + y * s],
                     [y * x * (1 - c) + z * s, c + y * y * (1 - c), y * z * (1 - c) - x * s],
                     [z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)]])


def xform(linear, translation):
    """The 3 x 4 float32 matrix [linear | translation]."""
    return np.hstack([np.asarray(linear, float), np.asarray(translation, float)[:, None]]).astype(np.float32)
