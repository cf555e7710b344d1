"""The fluorescence (SIF) process of _engine_cpu: finalisation of absorbed
spectra into yields and excitation-band absorption, the two face sources of
mesh leaves from excitation-emission matrices, and per-instance source
fields assembled from leaf samples. Every number is checked against the same
arithmetic done here in NumPy, and the mesh sources against what the
backward image of a leaf plane shows from above and from below."""
import math
import os

import numpy as np
import pytest

import _engine_cpu as cpu
from media_scenes import fluorescence_slab, image_mean_within, slab_scene
from plane_scenes import CELL, IDENTITY_SHA, plane_scene
from request_edits import edit

F = np.float32
# The fixed text, then (for a requirement that differs) the field and its two values.
MISMATCH = r"^Field program requirement mismatch: .*\. No fallback was performed\.( \w+: .*\.)?$"



def assert_refusal(exc, error, message, prefix=False):
    """A missing key's KeyError names the key first; other refusals carry the message itself."""
    if error is KeyError:
        assert exc.args[0].startswith(f"'{message}': required key"), exc.args[0]
    else:
        text = str(exc)
        assert text == message or (prefix and text.startswith(message)), text

def gated_scene():
    """An empty scene with the compiler record the finalisation requires
    (a scene without materials derives the models mask "none", 8)."""
    s = cpu.EmbreeSceneManager()
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 8, 1, False, 1, IDENTITY_SHA)
    return s


@pytest.fixture
def scene():
    return gated_scene()


# --- finalisation -------------------------------------------------------------------------

def finalisation_request(rng, n=40, bands=6, selected=(1, 2, 4), selection=True):
    top = rng.uniform(0.0, 5.0, (n, bands)).astype(F)
    bottom = rng.uniform(0.0, 2.0, (n, bands)).astype(F)
    top[1] = bottom[1] = 0.0          # an element that absorbed nothing
    top[3, 2] = bottom[3, 2] = 0.0    # and one band of another
    ids = rng.integers(-1, 3, n).astype(np.int32)
    r = {"absorbed_top": top, "absorbed_bottom": bottom, "material_ids": ids,
         "material_phi_f": F([0.011, 0.0, 0.027]), "selected_band_indices": np.int32(selected)}
    if selection:
        valid = rng.integers(0, 2, n).astype(bool)
        valid[1] = valid[3] = True
        r.update(selected_absorbed_top=(top * rng.uniform(0, 1, top.shape)).astype(F),
                 selected_absorbed_bottom=(bottom * rng.uniform(0, 1, top.shape)).astype(F),
                 absorption_partition_valid=valid)
    return r


def expected_finalisation(r):
    """The finalisation in float32 NumPy."""
    sel = r["selected_band_indices"]
    top, bottom = r["absorbed_top"][:, sel], r["absorbed_bottom"][:, sel]
    ids = r["material_ids"]
    if r.get("element_phi_f") is not None:
        phi = F(r["element_phi_f"])
    else:
        phi = np.where(ids >= 0, r["material_phi_f"][np.maximum(ids, 0)], F(0))
    valid = np.asarray(r.get("absorption_partition_valid", np.zeros(len(ids))), bool)
    if "selected_absorbed_top" in r:
        use = valid[:, None]
        s_top = np.where(use, r["selected_absorbed_top"][:, sel], top)
        s_bottom = np.where(use, r["selected_absorbed_bottom"][:, sel], bottom)
    else:
        use, s_top, s_bottom = np.zeros((len(ids), 1), bool), top, bottom
    total = bottom + top
    with np.errstate(divide="ignore", invalid="ignore"):
        share = np.minimum(F(1), (s_bottom + s_top) / total)
    partition = np.where(total > 0, share, np.where(use, F(0), F(1)))
    return phi, s_top, s_bottom, partition


@pytest.mark.parametrize("case", ["totals", "selection", "all_invalid", "element_yield", "element_yield_none"])
def test_finalisation_matches_numpy(scene, case):
    rng = np.random.default_rng(7)
    r = finalisation_request(rng, selection=case != "totals")
    if case == "all_invalid":
        r["absorption_partition_valid"] = np.zeros(40, np.uint8)
    if case == "element_yield":
        r["element_phi_f"] = rng.uniform(0, 1, 40)  # overrides the material, also where it is -1
    if case == "element_yield_none":
        r["element_phi_f"] = None  # the same as no key
    out = cpu.finalize_sif_process_cpu(scene, r)
    p = out["payload"]
    assert list(p) == ["phi_f", "absorbed_top", "absorbed_bottom", "absorption_partition"]
    assert p["phi_f"].shape == (40,) and p["absorption_partition"].shape == (40, 3)
    assert all(a.dtype == F for a in p.values())
    phi, top, bottom, partition = expected_finalisation(r)
    np.testing.assert_array_equal(p["phi_f"], phi)
    np.testing.assert_array_equal(p["absorbed_top"], top)
    np.testing.assert_array_equal(p["absorbed_bottom"], bottom)
    np.testing.assert_allclose(p["absorption_partition"], partition, rtol=1e-6, atol=0)
    assert ((p["absorption_partition"] >= 0) & (p["absorption_partition"] <= 1)).all()
    if case in ("totals", "all_invalid"):
        # Numerator and denominator are the same sum: exactly 1, also where nothing was absorbed.
        assert (p["absorption_partition"] == 1).all()
    if case == "selection":
        assert (p["absorption_partition"][1] == 0).all() and p["absorption_partition"][3, 1] == 0
    if case == "totals":
        assert p["phi_f"][r["material_ids"] == -1].tolist() == [0.0] * int((r["material_ids"] == -1).sum())
    ex = out["_execution"]
    assert ex["executor"] == "embree.cpu.sif_process_finalization" and ex["workflow"] == "sif_process_finalization"
    assert ex["field_program_key"] == "embree:sif:mesh:constant:2500:v1"
    assert ex["field_program_requirements"] == IDENTITY_SHA and len(ex["field_program_source_sha256"]) == 64


def test_selection_within_rounding_of_the_total_gives_a_partition_of_one(scene):
    top = F([[10.0, 0.5]])
    t = F(2e-5) * np.maximum(F(1), top + 0)
    r = {"absorbed_top": top, "absorbed_bottom": np.zeros_like(top), "material_ids": np.int32([0]),
         "material_phi_f": F([0.02]), "selected_band_indices": np.int32([0, 1]),
         "selected_absorbed_top": top + t, "selected_absorbed_bottom": np.zeros_like(top),
         "absorption_partition_valid": np.ones(1, bool)}
    assert cpu.finalize_sif_process_cpu(scene, r)["payload"]["absorption_partition"].tolist() == [[1.0, 1.0]]


def test_finalisation_gate(scene):
    r = finalisation_request(np.random.default_rng(1))
    # Without a compiler record the finalisation refuses to run.
    with pytest.raises(RuntimeError, match=MISMATCH) as info:
        cpu.finalize_sif_process_cpu(cpu.EmbreeSceneManager(), r)
    assert "native scene has no compiler Field requirements" in str(info.value)
    # A record the scene does not derive is a mismatch too.
    scene.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 2, 1, False, 1, IDENTITY_SHA)
    with pytest.raises(RuntimeError, match=MISMATCH):
        cpu.finalize_sif_process_cpu(scene, r)
    # A scene holding an optical turbid medium selects the "turbid" entry.
    slab = slab_scene([0, 0, 1], 1.0, [0.1])
    key = cpu.finalize_sif_process_cpu(slab, r)["_execution"]["field_program_key"]
    assert key == "embree:optical_surface:turbid:constant:2500:v1"
    # The two assembly functions make no Field-program check.
    ex = cpu.assemble_mesh_sif_source_cpu(cpu.EmbreeSceneManager(), MESH)["_execution"]
    assert "field_program_key" not in ex


# --- mesh sources ------------------------------------------------------------------------

def mesh_request(rng, n=30, materials=3, emission=5, excitation=4):
    slots = rng.integers(-1, materials, n).astype(np.int32)
    phi = rng.uniform(0, 1, n).astype(F)
    phi[:2] = (0.0, 1.0)
    return {"material_slots": slots, "phi_f": phi,
            "apar_top": rng.uniform(0, 50, (n, excitation)).astype(F),
            "apar_bottom": rng.uniform(0, 10, (n, excitation)).astype(F),
            "forward_matrices": rng.uniform(0, 0.02, (materials, emission, excitation)).astype(F),
            "backward_matrices": rng.uniform(0, 0.03, (materials, emission, excitation)).astype(F)}


MESH = mesh_request(np.random.default_rng(3))


def expected_mesh_sources(r):
    """Normal face: backward light excited on the top plus forward light
    excited on the bottom; the reverse face the converse (float64)."""
    slots = r["material_slots"]
    fw = r["forward_matrices"].astype(float)[np.maximum(slots, 0)]   # [element, emission, excitation]
    bw = r["backward_matrices"].astype(float)[np.maximum(slots, 0)]
    top, bottom = r["apar_top"].astype(float), r["apar_bottom"].astype(float)
    phi = np.where(slots >= 0, r["phi_f"].astype(float), 0.0)[:, None]
    normal = phi * (np.einsum("iek,ik->ie", fw, bottom) + np.einsum("iek,ik->ie", bw, top))
    reverse = phi * (np.einsum("iek,ik->ie", bw, bottom) + np.einsum("iek,ik->ie", fw, top))
    return normal, reverse


def test_mesh_sources_match_numpy(scene):
    out = cpu.assemble_mesh_sif_source_cpu(scene, MESH)
    p = out["payload"]
    assert list(p) == ["normal_source", "reverse_source"]
    assert p["normal_source"].shape == (30 * 5,) and p["normal_source"].dtype == F
    normal, reverse = expected_mesh_sources(MESH)
    np.testing.assert_allclose(p["normal_source"].reshape(30, 5), normal, rtol=1e-6, atol=0)
    np.testing.assert_allclose(p["reverse_source"].reshape(30, 5), reverse, rtol=1e-6, atol=0)
    off = MESH["material_slots"] == -1
    assert off.any() and (p["normal_source"].reshape(30, 5)[off] == 0).all()
    assert (p["reverse_source"].reshape(30, 5)[off] == 0).all()
    # Swapping the absorbing faces swaps the emitting faces.
    swapped = cpu.assemble_mesh_sif_source_cpu(
        scene, edit(MESH, apar_top=MESH["apar_bottom"], apar_bottom=MESH["apar_top"]))["payload"]
    np.testing.assert_array_equal(swapped["normal_source"], p["reverse_source"])
    np.testing.assert_array_equal(swapped["reverse_source"], p["normal_source"])
    ex = out["_execution"]
    assert (ex["executor"], ex["workflow"], ex["backend"]) == (
        "embree.cpu.mesh_sif_source_assembly", "sif_source_assembly", "embree")


def test_backward_image_of_a_leaf_plane_shows_each_face_source():
    # The periodic plane's two triangles (triangle 0 covers y < x) as leaves
    # lit on both faces; their assembled sources, published per face, are
    # what a fluorescence-only image sees from above (normal face) and from
    # below (reverse face).
    s = plane_scene(cpu.EmbreeSceneManager(), [0.3, 0.3], [1.0, 1.0], 30.0, sky=[0.5, 0.5])
    request = {"material_slots": np.int32([0, 1]), "phi_f": F([0.02, 0.035]),
               "apar_top": F([[120.0, 80.0, 40.0], [60.0, 90.0, 30.0]]),
               "apar_bottom": F([[10.0, 5.0, 2.0], [25.0, 4.0, 8.0]]),
               "forward_matrices": F([[[0.1, 0.2, 0.05], [0.3, 0.1, 0.2]], [[0.2, 0.2, 0.1], [0.05, 0.4, 0.1]]]),
               "backward_matrices": F([[[0.3, 0.1, 0.1], [0.2, 0.2, 0.05]], [[0.1, 0.3, 0.2], [0.2, 0.1, 0.3]]])}
    p = cpu.assemble_mesh_sif_source_cpu(s, request)["payload"]
    normal, reverse = (p[k].reshape(2, 2) for k in ("normal_source", "reverse_source"))
    np.testing.assert_allclose(np.stack([normal, reverse]), np.stack(expected_mesh_sources(request)), rtol=1e-6)
    # The scene takes the spectra band-major: [band][primitive].
    s.set_primitive_sif_spectra_sided(normal.T.reshape(-1), reverse.T.reshape(-1), 2)
    s.set_sif_only_mode(True)
    s.build()
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    above = cpu.simulate_cpu(s, spp=2)["payload"]
    # Looking up from z = -10: the camera's y axis is the world's -y.
    xf = np.array([1, 0, 0, CELL / 2, 0, -1, 0, CELL / 2, 0, 0, -1, -10, 0, 0, 0, 1], F)
    s.set_sensor(0, 6, 6, CELL, CELL, xf)
    s.build()
    s.set_field_program_requirements("sif", "constant", 0, 0, 0, 0, 0, 0, 1, 1, False, 1, IDENTITY_SHA)
    below = cpu.simulate_cpu(s, spp=2)["payload"]
    for iy in range(6):
        for ix in range(6):
            if ix != iy:  # pixels on the diagonal see both triangles
                np.testing.assert_allclose(above[iy, ix], normal[0 if ix > iy else 1], rtol=1e-5)
            if ix + iy != 5:
                np.testing.assert_allclose(below[iy, ix], reverse[0 if ix + iy > 5 else 1], rtol=1e-5)


# --- source assembly from leaf samples ----------------------------------------------------

THETA, PHI = 3, 4
BINS = THETA * PHI
STRIDE = 30
GRIDS = np.int32([[3, 2, 2], [2, 2, 1], [1, 1, 1]])  # instance 2 gets no accepted sample
LO = F([[0, 0, 0], [10, 10, 2], [-5, -5, -5]])
HI = F([[3, 2, 4], [12, 11, 3], [-4, -4, -4]])


def leaf_samples(rng, per_instance=(400, 120), bands=3):
    """Samples at known cells and orientation bins: positions jittered
    about cell centres (one exactly on the box's upper corner), normals of
    random length inside a known bin, half of them pointing down (which the
    assembly folds up into the same bin); a few samples outside their box
    or with zero normals, which are dropped. Only some cells and bins are
    used, so that empty ones exist."""
    pos, nrm, inst, cell, obin = [], [], [], [], []
    for u, count in enumerate(per_instance):
        nx, ny, nz = GRIDS[u]
        size = (HI[u] - LO[u]) / GRIDS[u]
        ix, iy = rng.integers(0, nx, count), rng.integers(0, ny, count)
        iz = rng.integers(0, max(1, nz - 1), count)  # the top layer stays empty
        centre = LO[u] + (np.stack([ix, iy, iz], 1) + 0.5) * size
        p = centre + rng.uniform(-0.4, 0.4, (count, 3)) * size
        zb, ab = rng.integers(0, THETA, count), rng.integers(0, PHI - 1, count)  # the last azimuth stays empty
        theta = (zb + rng.uniform(0.1, 0.9, count)) * (np.pi / 2) / THETA
        phi = (ab + rng.uniform(0.1, 0.9, count)) * 2 * np.pi / PHI
        n = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], 1)
        n *= rng.uniform(0.2, 3.0, (count, 1)) * np.where(np.arange(count) % 2 == 0, 1, -1)[:, None]
        # On the upper corner: the last cell of every axis.
        p[0] = HI[u]
        ix[0], iy[0], iz[0] = nx - 1, ny - 1, nz - 1
        pos.append(p), nrm.append(n), inst.append(np.full(count, u)), obin.append(ab + PHI * zb)
        cell.append(ix + nx * (iy + ny * iz))
    pos, nrm, inst = np.concatenate(pos).astype(F), np.concatenate(nrm).astype(F), np.concatenate(inst)
    cell, obin = np.concatenate(cell), np.concatenate(obin)
    # Dropped: outside the box by far more than the grid tolerance, or without a normal.
    corners = np.cumsum((0,) + tuple(per_instance[:-1]))  # kept: each instance's first sample
    drop = rng.choice(np.setdiff1d(np.arange(len(pos)), corners), min(40, len(pos) // 2), replace=False)
    pos[drop[::2], 2] += F(100.0)
    nrm[drop[1::2]] = 0.0
    pos = np.concatenate([pos, F([[-4.5, -4.5, -4.9]])])  # instance 2's one sample has no normal
    nrm = np.concatenate([nrm, F([[0, 0, 0]])])
    inst = np.concatenate([inst, [2]]).astype(np.int32)
    cell, obin = np.concatenate([cell, [0]]), np.concatenate([obin, [0]])
    accepted = np.ones(len(pos), bool)
    accepted[drop] = accepted[-1] = False
    order = rng.permutation(len(pos))  # instances interleaved in sample order
    # Sources that vary strongly between cells and between bins, so that an
    # empty joint bin of a dim cell and a dim orientation falls below zero
    # before it is clipped.
    scale = np.exp(rng.uniform(-4.0, 1.5, (3, STRIDE)))[inst, cell] * np.exp(rng.uniform(-4.0, 1.5, BINS))[obin]
    source = (rng.uniform(0.5, 2.0, (bands, len(pos))) * scale).astype(F)
    direct = (source * rng.uniform(0, 1, source.shape)).astype(F)
    request = {"positions": pos[order], "normals": nrm[order], "instance_ids": inst[order], "grid_dims": GRIDS,
               "source": source, "direct_source": direct, "bounds_min": LO, "bounds_max": HI,
               "cell_stride": STRIDE, "theta_bins": THETA, "phi_bins": PHI}
    return request, inst[order], cell[order], obin[order], accepted[order]


def test_sample_assembly_rebins_and_conserves_the_source(scene):
    rng = np.random.default_rng(11)
    r, inst, cell, obin, accepted = leaf_samples(rng)
    out = cpu.assemble_sif_source_cpu(scene, r)
    p = out["payload"]
    assert list(p) == ["spatial_field", "orientation_field", "joint_field", "direct_joint_field",
                       "spatial_counts", "orientation_counts", "joint_counts"]
    assert all(a.ndim == 1 for a in p.values()) and p["joint_counts"].dtype == np.uint32
    U, B = 3, r["source"].shape[0]
    spatial = p["spatial_field"].reshape(U, STRIDE, B)
    orient = p["orientation_field"].reshape(U, BINS, B)
    joint = p["joint_field"].reshape(U, STRIDE, BINS, B)
    djoint = p["direct_joint_field"].reshape(U, STRIDE, BINS, B)
    sc = p["spatial_counts"].reshape(U, STRIDE)
    oc = p["orientation_counts"].reshape(U, BINS)
    jc = p["joint_counts"].reshape(U, STRIDE, BINS)

    # Counts: the known bins of the accepted samples.
    a = accepted
    np.testing.assert_array_equal(sc, np.bincount(inst[a] * STRIDE + cell[a], minlength=U * STRIDE).reshape(U, -1))
    np.testing.assert_array_equal(oc, np.bincount(inst[a] * BINS + obin[a], minlength=U * BINS).reshape(U, -1))
    np.testing.assert_array_equal(
        jc, np.bincount((inst[a] * STRIDE + cell[a]) * BINS + obin[a], minlength=U * STRIDE * BINS).reshape(jc.shape))

    clipped = 0
    for u in range(U):
        mine = a & (inst == u)
        total = r["source"][:, mine].astype(float).sum(1)
        dtotal = r["direct_source"][:, mine].astype(float).sum(1)
        # Conservation: count x field over every bin gives back the accepted source.
        np.testing.assert_allclose((sc[u, :, None] * spatial[u]).sum(0), total, rtol=2e-6)
        np.testing.assert_allclose((oc[u, :, None] * orient[u]).sum(0), total, rtol=2e-6)
        np.testing.assert_allclose((jc[u, :, :, None] * joint[u]).sum((0, 1)), total, rtol=2e-6)
        np.testing.assert_allclose((jc[u, :, :, None] * djoint[u]).sum((0, 1)), dtotal, rtol=2e-6)
        k = mine.sum()
        if k == 0:
            for field in (spatial, orient, joint, djoint, sc, oc, jc):
                assert (field[u] == 0).all()
            continue
        mean, dmean = F(total / k), F(dtotal / k)
        # Filled bins hold their mean; empty ones the instance mean.
        for c in range(STRIDE):
            sel = mine & (cell == c)
            want = F(r["source"][:, sel].astype(float).sum(1) / sel.sum()) if sel.any() else mean
            np.testing.assert_allclose(spatial[u, c], want, rtol=1e-6)
        for o in range(BINS):
            sel = mine & (obin == o)
            want = F(r["source"][:, sel].astype(float).sum(1) / sel.sum()) if sel.any() else mean
            np.testing.assert_allclose(orient[u, o], want, rtol=1e-6)
        empty = jc[u] == 0
        assert empty.any() and (sc[u] == 0).any() and (oc[u] == 0).any()
        raw = orient[u][None, :, :] + spatial[u][:, None, :] - mean
        clipped += int((raw[empty] < 0).sum())
        fallback = np.maximum(F(0), raw)
        np.testing.assert_array_equal(joint[u][empty], fallback[empty])
        np.testing.assert_array_equal(djoint[u][empty], np.broadcast_to(dmean, djoint[u][empty].shape))
        # Cells beyond the instance's grid never receive samples.
        assert (sc[u, GRIDS[u].prod():] == 0).all()
    assert clipped > 0  # the clip at zero took part
    ex = out["_execution"]
    assert (ex["executor"], ex["workflow"]) == ("embree.cpu.sif_source_assembly", "sif_source_assembly")
    assert "field_program_key" not in ex


@pytest.mark.parametrize("upper, lower", [((1.0, 3.0), (1.0, 3.0)), ((1.5, 0.2), (0.3, 3.0))],
                         ids=["uniform", "layered"])
def test_assembled_fields_fed_into_the_instance_setter_image_the_sources(upper, lower):
    # Leaf samples of a black slab (instance 1, z in [0.2, 1.2], LAI 2) emit
    # `upper` above z = 0.7 and `lower` below, two bands of distinct values;
    # the ground (instance 0) has none. The assembly's fields have the bands
    # fastest; the setter (and the transport) want them band-major, so they
    # are transposed as the docstrings say, and the instance spectra must be
    # set too (their values here differ, to show that the fields are what
    # the image reads). At nadir the slab glows S (1 - e^(-G LAI)) for a
    # uniform source S, G = 1/2; with two layers of LAI 1 the upper one's
    # source shows through its own gaps and the lower one's through both.
    lai, n, cells = 2.0, 400, 2
    s = fluorescence_slab(lai)
    rng = np.random.default_rng(21)
    pos = rng.uniform([0.0, 0.0, 0.2], [CELL, CELL, 1.2], (n, 3)).astype(F)
    source = np.where(pos[:, 2] > 0.7, np.array(upper)[:, None], np.array(lower)[:, None]).astype(F)  # [band, sample]
    request = {"positions": pos, "normals": rng.normal(size=(n, 3)).astype(F), "instance_ids": np.ones(n, np.int32),
               "grid_dims": np.int32([[1, 1, 1], [1, 1, cells]]), "source": source,
               "direct_source": np.zeros_like(source), "bounds_min": F([[0, 0, -0.1], [0, 0, 0.2]]),
               "bounds_max": F([[CELL, CELL, 0.0], [CELL, CELL, 1.2]]), "cell_stride": cells, "theta_bins": 1,
               "phi_bins": 1}
    p = cpu.assemble_sif_source_cpu(s, request)["payload"]
    bands, instances = 2, 2
    spatial = p["spatial_field"].reshape(instances, cells, bands).transpose(2, 0, 1)
    orientation = p["orientation_field"].reshape(instances, 1, bands).transpose(2, 0, 1)
    joint = p["joint_field"].reshape(instances, cells, 1, bands).transpose(3, 0, 1, 2)
    direct = p["direct_joint_field"].reshape(instances, cells, 1, bands).transpose(3, 0, 1, 2)
    np.testing.assert_allclose(joint[:, 1, :, 0], np.stack([lower, upper], 1), rtol=1e-6)
    s.set_instance_sif_spectra(F([0.0, 9.0, 0.0, 9.0]), bands)  # [band][instance]
    s.set_instance_sif_source_fields(spatial.ravel(), orientation.ravel(), joint.ravel(), direct.ravel(),
                                     request["bounds_min"].ravel(), request["bounds_max"].ravel(),
                                     request["grid_dims"].ravel(), bands, cells, 1, 1)
    res = cpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance", "standard_error"))
    layer = 1 - math.exp(-0.5 * lai / 2)
    image_mean_within(res, np.array(upper) * layer + np.array(lower) * (1 - layer) * layer)


def test_sample_assembly_orientation_bin_edges(scene):
    # A horizontal normal lands in the last zenith bin; straight down folds
    # to (-0, -0, 1), whose azimuth atan2(-0, -0) = -pi moves to pi: zenith
    # bin 0, azimuth bin phi_bins / 2. Straight up is bin 0.
    normals = F([[1, 0, 0], [0, 0, -1], [0, 0, 1]])
    r = {"positions": np.full((3, 3), 0.5, F), "normals": normals, "instance_ids": np.zeros(3, np.int32),
         "grid_dims": np.int32([[1, 1, 1]]), "source": F([[1, 2, 4]]), "direct_source": np.zeros((1, 3), F),
         "bounds_min": F([[0, 0, 0]]), "bounds_max": F([[1, 1, 1]]), "cell_stride": 1, "theta_bins": THETA,
         "phi_bins": PHI}
    oc = cpu.assemble_sif_source_cpu(scene, r)["payload"]["orientation_counts"]
    expected = np.zeros(BINS, np.uint32)
    expected[[PHI * (THETA - 1), PHI // 2, 0]] = 1
    np.testing.assert_array_equal(oc, expected)


def test_sample_assembly_refuses_what_the_machine_cannot_hold(scene):
    # Every field below 2^31 values, yet together some 88 GB: refused before
    # anything is allocated.
    stride = 2**31 - 1
    r = {"positions": F([[0.5, 0.5, 0.5]]), "normals": F([[0, 0, 1]]), "instance_ids": np.int32([0]),
         "grid_dims": np.int32([[1, 1, 1]]), "source": F([[1.0]]), "direct_source": F([[0.0]]),
         "bounds_min": F([[0, 0, 0]]), "bounds_max": F([[1, 1, 1]]), "cell_stride": stride, "theta_bins": 1,
         "phi_bins": 1}
    fields = stride + 1 + 2 * stride
    counts = stride + 1 + stride
    lists = 4 * 1 + 16 * 2
    accumulators = 8 * (stride + 1 + 2 * stride + 2)
    needed = 4 * fields + 4 * counts + lists + accumulators
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical >= needed:
        pytest.skip("this machine could hold the request")
    with pytest.raises(MemoryError) as info:
        cpu.assemble_sif_source_cpu(scene, r)
    assert str(info.value) == (f"SIF source assembly needs {needed} bytes of memory but the machine has "
                               f"{physical} bytes of physical memory")


# --- malformed requests --------------------------------------------------------------------

FIN = finalisation_request(np.random.default_rng(5), n=4, bands=3, selected=(0, 2))
FIN_TOTALS = finalisation_request(np.random.default_rng(5), n=4, bands=3, selected=(0, 2), selection=False)


@pytest.mark.parametrize("request_, error, message", [
    (edit(FIN, absorbed_top=None), KeyError, "absorbed_top"),
    (edit(FIN, selected_band_indices=None), KeyError, "selected_band_indices"),
    (edit(FIN, absorbed_bottom=np.ones((4, 2))), ValueError,
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (edit(FIN, absorbed_top=np.ones(12), absorbed_bottom=np.ones(12)), ValueError,
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (edit(FIN, material_ids=np.zeros(3)), ValueError, "material_ids must have shape [element]"),
    (edit(FIN, material_phi_f=np.ones((1, 1))), ValueError,
     "material_phi_f and selected_band_indices must be rank one"),
    (edit(FIN_TOTALS, absorption_partition_valid=np.ones(4)), ValueError,
     "selected SIF absorption must match [element, band] and absorption_partition_valid must match [element]"),
    (edit(FIN, absorption_partition_valid=np.ones(3)), ValueError,
     "selected SIF absorption must match [element, band] and absorption_partition_valid must match [element]"),
    (edit(FIN, element_phi_f=np.ones((4, 1))), ValueError, "element_phi_f must have shape [element]"),
    (edit(FIN, absorbed_top=np.zeros((0, 3)), absorbed_bottom=np.zeros((0, 3)), material_ids=np.zeros(0),
          selected_absorbed_top=None, selected_absorbed_bottom=None, absorption_partition_valid=None), ValueError,
     "SIF n_elements must be positive"),
    (edit(FIN_TOTALS, absorbed_top=np.zeros((4, 0)), absorbed_bottom=np.zeros((4, 0))), ValueError,
     "SIF n_bands must be positive"),
    (edit(FIN, selected_band_indices=np.int32([])), ValueError, "SIF selected-band count must be in [1, n_bands]"),
    (edit(FIN, selected_band_indices=np.int32([0, 1, 2, 2])), ValueError,
     "SIF selected-band count must be in [1, n_bands]"),
    # An earlier check wins over every later one.
    (edit(FIN, material_phi_f=F([]), selected_band_indices=np.int32([])), ValueError,
     "SIF selected-band count must be in [1, n_bands]"),
    (edit(FIN, material_phi_f=F([]), element_phi_f=np.ones(3)), ValueError, "SIF n_materials must be positive"),
    (edit(FIN, selected_absorbed_top=np.full((4, 3), np.nan), material_ids=np.full(4, 9)), ValueError,
     "selected_absorbed_top contains a non-finite value"),
    (edit(FIN, selected_absorbed_bottom=np.full((4, 3), np.inf)), ValueError,
     "selected_absorbed_bottom contains a non-finite value"),
    (edit(FIN, absorbed_top=np.full((4, 3), np.nan), absorbed_bottom=np.full((4, 3), np.nan), element_phi_f=np.ones(3)),
     ValueError, "absorbed_top contains a non-finite value"),
    (edit(FIN, absorbed_bottom=np.full((4, 3), np.inf)), ValueError, "absorbed_bottom contains a non-finite value"),
    (edit(FIN, material_phi_f=F([0.1, np.nan, 0.1])), ValueError, "material_phi_f contains a non-finite value"),
    (edit(FIN, element_phi_f=np.ones(3)), ValueError, "element_phi_f buffer length mismatch"),
    (edit(FIN, element_phi_f=F([0.1, np.nan, 0.1, 0.1]), absorbed_top=-np.ones((4, 3))), ValueError,
     "element_phi_f contains a non-finite value"),
    (edit(FIN, absorbed_bottom=-np.ones((4, 3)), material_phi_f=F([2, 2, 2])), ValueError,
     "SIF absorbed spectra cannot be negative"),
    (edit(FIN, selected_absorbed_top=FIN["absorbed_top"] + 1, material_phi_f=F([2, 2, 2])), ValueError,
     "SIF selected absorption is outside total absorbed energy"),
    (edit(FIN, selected_absorbed_bottom=-FIN["absorbed_bottom"] - 1), ValueError,
     "SIF selected absorption is outside total absorbed energy"),
    (edit(FIN, material_phi_f=F([0.1, 1.5, 0.1]), material_ids=np.full(4, 9)), ValueError,
     "material_phi_f must be in [0, 1]"),
    (edit(FIN, material_ids=np.int32([0, -2, 0, 0])), ValueError, "material_ids is out of range"),
    (edit(FIN, material_ids=np.int32([0, 0, 3, 0])), ValueError, "material_ids is out of range"),
    (edit(FIN, element_phi_f=F([0.1, -0.1, 0.1, 0.1]), selected_band_indices=np.int32([2, 0])), ValueError,
     "element_phi_f must be in [0, 1]"),
    (edit(FIN, absorption_partition_valid=np.uint8([1, 2, 0, 1])), ValueError,
     "absorption_partition_valid must be boolean"),
    (edit(FIN, selected_band_indices=np.int32([2, 0])), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
    (edit(FIN, selected_band_indices=np.int32([1, 1])), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
    (edit(FIN, selected_band_indices=np.int32([0, 3])), ValueError,
     "selected_band_indices must be strictly increasing and in range"),
])
def test_malformed_finalisation_requests(scene, request_, error, message):
    with pytest.raises(error) as info:
        cpu.finalize_sif_process_cpu(scene, request_)
    assert_refusal(info.value, error, message)


def test_finalisation_request_edges_that_pass(scene):
    passing = [
        edit(FIN, selected_band_indices=np.int32([0, 1, 2])),       # every band selected
        edit(FIN, selected_absorbed_top=np.zeros((0, 0)), selected_absorbed_bottom=np.zeros((0, 0)),
             absorption_partition_valid=np.zeros(0)),                # all three empty: totals
        edit(FIN, absorption_partition_valid=np.array([True, False, True, False])),
        edit(FIN, material_phi_f=F([0.0, 1.0, 0.5]), material_ids=np.int32([-1, 2, 1, 0])),
        edit(FIN, absorbed_top=FIN["absorbed_top"].astype(np.float64).tolist()),  # any array-like
    ]
    for r in passing:
        assert cpu.finalize_sif_process_cpu(scene=scene, request=r)["payload"]["phi_f"].shape == (4,)
    with pytest.raises(TypeError):
        cpu.finalize_sif_process_cpu(None, FIN)


def assembly_request():
    r, *_ = leaf_samples(np.random.default_rng(2), per_instance=(6, 4), bands=2)
    return r


ASM = assembly_request()
N_ASM = ASM["positions"].shape[0]


@pytest.mark.parametrize("request_, error, message", [
    (edit(ASM, bounds_max=None), KeyError, "bounds_max"),
    (edit(ASM, phi_bins=None), KeyError, "phi_bins"),
    (edit(ASM, normals=np.ones((N_ASM, 2))), ValueError, "positions and normals must have matching shape [sample, 3]"),
    (edit(ASM, positions=np.ones(3 * N_ASM), normals=np.ones(3 * N_ASM)), ValueError,
     "positions and normals must have matching shape [sample, 3]"),
    (edit(ASM, instance_ids=np.zeros(N_ASM - 1)), ValueError, "instance_ids must have shape [sample]"),
    (edit(ASM, grid_dims=np.ones((3, 2))), ValueError, "grid_dims must have shape [instance, 3]"),
    (edit(ASM, bounds_min=np.zeros((2, 3))), ValueError, "bounds arrays must have shape [instance, 3]"),
    (edit(ASM, source=ASM["source"].T.copy()), ValueError, "source arrays must have matching shape [band, sample]"),
    (edit(ASM, direct_source=ASM["direct_source"][:1]), ValueError,
     "source arrays must have matching shape [band, sample]"),
    (edit(ASM, cell_stride=2.5), RuntimeError, "Unable to cast Python instance"),
    (edit(ASM, grid_dims=np.zeros((0, 3)), bounds_min=np.zeros((0, 3)), bounds_max=np.zeros((0, 3))), ValueError,
     "n_instances must be positive"),
    (edit(ASM, positions=np.zeros((0, 3)), normals=np.zeros((0, 3)), instance_ids=np.zeros(0),
          source=np.zeros((2, 0)), direct_source=np.zeros((2, 0))), ValueError, "n_samples must be positive"),
    (edit(ASM, source=np.zeros((0, N_ASM)), direct_source=np.zeros((0, N_ASM))), ValueError,
     "n_bands must be positive"),
    (edit(ASM, cell_stride=0, theta_bins=0), ValueError, "SIF cell_stride must be positive"),
    (edit(ASM, theta_bins=0), ValueError, "SIF orientation dimensions must be positive"),
    (edit(ASM, phi_bins=-1), ValueError, "SIF orientation dimensions must be positive"),
    (edit(ASM, cell_stride=2**31 - 1, theta_bins=2**31 - 1, phi_bins=2**31 - 1), ValueError,
     "SIF joint field size overflows size_t"),
    (edit(ASM, cell_stride=2**30, theta_bins=2**30, phi_bins=2), ValueError,
     "SIF spatial field exceeds native device indexing"),
    (edit(ASM, theta_bins=2**30), ValueError, "SIF orientation field exceeds native device indexing"),
    (edit(ASM, cell_stride=2**16, theta_bins=2**11), ValueError, "SIF joint field exceeds native device indexing"),
    (edit(ASM, positions=np.where(np.arange(N_ASM)[:, None] == 1, np.nan, ASM["positions"]), theta_bins=1), ValueError,
     "positions contains a non-finite value"),
    (edit(ASM, normals=np.full((N_ASM, 3), np.inf)), ValueError, "normals contains a non-finite value"),
    (edit(ASM, source=np.full((2, N_ASM), np.nan), instance_ids=np.full(N_ASM, 7)), ValueError,
     "source_band_major contains a non-finite value"),
    (edit(ASM, direct_source=np.full((2, N_ASM), np.nan)), ValueError,
     "direct_source_band_major contains a non-finite value"),
    (edit(ASM, bounds_min=F([[0, 0, np.nan], [0, 0, 0], [0, 0, 0]])), ValueError,
     "bounds_min contains a non-finite value"),
    (edit(ASM, bounds_max=F([[np.inf, 1, 1], [1, 1, 1], [1, 1, 1]])), ValueError,
     "bounds_max contains a non-finite value"),
    (edit(ASM, instance_ids=np.full(N_ASM, 3), source=-np.ones((2, N_ASM))), ValueError,
     "instance_ids is out of range"),
    (edit(ASM, instance_ids=np.full(N_ASM, -1)), ValueError, "instance_ids is out of range"),
    (edit(ASM, direct_source=-np.ones((2, N_ASM)), grid_dims=np.zeros((3, 3))), ValueError,
     "SIF source cannot be negative"),
    (edit(ASM, grid_dims=np.int32([[3, 2, 2], [2, 0, 1], [1, 1, 1]])), ValueError, "SIF grid_dims must be positive"),
    (edit(ASM, grid_dims=np.int32([[3, 2, 2], [2, 2, 1], [2**16, 2**16, 1]]), cell_stride=2**15, theta_bins=1,
          phi_bins=1), ValueError, "SIF instance cell exceeds native device indexing"),
    (edit(ASM, grid_dims=np.int32([[31, 1, 1], [2, 2, 1], [1, 1, 1]])), ValueError,
     "SIF grid_dims must be positive and fit cell_stride"),
    (edit(ASM, bounds_max=np.where(np.arange(3)[:, None] == 1, ASM["bounds_min"], ASM["bounds_max"])), ValueError,
     "SIF instance bounds must have positive extent"),
])
def test_malformed_assembly_requests(scene, request_, error, message):
    with pytest.raises(error) as info:
        cpu.assemble_sif_source_cpu(scene, request_)
    assert_refusal(info.value, error, message, prefix=error is RuntimeError)


def test_assembly_request_edges_that_pass(scene):
    # A grid filling cell_stride exactly; a box on its own upper face.
    r = edit(ASM, grid_dims=np.int32([[5, 3, 2], [2, 2, 1], [1, 1, 1]]))
    assert cpu.assemble_sif_source_cpu(scene, r)["payload"]["spatial_counts"].shape == (3 * STRIDE,)


@pytest.mark.parametrize("request_, error, message", [
    (edit(MESH, backward_matrices=None), KeyError, "backward_matrices"),
    (edit(MESH, phi_f=MESH["phi_f"][:-1]), ValueError, "material_slots and phi_f must have matching shape [element]"),
    (edit(MESH, apar_bottom=MESH["apar_bottom"][:, :3]), ValueError,
     "APAR arrays must have matching shape [element, excitation]"),
    (edit(MESH, apar_top=MESH["apar_top"][:-1], apar_bottom=MESH["apar_bottom"][:-1]), ValueError,
     "APAR arrays must have matching shape [element, excitation]"),
    (edit(MESH, apar_top=MESH["apar_top"][:, :3], apar_bottom=MESH["apar_bottom"][:, :3]), ValueError,
     "EEM arrays must have matching shape [material, emission, excitation]"),
    (edit(MESH, forward_matrices=MESH["forward_matrices"][:2]), ValueError,
     "EEM arrays must have matching shape [material, emission, excitation]"),
    (edit(MESH, material_slots=np.zeros(0), phi_f=np.zeros(0), apar_top=np.zeros((0, 4)),
          apar_bottom=np.zeros((0, 4))), ValueError, "n_elements must be positive"),
    (edit(MESH, forward_matrices=np.zeros((0, 5, 4)), backward_matrices=np.zeros((0, 5, 4))), ValueError,
     "n_materials must be positive"),
    (edit(MESH, apar_top=np.zeros((30, 0)), apar_bottom=np.zeros((30, 0)), forward_matrices=np.zeros((3, 0, 0)),
          backward_matrices=np.zeros((3, 0, 0))), ValueError, "n_excitation_bands must be positive"),
    (edit(MESH, forward_matrices=np.zeros((3, 0, 4)), backward_matrices=np.zeros((3, 0, 4))), ValueError,
     "n_emission_bands must be positive"),
    (edit(MESH, phi_f=np.full(30, np.nan), material_slots=np.full(30, 5)), ValueError,
     "phi_f contains a non-finite value"),
    (edit(MESH, apar_top=np.full((30, 4), np.inf)), ValueError, "apar_top contains a non-finite value"),
    (edit(MESH, apar_bottom=np.full((30, 4), np.nan)), ValueError, "apar_bottom contains a non-finite value"),
    (edit(MESH, forward_matrices=np.full((3, 5, 4), np.nan)), ValueError,
     "forward_matrices contains a non-finite value"),
    (edit(MESH, backward_matrices=np.full((3, 5, 4), np.inf)), ValueError,
     "backward_matrices contains a non-finite value"),
    (edit(MESH, material_slots=np.full(30, 3), apar_top=-np.ones((30, 4))), ValueError,
     "material_slots is out of range"),
    (edit(MESH, material_slots=np.full(30, -2)), ValueError, "material_slots is out of range"),
    (edit(MESH, phi_f=np.full(30, 1.0001), apar_top=-np.ones((30, 4))), ValueError, "phi_f must be in [0, 1]"),
    (edit(MESH, apar_bottom=-np.ones((30, 4)), forward_matrices=-np.ones((3, 5, 4))), ValueError,
     "apar_bottom cannot be negative"),
    (edit(MESH, apar_top=np.where(np.arange(4) == 3, -1.0, MESH["apar_top"]),
          apar_bottom=np.where(np.arange(4) == 0, -1.0, MESH["apar_bottom"])), ValueError,
     "apar_bottom cannot be negative"),
    (edit(MESH, apar_top=np.where(np.arange(4) == 0, -1.0, MESH["apar_top"]),
          apar_bottom=np.where(np.arange(4) == 0, -1.0, MESH["apar_bottom"])), ValueError,
     "apar_top cannot be negative"),
    (edit(MESH, forward_matrices=-np.ones((3, 5, 4))), ValueError, "forward_matrices cannot be negative"),
    (edit(MESH, backward_matrices=-np.ones((3, 5, 4))), ValueError, "backward_matrices cannot be negative"),
])
def test_malformed_mesh_requests(scene, request_, error, message):
    with pytest.raises(error) as info:
        cpu.assemble_mesh_sif_source_cpu(scene, request_)
    assert_refusal(info.value, error, message)
