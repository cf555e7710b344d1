"""A joint thermo-physiology scene without any optical turbid medium, as a
user builds it in any module: a Lambertian ground of two triangles
(primitives 0 and 1, the terrain) under a leaf square of two triangles
(primitives 2 and 3), and the request over them."""
import numpy as np

from media_scenes import NO_NORMALS, QUAD, UP4
from test_joint_thermo_physiology import ELEMENT, FARQUHAR, joint_request

F = np.float32


def leaves_and_terrain(s):
    """Builds the scene in the scene manager `s` and returns it."""
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.1, 0.05]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.lambertian")
    ground = np.array([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]], F)
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
    leaf = np.array([[-0.5, -0.5, 0.6], [0.5, -0.5, 0.6], [0.5, 0.5, 0.6], [-0.5, 0.5, 0.6]], F)
    s.add_instance(s.add_mesh(leaf, NO_NORMALS, QUAD, 1))
    s.build()
    return s


def leaves_and_terrain_request(**controls):
    """A photosynthesising two-sided leaf triangle, a plain leaf triangle
    and the ground as one terrain element: the leaves see the ground and the
    ground sees the leaves, so every pass's longwave depends on the last."""
    photosynthesising = dict(FARQUHAR, local_index=2, ground_heat_fraction=0.1, ground_heat=5.0)
    plain = dict(ELEMENT, local_index=3, sidedness=2.0, absorbed_shortwave_sunlit=300.0)
    soil = dict(representation=2, emissivity=0.95, sunlit_fraction=1.0, absorbed_shortwave_sunlit=300.0)
    return joint_request([photosynthesising, plain, soil], terrain=[0, 1], **controls)
