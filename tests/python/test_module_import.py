"""What importing each engine module gives, seen from a fresh interpreter."""
import importlib
import subprocess
import sys
import textwrap

import pytest

MODULES = {
    "_engine_cpu": {"HAS_EMBREE": True, "HAS_OPTIX": False, "HAS_VULKAN": False},
    "_engine_vk": {"HAS_EMBREE": False, "HAS_OPTIX": False, "HAS_VULKAN": True},
    "_engine_cuda": {"HAS_EMBREE": False, "HAS_OPTIX": True, "HAS_VULKAN": False},
}


def run_python(code, cwd, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_all_modules_and_host_package_import_from_any_directory(tmp_path):
    result = run_python("import _engine_cpu, _engine_vk, _engine_cuda, vorn; print('ok')", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_attributes(name):
    module = __import__(name)
    assert module.__doc__ == "VORN - multi-backend 3D Radiative Transfer Model"
    assert module.__version__ == "3.0.7"
    for flag, value in MODULES[name].items():
        assert getattr(module, flag) is value, flag
    assert type(module.TURBID_MAX_SAMPLE_BUDGET) is int
    assert module.TURBID_MAX_SAMPLE_BUDGET == 4194303


@pytest.mark.parametrize("kind, message, cause", [
    ("native", "module body failed on purpose", None),
    ("python", "initialization failed", KeyError),
])
def test_failing_module_body_becomes_import_error(build_dir, kind, message, cause):
    sys.path.insert(0, str(build_dir / "test_modules"))
    try:
        with pytest.raises(ImportError) as info:
            __import__(f"_vorn_failing_{kind}")
    finally:
        sys.path.pop(0)
    assert str(info.value) == message
    if cause is not None:
        assert isinstance(info.value.__cause__, cause)


def test_backend_feature_unavailable_error_carries_its_arguments():
    from vorn._runtime.backends.interfaces import BackendFeatureUnavailableError
    err = BackendFeatureUnavailableError("vulkan", "homogeneous_medium", "native transport aborted")
    assert isinstance(err, RuntimeError)
    assert (err.backend, err.feature, str(err)) == ("vulkan", "homogeneous_medium", "native transport aborted")
    assert err.execution is None and err.native_error_flags == 0


# The CUDA module's functions of each capability, capabilities in byte-wise
# name order, each row's functions in the order its install function adds them.
CUDA_CAPABILITIES = [
    ("integrator.homogeneous_water_lidar", ["_debug_homogeneous_water_lidar_optix"]),
    ("integrator.time_resolved_active", ["_classify_lidar_trace_event", "_classify_lidar_surface_event",
                                         "_classify_lidar_volume_event", "_compile_lidar_return_timeline"]),
    ("medium.continuous_participating", ["_compile_homogeneous_spectrum"]),
    ("medium.region_stack", ["_medium_region_stack_transitions"]),
    ("process.plant", ["solve_physiology_optix", "execute_photosynthesis_process_static_optix",
                       "extract_absorbed_par_optix", "execute_photosynthesis_process_dynamic_optix",
                       "execute_energy_balance_process_optix"]),
    ("process.radiative_coupling", ["_fail_next_joint_generation_optix", "_fail_next_joint_result_validation_optix",
                                    "_fail_next_joint_thermal_stage_allocation_optix",
                                    "_debug_joint_thermo_physiology_optix", "_debug_joint_thermal_publication_optix",
                                    "_debug_joint_thermal_host_publication_optix",
                                    "_debug_joint_thermal_allocation_identity_optix",
                                    "_execute_joint_thermo_physiology_optix"]),
    ("process.sif", ["finalize_sif_process_optix", "assemble_sif_source_optix", "assemble_mesh_sif_source_optix"]),
    ("process.turbid_energy_balance", ["_execute_turbid_energy_balance_optix"]),
    ("process.turbid_radiation", ["_execute_turbid_radiation_field_optix"]),
    ("process.turbid_static_physiology", ["_execute_turbid_static_physiology_optix"]),
    ("sensor.lidar_survey", ["compile_lidar_survey"]),
    ("sensor.radiometer", ["_irradiance_receiver_contract"]),
    ("sensor.spectral_bands", ["_integrate_srf"]),
    ("surface.microwave", ["_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity",
                           "_evaluate_microwave_trunk_ground", "_evaluate_microwave_trunk"]),
    ("transport.source_composition", ["_test_passive_source_contract_optix"]),
    ("transport.turbid_domain", ["TURBID_MAX_SAMPLE_BUDGET", "_test_turbid_domain_id_exhaustion",
                                 "_preflight_turbid_sampling_optix", "_set_turbid_commit_failure_optix",
                                 "_debug_turbid_residency_optix", "_build_turbid_domains_optix",
                                 "_build_turbid_domain_optix", "_extend_turbid_samples_optix",
                                 "_turbid_domain_revisions_optix", "_debug_turbid_domain_samples_optix",
                                 "_debug_turbid_scene_relations_optix"]),
    ("transport.turbid_field", ["_build_turbid_field_optix", "_lookup_turbid_field_optix", "_debug_turbid_field_optix",
                                "_debug_turbid_field_residency_optix", "_build_turbid_thermal_source_optix",
                                "_build_turbid_sif_source_optix"]),
    ("transport.turbid_state", ["_build_turbid_state_optix", "_aggregate_turbid_state_optix",
                                "_debug_turbid_state_residency_optix", "_validate_turbid_state_token_optix",
                                "_test_turbid_weighted_reduction_optix"]),
]


def _vulkan_row(name, functions):
    return name, [f.replace("_optix", "_vulkan") for f in functions]


# The Vulkan module's rows are the CUDA module's with the suffix changed,
# except the joint solve's hooks, which differ per module.
VULKAN_CAPABILITIES = [
    _vulkan_row(name, functions) if name != "process.radiative_coupling" else
    (name, ["_fail_next_joint_generation_vulkan", "_fail_next_joint_result_validation_vulkan",
            "_debug_joint_thermo_physiology_vulkan", "_debug_joint_thermal_publication_vulkan",
            "_execute_joint_thermo_physiology_vulkan"])
    for name, functions in CUDA_CAPABILITIES
]


@pytest.mark.parametrize("module_name, table", [("_engine_cuda", CUDA_CAPABILITIES),
                                                ("_engine_vk", VULKAN_CAPABILITIES)])
def test_the_gpu_modules_install_every_capability_first_in_name_order(module_name, table):
    module = importlib.import_module(module_name)

    assert [name for name, _ in table] == sorted(name for name, _ in table)
    expected = [f for _, functions in table for f in functions]
    names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
    # Before anything else the module body adds (flags, classes, hooks).
    assert names[:len(expected)] == expected
    assert module.TURBID_MAX_SAMPLE_BUDGET == 4194303

