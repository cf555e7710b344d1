"""Turbid canopies as a user lays them out, for the relation tests of every
module: black spherical leaves (LAI, z in [0, 1]) in one or two hull boxes
side by side along x filling a periodic cell, over a black ground, in
thermal mode at 10 um. The ground and the canopy's field sit at T_FIELD,
the leaf material says T_MATERIAL: wherever a field is seen the image is
B(T_FIELD), wherever the leaves show their material it is darker."""
import numpy as np

from media_scenes import CELL, NO_NORMALS, QUAD, SPHERICAL, UP4, box, ortho_camera
from plane_scenes import planck
from test_plant_processes import CAPACITY
from test_joint_thermo_physiology import joint_request
from test_turbid_domains import config
from test_turbid_sampling import CUBE_VERTICES, component, cube_triangles, request
from test_turbid_stages import fingerprint

F = np.float32
LAI = 2.0
T_FIELD, T_MATERIAL = 301.5, 260.0
WAVELENGTHS = [10000.0]
BIG = 10**9  # bytes: a field budget that never binds
NO_ALIAS = 2**64 - 1


def relations_of(requests, backend_instances):
    """A scene relation table by hand for the components of `requests`
    (domain descriptions whose components each enclose the whole
    geometry), in order, the part of component k naming backend instance
    `backend_instances[k]`: what a batch built with it installs in place of
    the synthesized table, whose parts name instances 0, 1, ..."""
    owners, parts, vertices, triangles = [], [], [], []
    for req in requests:
        for c in req["components"]:
            k, first = len(owners), sum(len(v) for v in vertices)
            m = np.asarray(c["object_to_world"], np.float64).reshape(3, 4)
            local = np.asarray(req["vertices"], F).astype(np.float64)
            world = (local @ m[:, :3].T + m[:, 3]).astype(F)
            tris = np.asarray(req["triangles"], np.int64)
            p = world.astype(np.float64)
            apex = p[0]
            volume = abs(sum(np.dot(p[a] - apex, np.cross(p[b] - apex, p[d] - apex)) for a, b, d in tris)) / 6
            owners.append({"owner_id": 100 + k, "instance_id": c["instance_id"], "model_id": c["model_id"],
                           "medium_id": c["medium_id"], "domain_key": req["domain_key"]})
            parts.append({"part_id": 300 + k, "owner_id": 100 + k, "medium_id": c["medium_id"],
                          "alias_medium_id": NO_ALIAS, "domain_key": req["domain_key"],
                          "backend_instance_id": backend_instances[k],
                          "bounds_min": [float(v) for v in world.min(axis=0)],
                          "bounds_max": [float(v) for v in world.max(axis=0)], "volume": float(volume),
                          "vertex_offset": first, "vertex_count": len(world),
                          "triangle_offset": sum(len(t) for t in triangles), "triangle_count": len(tris)})
            vertices.append(world)
            triangles.append(tris + first)
    return {"contract_revision": 1, "relation_revision": 1, "owners": owners, "parts": parts,
            "overlaps": np.zeros((0, 2), np.uint64), "vertices": np.concatenate(vertices),
            "triangles": np.concatenate(triangles).astype(np.uint32)}


class Module:
    """One module's Turbid calls, with the arguments its functions take: a
    GPU module's domain builds take `sampling` = (context, artifact), the
    device context and the sampling program, around the scene."""

    def __init__(self, name, module, make_scene, suffix, sim=None, sampling=None):
        self.name, self.m, self.make_scene, self.suffix, self.sim = name, module, make_scene, suffix, sim
        self.sampling = sampling

    def _f(self, name):
        return getattr(self.m, name + self.suffix)

    def domains(self, scene, items, relations=None):
        leading = (scene,) if self.sampling is None else (self.sampling[0], scene, self.sampling[1])
        return [d["domain_id"] for d in self._f("_build_turbid_domains")(*leading, items, relations)]

    def stage(self, name, scene, domain, req):
        f = self._f("_execute_turbid_" + name)
        return f(self.sim, scene, domain, req) if self.sim is not None else f(scene, domain, req)

    def joint(self, scene, req):
        f = self._f("_execute_joint_thermo_physiology")
        return f(self.sim, scene, req) if self.sim is not None else f(scene, req)

    def thermal(self, scene, state):
        return self._f("_build_turbid_thermal_source")(scene, state, F(WAVELENGTHS), F([1.0]), BIG)

    def image(self, scene, spp=2):
        if self.name == "cpu":
            return self.m.simulate_cpu(scene, spp)["payload"].astype(np.float64)
        if self.name == "cuda":
            return self.sim.simulate(scene, spp=spp)["payload"].astype(np.float64)
        return scene.simulate_backward(spp=spp, max_depth=8)["payload"].astype(np.float64)


class Canopy:
    """`hulls` boxes (instances in order, the ground first when
    `ground_first`, else last), one Turbid domain per hull (keys 51, 52,
    media 201, 202; owner instance and model ids 1 and 2, or both 1 with
    `same_owner`), built as one batch with `relations` (None: synthesized).
    The components' leaf area density is `lad`, the scene medium's LAI."""

    def __init__(self, api, hulls=1, ground_first=False, same_owner=False, relations=None, size=8, lad=LAI):
        self.api, self.hulls = api, hulls
        s = api.make_scene()
        s.set_num_bands(len(WAVELENGTHS))
        s.set_thermal_mode(True, WAVELENGTHS)
        # Emissivity 1, no reflection or transmission: black in the band.
        s.upload_spectral_params(F([1.0, 1.0, 1.0, 0.0, 0.0, 0.0]))
        s.add_material(14, 0, scalar_params=[0, 0, T_FIELD, 0, 0, 0, 0, 0], surface_id="surface.lambertian")
        s.add_material(14, 1, scalar_params=[0, 0, T_MATERIAL, 0, 0, 0, 0, 0],
                       surface_id="surface.diffuse_transmitter")
        ground = F([[0, 0, 0], [CELL, 0, 0], [CELL, CELL, 0], [0, CELL, 0]])
        if ground_first:
            s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
        width = CELL / hulls
        self.hull_instances = []
        for h in range(hulls):
            hull, tris = box((h * width, 0.0, 0.0), ((h + 1) * width, CELL, 1.0))
            self.hull_instances.append(s.add_instance(s.add_mesh(hull, NO_NORMALS, tris, 1)))
        if not ground_first:
            s.add_instance(s.add_mesh(ground, UP4, QUAD, 0))
        s.set_optical_turbid_media(F([LAI]), np.int32([SPHERICAL]), np.int32([1]), F([0.0]), np.int32([-1, 0]))
        s.set_emitter(0, F([0.0, 0.0, 1.0]), 4)
        s.set_sky(5)
        s.set_repetitive(1000, CELL, CELL)
        sensor = ortho_camera((0.0, 0.0, 1.0), size)
        if api.name == "vulkan":
            sensor["camera_transform"] = sensor.pop("cam_xform")
        s.set_sensor(**sensor)
        s.build()
        s.set_field_program_requirements("thermal_surface", "constant", 0, 0, 0, 0, 0, 0, 4, 3, False, 1, "0" * 64)
        self.scene = getattr(s, "_s", s)  # the module's own scene manager under a test wrapper
        self.idents = [1 if same_owner else h + 1 for h in range(hulls)]
        self.items = []
        for h in range(hulls):
            comp = component(self.idents[h], CUBE_VERTICES, self.xform(h), lad=lad)
            comp["medium_id"] = 201 + h
            req = request([comp], CUBE_VERTICES, cube_triangles())
            req["domain_key"] = 51 + h
            self.items.append({"request": req, "config": config(budget=96, seed=3 + h)})
        self.domains = api.domains(self.scene, self.items, relations)

    def xform(self, h):
        width = CELL / self.hulls
        return [width, 0, 0, h * width, 0, CELL, 0, 0, 0, 0, 1.0, 0.0]

    def relations(self, backend_instances):
        """The relation table of the batch, hull h's part naming backend
        instance `backend_instances[h]`."""
        return relations_of([item["request"] for item in self.items], backend_instances)

    def radiation_request(self, h, **owner):
        n = len(WAVELENGTHS)
        o = {"instance_id": self.idents[h], "model_id": 100 + self.idents[h], "medium_id": 201 + h,
             "transport_medium_id": 0, "transport_instance_id": self.hull_instances[h],
             "reflectance": np.zeros(n, F), "back_reflectance": np.zeros(n, F), "transmittance": np.zeros(n, F),
             "absorption_driver_fraction": np.ones(n, F)}
        o.update(owner)
        return {"contract_revision": 4, "workflow_revision": 1, "wavelengths": F([550.0]),
                "band_widths": F([10.0]), "direct_irradiance": F([0.0]), "sky_radiance": F([0.0]),
                "sun_direction": F([0, 0, 1]), "rays_per_sample": 1, "max_depth": 4, "seed": 0, "owners": [o]}

    def radiation(self, h, **owner):
        return self.api.stage("radiation_field", self.scene, self.domains[h], self.radiation_request(h, **owner))

    def energy_balance_request(self, h, source, **owner):
        o = {"transport_medium_id": 0, "transport_instance_id": self.hull_instances[h], "active": 1,
             "emissivity": 0.97, "sidedness": 2.0, "leaf_width": 0.02, "stomata_sides": 1.0,
             "sensible_derivative": 10.0, "latent_coefficient": 0.0, "ground_heat": 0.0, "ground_heat_fraction": 0.0}
        o.update(owner)
        return {"contract_revision": 4, "workflow_revision": 1, "source_token": source, "air_temperature": 295.0,
                "vapor_pressure": 1500.0, "pressure": 101325.0, "wind": 1.0, "sky_lw_radiance": 100.0,
                "rays_per_sample": 1, "max_depth": 2, "max_iterations": 2, "convergence_tolerance": 0.1,
                "damping": 1.0, "newton_max_iterations": 20, "newton_tolerance": 1e-3, "owners": [o]}

    def joint_request(self, h, **element):
        """A joint solve of hull h's one owner (its energy balance, at the
        transport ids of the radiation request) under the stages' sky."""
        e = dict(representation=1, local_index=0, domain_id=self.domains[h], owner_id=1, transport_medium_id=0,
                 transport_instance_id=self.hull_instances[h], emissivity=0.97, sidedness=2.0)
        e.update(element)
        return joint_request([e], sky_lw_radiance=100.0, rays_per_element=1, max_depth=2, max_iterations=4)

    def field(self, h):
        """Radiation, then static physiology of leaves at T_FIELD, then a
        black thermal source over hull h's domain; the field token."""
        token = self.radiation(h)["state_token"]
        owner = dict(CAPACITY, active=1, fluorescent=1, temperature_sunlit=T_FIELD, temperature_shaded=T_FIELD,
                     co2=400.0, relative_humidity=0.6, pressure=101325.0, oxygen=209.0, vapor_pressure=1500.0)
        req = {"contract_revision": 4, "workflow_revision": 1, "radiation_token": token, "max_iterations": 200,
               "tolerance": 1e-4, "environment_fingerprint": fingerprint([owner]), "owners": [owner]}
        state = self.api.stage("static_physiology", self.scene, self.domains[h], req)["state_token"]
        return self.api.thermal(self.scene, state)

    def image(self, spp=2):
        return self.api.image(self.scene, spp)


def black_body():
    return np.array([planck(w, T_FIELD) for w in WAVELENGTHS])


def hull_columns(image, hulls=2):
    """The image's columns over each hull (the camera's x is the world's)."""
    width = image.shape[1] // hulls
    return [image[:, h * width:(h + 1) * width] for h in range(hulls)]


def check_fields_on_their_own_hulls(api, reference):
    """Two canopies whose owners both say instance 1, model 101 (media 201
    and 202, a legal relation), first the second hull carrying a field, then
    both: black leaves with a field at the ground's temperature look like a
    black body over their own hull, and a hull without field shows its
    darker material, in `api`'s module as in the `reference` module."""
    for module in (reference, api):
        canopy = Canopy(module, hulls=2, same_owner=True)
        for carrying in ((1,), (0, 1)):
            canopy.field(carrying[0])
            image = canopy.image()
            for h, columns in enumerate(hull_columns(image)):
                if h in carrying:
                    np.testing.assert_allclose(columns, np.broadcast_to(black_body(), columns.shape), rtol=1e-5,
                                               err_msg=f"{module.name}, fields on hulls {carrying}")
                else:
                    assert np.all(columns.mean(axis=(0, 1)) < 0.99 * black_body()), module.name
