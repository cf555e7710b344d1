"""Water-column LiDAR check: interface, layer and bottom echoes against Snell's law,
the Fresnel equations, Beer's law and the Henyey-Greenstein single-scattering
LiDAR equation; round-trip times and waveform bins against the speed of light."""
import math

import numpy as np
import pytest

import _engine_cpu
import _engine_cuda
import _engine_vk

SPEED_OF_LIGHT = 299792458.0
run = _engine_cpu._debug_homogeneous_water_lidar_embree
f32 = lambda x: float(np.float32(x))  # noqa: E731  (the record holds single precision)


def snell_cosine(n1, n2, cos_i):
    sin_t = n1 / n2 * math.sqrt(1.0 - cos_i * cos_i)
    return math.sqrt(1.0 - sin_t * sin_t)


def fresnel_unpolarised(n1, n2, cos_i):
    """Reflectance from the sine and tangent forms of the Fresnel equations."""
    if cos_i == 1.0:
        return ((n1 - n2) / (n1 + n2)) ** 2
    ti = math.acos(cos_i)
    tt = math.asin(n1 / n2 * math.sin(ti))
    rs = math.sin(ti - tt) ** 2 / math.sin(ti + tt) ** 2
    rp = math.tan(ti - tt) ** 2 / math.tan(ti + tt) ** 2
    return 0.5 * (rs + rp)


def hg_phase(g, cos_theta):
    return (1.0 - g * g) / (4.0 * math.pi * (1.0 + g * g - 2.0 * g * cos_theta) ** 1.5)


@pytest.mark.parametrize("module, hooks", [(_engine_cpu, ["_debug_homogeneous_water_lidar_embree"]), (_engine_vk, ["_debug_homogeneous_water_lidar_vulkan"]),
                                           (_engine_cuda, ["_debug_homogeneous_water_lidar_optix"])])
def test_hook_only_where_the_backend_runs_it(module, hooks):
    assert [name for name in dir(module) if name.startswith("_debug_homogeneous_water_lidar")] == hooks


def test_defaults_are_air_over_water_at_normal_incidence():
    result = run({})
    assert list(result) == [
        "interface_reflectance", "interface_transmission_product", "volume_backscatter", "bottom_echo",
        "interface_arrival_time_seconds", "volume_arrival_time_seconds", "bottom_arrival_time_seconds",
        "status", "valid", "interface_bin", "volume_bin", "bottom_bin", "backend", "workflow", "executor",
        "native", "pipeline_create_jit_seconds", "dispatch_seconds"]
    reflectance = ((1.0 - f32(1.333)) / (1.0 + f32(1.333))) ** 2
    assert result["interface_reflectance"] == pytest.approx(reflectance, rel=1e-6)
    assert result["interface_transmission_product"] == pytest.approx((1.0 - reflectance) ** 2, rel=1e-6)
    assert (result["valid"], result["status"]) == (True, 0)
    assert result["volume_backscatter"] == result["bottom_echo"] == 0.0
    assert (result["interface_arrival_time_seconds"], result["volume_arrival_time_seconds"],
            result["bottom_arrival_time_seconds"]) == (0.0, 0.0, 0.0)
    assert (result["interface_bin"], result["volume_bin"], result["bottom_bin"]) == (0, 0, 0)
    assert (result["backend"], result["workflow"], result["executor"], result["native"]) == (
        "embree", "_homogeneous_water_lidar_debug", "embree.cpp.homogeneous_water_lidar", True)
    assert result["pipeline_create_jit_seconds"] == 0.0 and result["dispatch_seconds"] >= 0.0


@pytest.mark.parametrize("n1, n2, cos_i", [
    (1.0, 1.333, 1.0),
    (1.0, 1.333, 0.8),
    (1.0, 1.333, 0.3),
    (1.0, 1.333, 0.05),  # near grazing: most light is reflected
    (1.0, 1.5, 0.6),
    (1.2, 1.34, 0.45),
    (1.333, 1.0, 0.9),   # from the dense side, inside the critical angle
])
def test_interface_follows_fresnel_both_ways(n1, n2, cos_i):
    result = run({"exterior_refractive_index": n1, "interior_refractive_index": n2, "incident_cosine_air": cos_i})
    assert result["valid"]
    reflectance = fresnel_unpolarised(f32(n1), f32(n2), f32(cos_i))
    assert result["interface_reflectance"] == pytest.approx(reflectance, rel=2e-5, abs=1e-7)
    # Reciprocity: the way back up, at the refracted angle, reflects the same fraction.
    assert result["interface_transmission_product"] == pytest.approx((1.0 - reflectance) ** 2, rel=2e-5)


def test_brewster_angle_reflects_only_the_s_polarisation():
    n1, n2 = 1.0, 1.333
    brewster = math.atan(f32(n2) / n1)
    result = run({"exterior_refractive_index": n1, "interior_refractive_index": n2,
                  "incident_cosine_air": math.cos(brewster)})
    # At Brewster's angle the refracted and reflected rays are perpendicular: R_p = 0, R_s = cos^2(2 theta_B).
    assert result["interface_reflectance"] == pytest.approx(0.5 * math.cos(2.0 * brewster) ** 2, rel=1e-4)


@pytest.mark.parametrize("offset, valid", [(-0.005, False), (-0.2, False), (0.005, True), (0.25, True)])
def test_total_internal_reflection_beyond_the_critical_angle(offset, valid):
    # Dense medium outside: beyond the critical angle, sin(theta_c) = n_inside / n_outside, no light gets in.
    critical_cosine = math.sqrt(1.0 - (1.0 / f32(1.333)) ** 2)
    result = run({"exterior_refractive_index": 1.333, "interior_refractive_index": 1.0,
                  "incident_cosine_air": critical_cosine + offset})
    assert result["valid"] is valid and result["status"] == 0


@pytest.mark.parametrize("absorption, scattering, density, cos_i, depth", [
    (0.0, 0.0, 1.0, 1.0, 4.0),
    (0.05, 0.0, 1.0, 1.0, 10.0),
    (0.04, 0.02, 2.0, 0.7, 6.0),
    (0.2, 0.3, 0.5, 0.35, 3.0),
])
def test_bottom_echo_follows_beer_along_the_refracted_path(absorption, scattering, density, cos_i, depth):
    n_air, n_water, n_group, air_path = 1.0, 1.333, 1.34, 80.0
    params = {"absorption": absorption, "scattering": scattering, "density_scale": density,
              "incident_cosine_air": cos_i, "water_depth_m": depth, "sample_depth_m": 0.0, "air_path_m": air_path,
              "pulse_energy": 2.0, "receiver_geometric_factor": 0.5, "bottom_projected_response": 0.3,
              "group_refractive_index": n_group}
    result = run(params)
    assert result["valid"]
    cos_t = snell_cosine(n_air, f32(n_water), f32(cos_i))
    transmission = (1.0 - fresnel_unpolarised(n_air, f32(n_water), f32(cos_i))) ** 2
    extinction = density * (absorption + scattering)
    slant = depth / cos_t
    expected = 2.0 * 0.5 * transmission * 0.3 * math.exp(-2.0 * extinction * slant)
    assert result["bottom_echo"] == pytest.approx(expected, rel=5e-5)
    # Light covers the water path at the group velocity c / n_group.
    expected_time = 2.0 * (air_path + n_group * slant) / SPEED_OF_LIGHT
    assert result["bottom_arrival_time_seconds"] == pytest.approx(expected_time, rel=2e-6)
    assert result["interface_arrival_time_seconds"] == pytest.approx(2.0 * air_path / SPEED_OF_LIGHT, rel=1e-7)


def test_deeper_bottom_dims_by_two_way_beer_attenuation():
    base = {"absorption": 0.07, "scattering": 0.03, "bottom_projected_response": 0.25, "incident_cosine_air": 0.8}
    shallow = run({**base, "water_depth_m": 2.0})["bottom_echo"]
    deep = run({**base, "water_depth_m": 7.0})["bottom_echo"]
    cos_t = snell_cosine(1.0, f32(1.333), f32(0.8))
    assert deep / shallow == pytest.approx(math.exp(-2.0 * 0.1 * 5.0 / cos_t), rel=5e-5)


@pytest.mark.parametrize("g", [0.0, 0.5, 0.9, -0.3])
def test_layer_echo_is_single_scattering_backscatter(g):
    absorption, scattering, density, cos_i = 0.05, 0.4, 1.5, 0.75
    thickness, sample_depth = 0.2, 3.0
    result = run({"absorption": absorption, "scattering": scattering, "density_scale": density,
                  "phase_asymmetry": g, "incident_cosine_air": cos_i, "water_depth_m": 10.0,
                  "sample_depth_m": sample_depth, "sample_thickness_m": thickness, "pulse_energy": 3.0,
                  "receiver_geometric_factor": 0.25})
    assert result["valid"]
    cos_t = snell_cosine(1.0, f32(1.333), f32(cos_i))
    transmission = (1.0 - fresnel_unpolarised(1.0, f32(1.333), f32(cos_i))) ** 2
    backscatter = density * scattering * hg_phase(f32(g), -1.0)  # volume scattering function at 180 degrees
    extinction = density * (absorption + scattering)
    expected = (3.0 * 0.25 * transmission * backscatter * thickness / cos_t
                * math.exp(-2.0 * extinction * sample_depth / cos_t))
    assert result["volume_backscatter"] == pytest.approx(expected, rel=5e-5)
    expected_time = 2.0 * 1.34 * sample_depth / cos_t / SPEED_OF_LIGHT
    assert result["volume_arrival_time_seconds"] == pytest.approx(expected_time, rel=2e-6)


@pytest.mark.parametrize("params, bins", [
    # One-way apparent range r = air path + group index x slant water path, bin floor((r - r0) / width).
    ({"air_path_m": 150.0, "sample_depth_m": 5.0, "water_depth_m": 5.0}, (1500, 1567, 1567)),
    ({"air_path_m": 123.456, "sample_depth_m": 3.3, "water_depth_m": 9.1, "waveform_minimum_range_m": 100.0,
      "waveform_range_resolution_m": 0.25}, (93, 111, 142)),
    # Beyond the last bin: -1, and the evaluation stays valid.
    ({"air_path_m": 150.0, "water_depth_m": 5.0, "waveform_num_bins": 1550}, (1500, 1500, -1)),
    # Before the first bin (the interface echo at 150 m, the window opening at 150.05 m).
    ({"air_path_m": 150.0, "water_depth_m": 5.0, "waveform_minimum_range_m": 150.05}, (-1, -1, 66)),
    # A bin index far beyond any integer type.
    ({"air_path_m": 150.0, "waveform_range_resolution_m": 1e-30, "waveform_num_bins": 2**31 - 1}, (-1, -1, -1)),
])
def test_waveform_bins(params, bins):
    result = run(params)
    assert result["valid"] is True
    assert (result["interface_bin"], result["volume_bin"], result["bottom_bin"]) == bins


@pytest.mark.parametrize("flags, status", [
    ({"deep_water_leaving": True}, 2),
    ({"deep_water_leaving": 1, "macro_wave_mesh": True}, 2),
    ({"macro_wave_mesh": True, "cox_munk_micro_roughness": True, "mesh_contains_micro_roughness": True}, 3),
])
def test_excluded_surface_models(flags, status):
    result = run({**flags, "air_path_m": 10.0, "water_depth_m": 2.0, "bottom_projected_response": 0.5})
    assert (result["status"], result["valid"]) == (status, False)
    assert result["interface_reflectance"] == result["bottom_echo"] == result["bottom_arrival_time_seconds"] == 0.0
    assert (result["interface_bin"], result["volume_bin"], result["bottom_bin"]) == (-1, -1, -1)


@pytest.mark.parametrize("flags", [{}, {"deep_water_leaving": False}, {"macro_wave_mesh": True},
                                   {"macro_wave_mesh": True, "cox_munk_micro_roughness": True}])
def test_surface_models_that_are_evaluated(flags):
    assert (run(flags)["status"], run(flags)["valid"]) == (0, True)


@pytest.mark.parametrize("params", [
    {"sample_depth_m": 6.0, "water_depth_m": 5.0},
    {"scattering": 0.2, "phase_function_id": -1},
    {"interior_region_id": -1, "exterior_region_id": -1},
    {"interior_region_id": 3, "exterior_region_id": 3},
    {"exterior_region_id": -2},
    {"exterior_refractive_index": 0.0},
    {"interior_refractive_index": math.inf},
    {"absorption": -0.1},
    {"scattering": math.nan},
    {"density_scale": -1.0},
    {"majorant": math.inf},
    {"phase_function_id": -2},
    {"medium_provenance_id": -2},
    {"phase_provenance_id": -2},
    {"group_refractive_index": 0.99},
    {"phase_asymmetry": 1.0},
    {"phase_asymmetry": -1.0},
    {"air_path_m": -1.0},
    {"sample_thickness_m": math.nan},
    {"pulse_energy": -1.0},
    {"receiver_geometric_factor": math.inf},
    {"bottom_projected_response": -0.5},
    {"waveform_minimum_range_m": -1.0},
    {"waveform_range_resolution_m": 0.0},
    {"waveform_num_bins": 0},
    {"incident_cosine_air": math.nan},
    {"absorption": 3e38, "density_scale": 10.0},  # the scaled coefficient overflows
])
def test_invalid_parameters_are_reported_not_raised(params):
    result = run({"air_path_m": 10.0, "water_depth_m": 2.0, "bottom_projected_response": 0.5, **params})
    assert (result["valid"], result["status"]) == (False, 0)
    assert result["interface_reflectance"] == result["interface_transmission_product"] == 0.0
    assert result["interface_arrival_time_seconds"] == result["bottom_arrival_time_seconds"] == 0.0
    assert (result["interface_bin"], result["volume_bin"], result["bottom_bin"]) == (-1, -1, -1)


def test_scattering_selects_a_phase_function_by_default():
    assert run({"scattering": 0.5})["valid"] is True
    assert run({"scattering": 0.5, "phase_function_id": 3})["valid"] is True
    assert run({"scattering": 0.5, "phase_function_id": -1})["valid"] is False


@pytest.mark.parametrize("params, error", [
    ({"absorption": None}, RuntimeError),  # only leaving a key out selects its default
    ({"deep_water_leaving": None}, RuntimeError),
    ({"waveform_num_bins": None}, RuntimeError),
    ({"absorption": "clear"}, RuntimeError),
    ({"waveform_num_bins": 2**40}, RuntimeError),
    ({"waveform_num_bins": 10.5}, RuntimeError),
])
def test_values_that_do_not_convert(params, error):
    with pytest.raises(error, match="Unable to cast"):
        run(params)


def test_argument_must_be_a_dict():
    with pytest.raises(TypeError):
        run([("absorption", 0.1)])
    with pytest.raises(TypeError):
        run(parameters={})
