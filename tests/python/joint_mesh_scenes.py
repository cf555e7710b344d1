"""Joint thermo-physiology scenes without any optical turbid medium, as a
user builds them in any module: a Lambertian ground of two triangles
(primitives 0 and 1, the terrain) under a leaf square of two triangles
(primitives 2 and 3), and the request over them; and, for the benches, a
ground grid under a leaf grid of any size."""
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
    s.add_instance(s.add_mesh(ground, UP4, QUAD, 0), 0.0, 0.0, 0.0)
    leaf = np.array([[-0.5, -0.5, 0.6], [0.5, -0.5, 0.6], [0.5, 0.5, 0.6], [-0.5, 0.5, 0.6]], F)
    s.add_instance(s.add_mesh(leaf, NO_NORMALS, QUAD, 1), 0.0, 0.0, 0.0)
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


def grid(n, z):
    """n x n quads over the unit square at height z: vertices and triangles."""
    k = np.arange(n + 1, dtype=F) / F(n)
    x, y = np.meshgrid(k, k)
    vertices = np.stack([x.ravel(), y.ravel(), np.full(x.size, z, F)], axis=1).astype(F)
    r, c = np.divmod(np.arange(n * n), n)
    a = r * (n + 1) + c
    triangles = np.concatenate([np.stack([a, a + 1, a + n + 2], 1), np.stack([a, a + n + 2, a + n + 1], 1)])
    return vertices, triangles.astype(np.int32)


def leaf_grid_over_ground(s, primitives):
    """About `primitives` triangles in the scene manager `s`, built: a ground
    grid (the terrain) under a leaf grid at 0.6 whose every triangle is an
    element. Returns the elements (changes to ELEMENT) and the terrain's
    primitive indices."""
    n = max(round((primitives / 4) ** 0.5), 1)
    s.set_num_bands(1)
    s.upload_spectral_params(F([0.1, 0.05]))
    s.add_material(14, 0, surface_id="surface.lambertian")
    s.add_material(14, 1, surface_id="surface.lambertian")
    ground, leaves = grid(n, 0.0), grid(n, 0.6)
    s.add_instance(s.add_mesh(ground[0], NO_NORMALS, ground[1], 0))
    s.add_instance(s.add_mesh(leaves[0], NO_NORMALS, leaves[1], 1))
    s.build()
    g = len(ground[1])
    elements = [dict(local_index=g + k, sidedness=2.0) for k in range(len(leaves[1]))]
    elements.append(dict(representation=2, emissivity=0.95, sunlit_fraction=1.0))
    return elements, np.arange(g)


def photosynthesising_leaf_grid(s):
    """A 2 x 2 leaf grid over its ground (leaf_grid_over_ground) in the
    scene manager `s`, and the request over it: the first leaf triangle
    photosynthesises, the others balance their energy. The re-traced
    longwave differs between modules in its last float steps here, and so
    do some face temperatures."""
    elements, terrain = leaf_grid_over_ground(s, 16)
    elements[0] = dict(FARQUHAR, **elements[0])
    return joint_request(elements, terrain=terrain)
