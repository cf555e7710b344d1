"""
VORN - multi-backend 3D Radiative Transfer Model
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['HAS_EMBREE', 'HAS_OPTIX', 'HAS_VULKAN', 'OptiXContext', 'SceneManager', 'Simulator', 'TURBID_MAX_SAMPLE_BUDGET', 'compile_lidar_survey']
class OptiXContext:
    def __init__(self, device_id: typing.SupportsInt | typing.SupportsIndex = 0, cache_location: str = '') -> None:
        ...
    def cache_database_sizes(self) -> tuple[int, int]:
        ...
    def cache_enabled(self) -> bool:
        ...
    def cache_location(self) -> str:
        ...
    def device_name(self) -> str:
        ...
    def free_vram_mb(self) -> int:
        ...
    def total_vram_mb(self) -> int:
        ...
class SceneManager:
    def __init__(self, arg0: OptiXContext) -> None:
        ...
    def _debug_trace_closest(self, origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], t_min: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, t_max: typing.SupportsFloat | typing.SupportsIndex = 1.0000000150474662e+30) -> dict:
        ...
    def aabb(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]:
        ...
    def add_instance(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, x: typing.SupportsFloat | typing.SupportsIndex = 0.0, y: typing.SupportsFloat | typing.SupportsIndex = 0.0, z: typing.SupportsFloat | typing.SupportsIndex = 0.0, scale: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> int:
        ...
    def add_instance_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, xform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
        ...
    def add_instances_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, xforms: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
        ...
    def add_material(self, type: typing.SupportsInt | typing.SupportsIndex, offset: typing.SupportsInt | typing.SupportsIndex, scalar_params: list = [], energy_policy: typing.SupportsInt | typing.SupportsIndex = 0, surface_id: str = '') -> int:
        ...
    def add_mesh(self, vertices: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], material_id: typing.SupportsInt | typing.SupportsIndex = 0, texcoords: typing.Any = None) -> int:
        ...
    def add_rgb_texture2d(self, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], decode_srgb: bool, model_scale: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], model_data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], mapping: typing.SupportsInt | typing.SupportsIndex, filter: typing.SupportsInt | typing.SupportsIndex, wrap: typing.SupportsInt | typing.SupportsIndex, outside_spectral_value: typing.SupportsFloat | typing.SupportsIndex, world_to_texel: typing.Any = None, mip_level_count: typing.SupportsInt | typing.SupportsIndex = 1, validity: typing.Any = None) -> int:
        ...
    def add_texture2d(self, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, channels: typing.SupportsInt | typing.SupportsIndex, values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], mapping: typing.SupportsInt | typing.SupportsIndex, filter: typing.SupportsInt | typing.SupportsIndex, wrap: typing.SupportsInt | typing.SupportsIndex, outside_spectral_value: typing.SupportsFloat | typing.SupportsIndex, world_to_texel: typing.Any = None, mip_level_count: typing.SupportsInt | typing.SupportsIndex = 1, validity: typing.Any = None) -> int:
        ...
    def band_wavelengths(self) -> typing.Any:
        ...
    def bind_material_texture(self, material_id: typing.SupportsInt | typing.SupportsIndex, quantity: typing.SupportsInt | typing.SupportsIndex, resource_id: typing.SupportsInt | typing.SupportsIndex, fallback_kind: typing.SupportsInt | typing.SupportsIndex = 0, fallback_value: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def build(self) -> None:
        ...
    def build_reuse_gas(self) -> None:
        ...
    def build_reuse_geometry(self) -> None:
        ...
    def clear_for_reuse(self) -> None:
        ...
    def clear_instance_sif_source_fields(self) -> None:
        ...
    def clear_instance_sif_spectra(self) -> None:
        ...
    def clear_instance_turbid_thermal_state(self) -> None:
        ...
    def clear_primitive_emissivities(self) -> None:
        """
        Clear the per-primitive emissivity override.
        """
    def clear_primitive_sif_spectra(self) -> None:
        """
        Clear the per-primitive SIF emission spectra.
        """
    def clear_primitive_temperatures(self) -> None:
        """
        Clear the per-primitive temperature override (kernel reverts to mat.params[2..4]).
        """
    def conditional_hotspot_transmittance(self, medium_id: typing.SupportsInt | typing.SupportsIndex, optical_depth: typing.SupportsFloat | typing.SupportsIndex, initial_medium_distance: typing.SupportsFloat | typing.SupportsIndex, observation_distance: typing.SupportsFloat | typing.SupportsIndex, source_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], observation_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> float:
        ...
    def geometry_build_revision(self) -> int:
        ...
    def get_instance_primitive_offsets(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Return the primitive prefix sum for each backend instance.
        """
    def get_primitive_areas(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Return per-primitive areas (m²) as a numpy array.
        """
    def get_primitive_emissivities(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def get_primitive_mat_ids(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh metadata).
        """
    def get_primitive_normals(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Return world-space per-primitive unit normals.
        """
    def get_primitive_temperatures(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Return host-side per-primitive temperatures (mostly for testing).
        """
    def has_gpu_meshes(self) -> bool:
        ...
    def has_meshes(self) -> bool:
        ...
    def instance_triangle_counts(self) -> list[int]:
        ...
    def is_built(self) -> bool:
        ...
    def is_populate_primitive_soa(self) -> bool:
        """
        Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly enabled or implied by thermal/SIF mode).
        """
    def material_medium_ids(self) -> list:
        ...
    def max_height(self) -> float:
        ...
    def min_height(self) -> float:
        ...
    def n_primitives(self) -> int:
        """
        Total triangle count across all instances (after build).
        """
    def num_emitters(self) -> int:
        ...
    def num_instances(self) -> int:
        ...
    def num_optical_turbid_media(self) -> int:
        ...
    def optical_turbid_medium(self, medium_id: typing.SupportsInt | typing.SupportsIndex) -> dict:
        ...
    def primitive_geometry(self) -> dict:
        ...
    def refit_ias(self) -> None:
        ...
    def refit_instances(self) -> None:
        ...
    def repetitive_config(self) -> tuple[int, float, float]:
        ...
    def sample_combined_free_path(self, active_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], distance_sample: typing.SupportsFloat | typing.SupportsIndex, selection_sample: typing.SupportsFloat | typing.SupportsIndex) -> dict:
        ...
    def sensor_config(self) -> dict:
        ...
    def set_directional_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_emitter(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], arg2: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_field_program_requirements(self, workflow: str, profile: str, value_types: typing.SupportsInt | typing.SupportsIndex, representations: typing.SupportsInt | typing.SupportsIndex, mappings: typing.SupportsInt | typing.SupportsIndex, filters: typing.SupportsInt | typing.SupportsIndex, wraps: typing.SupportsInt | typing.SupportsIndex, quantities: typing.SupportsInt | typing.SupportsIndex, models: typing.SupportsInt | typing.SupportsIndex, domains: typing.SupportsInt | typing.SupportsIndex, requires_footprint: bool, semantic_version: typing.SupportsInt | typing.SupportsIndex, identity_sha256: str) -> None:
        ...
    def set_homogeneous_medium(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, arg2: typing.SupportsFloat | typing.SupportsIndex, arg3: typing.SupportsFloat | typing.SupportsIndex, arg4: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_hw_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex, sun_x: typing.SupportsFloat | typing.SupportsIndex, sun_y: typing.SupportsFloat | typing.SupportsIndex, sun_z: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_instance_sif_source_fields(self, spatial_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], orientation_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], joint_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], direct_joint_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], bounds_min: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], bounds_max: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], grid_dims: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex, spatial_cell_stride: typing.SupportsInt | typing.SupportsIndex, orientation_theta_bins: typing.SupportsInt | typing.SupportsIndex, orientation_phi_bins: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_instance_sif_spectra(self, spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances].
        """
    def set_instance_turbid_thermal_state(self, temperature_sunlit: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], temperature_shaded: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sunlit_fraction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Upload conditional TurbidBoundary thermal state by instance.
        """
    def set_measurement_plane(self, height: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_num_bands(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_optical_turbid_media(self, leaf_area_density: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], leaf_angle_types: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], orientations: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], leaf_characteristic_lengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], material_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> None:
        ...
    def set_populate_primitive_soa(self, enabled: bool) -> None:
        """
        Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / RRT-based paths.
        """
    def set_primitive_emissivities(self, emissivities: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT kernel for ε in the Lambertian emission term ε σ T⁴ / π.
        """
    def set_primitive_fluorescence_state_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex, apar: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_apar_bands: typing.SupportsInt | typing.SupportsIndex, absorption_partition: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fluorescence_yield: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], matrix_set_id: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Publish APAR, absorption, yield, EEM identity and face-resolved SIF sources as one primitive StateField assembly.
        """
    def set_primitive_sif_spectra(self, spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA (band-major). After upload, the backward kernel emits SIF from each hit primitive.
        """
    def set_primitive_sif_spectra_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Upload face-resolved per-primitive SIF radiance in band-major layout.
        """
    def set_primitive_temperatures(self, temperatures: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads these in preference to mat.params[2..4] when set.
        """
    def set_repetitive(self, num_repetitions: typing.SupportsInt | typing.SupportsIndex, scene_x_size: typing.SupportsFloat | typing.SupportsIndex, scene_y_size: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_sensor(self, type: typing.SupportsInt | typing.SupportsIndex, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, ortho_w: typing.SupportsFloat | typing.SupportsIndex, ortho_h: typing.SupportsFloat | typing.SupportsIndex, cam_xform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fov: typing.SupportsFloat | typing.SupportsIndex = 60.0, projection_type: typing.SupportsInt | typing.SupportsIndex = 0, terrain_following: bool = False) -> None:
        ...
    def set_sif_only_mode(self, enabled: bool) -> None:
        """
        Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses optical reflectance (BSDF/NEE/sky).
        """
    def set_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_thermal_mode(self, enabled: bool, wavelengths: list) -> None:
        ...
    def thermal_mode(self) -> bool:
        ...
    def total_triangles(self) -> int:
        ...
    def update_emitter_direction(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def update_instance_transform(self, id: typing.SupportsInt | typing.SupportsIndex, xform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def update_spectral_params(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def upload_spectral_params(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
class Simulator:
    def __init__(self, arg0: OptiXContext, arg1: str) -> None:
        ...
    def init(self) -> None:
        ...
    def run_energy_balance(self, scene: SceneManager, band_type: typing.SupportsInt | typing.SupportsIndex = 0, n_samples: typing.SupportsInt | typing.SupportsIndex = 64, sun_irradiance: typing.SupportsFloat | typing.SupportsIndex = 0.0, sky_diffuse_radiance: typing.SupportsFloat | typing.SupportsIndex = 0.0, sky_lw_radiance: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex = 1.0, two_sided: bool = True, sw_albedos: typing.Any = None) -> tuple:
        """
        Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.
        """
    def run_energy_balance_multiband(self, scene: SceneManager, n_bands: typing.SupportsInt | typing.SupportsIndex, n_samples: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, sun_irradiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_diffuse_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_directional_table: typing.Any = None, sun_dir_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex = 1.0, two_sided: bool = True, sw_albedos: typing.Any = None, sw_reflectance: typing.Any = None, sw_back_reflectance: typing.Any = None, sw_transmittance: typing.Any = None) -> dict:
        """
        Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). Spectral arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty when two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is retained for legacy callers.
        """
    def run_turbid_leaf_rrt(self, scene: SceneManager, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_bands: typing.SupportsInt | typing.SupportsIndex, rays_per_sample: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, sun_irradiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_diffuse_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_directional_table: typing.Any = None, medium_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_back_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_transmittance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., thermal_mode: bool = False, instance_lw_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., instance_emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sun_dir_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> dict:
        """
        Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.
        """
    def simulate(self, scene: SceneManager, spp: typing.SupportsInt | typing.SupportsIndex = 16, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, progress: typing.Any = None, outputs: typing.Any = ('radiance',), max_output_order: typing.SupportsInt | typing.SupportsIndex = 0) -> dict:
        ...
    def simulate_active_microwave(self, scene: SceneManager, frequency: typing.SupportsFloat | typing.SupportsIndex = 435000000.0, n_channels: typing.SupportsInt | typing.SupportsIndex = 4, spp: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 1, air_temperature: typing.SupportsFloat | typing.SupportsIndex = 293.0, atm_tau: typing.SupportsFloat | typing.SupportsIndex = 0.004999999888241291, mw_soil_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., mw_veg_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., mw_trunk_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., material_map: typing.Annotated[numpy.typing.ArrayLike, numpy.int32] = ..., mw_veg_mueller_luts: list = [], mw_trunk_mueller_luts: list = []) -> dict:
        """
        Run active monostatic-SAR sigma0 simulation.
        
        Returns numpy array of shape [height, width, n_channels].
        n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).
        Output is linear sigma0 (dimensionless backscatter coefficient); convert to dB via 10*log10().
        T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.
        """
    def simulate_flux(self, scene: SceneManager, nx: typing.SupportsInt | typing.SupportsIndex, ny: typing.SupportsInt | typing.SupportsIndex, num_photons: typing.SupportsInt | typing.SupportsIndex, num_bands: typing.SupportsInt | typing.SupportsIndex, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_bounces: typing.SupportsInt | typing.SupportsIndex = 0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, rr_depth: typing.SupportsInt | typing.SupportsIndex = 5, decompose: bool = False, progress: typing.Any = None) -> dict:
        ...
    def simulate_forward(self, scene: SceneManager, nx: typing.SupportsInt | typing.SupportsIndex = 1, ny: typing.SupportsInt | typing.SupportsIndex = 1, layer_heights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., num_photons: typing.SupportsInt | typing.SupportsIndex = 10000000, num_bands: typing.SupportsInt | typing.SupportsIndex = 1, per_leaf: bool = False, brf_directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., num_brf_dirs: typing.SupportsInt | typing.SupportsIndex = 0, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1, track_incident: bool = False, decompose: bool = False, progress: typing.Any = None) -> dict:
        ...
    def simulate_four_component(self, scene: SceneManager, num_samples: typing.SupportsInt | typing.SupportsIndex = 64, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1) -> dict:
        """
        Run FourComponentImager sunlit/shaded leaf/soil classification (Orthographic sensor only).
        
        Returns a dict with 'labels' uint8[height, width] (0-4; 1=sunlit soil, 2=sunlit leaf, 3=shaded soil, 4=shaded leaf) and 'fractions' float32[height, width, 4] per-class sample fractions in that same class order.
        """
    def simulate_lidar(self, scene: SceneManager, pulse_origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_times: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], num_pulses: typing.SupportsInt | typing.SupportsIndex, beam_half_angle_rad: typing.SupportsFloat | typing.SupportsIndex = 0.0005000000237487257, beam_samples_per_dim: typing.SupportsInt | typing.SupportsIndex = 10, pulse_energy: typing.SupportsFloat | typing.SupportsIndex = 1.0, sensor_area: typing.SupportsFloat | typing.SupportsIndex = 0.10000000149011612, range_resolution: typing.SupportsFloat | typing.SupportsIndex = 0.15000000596046448, min_range: typing.SupportsFloat | typing.SupportsIndex = 0.0, max_range: typing.SupportsFloat | typing.SupportsIndex = 100.0, num_wavelengths: typing.SupportsInt | typing.SupportsIndex = 1, pulse_fwhm_ns: typing.SupportsFloat | typing.SupportsIndex = 4.0, peak_threshold: typing.SupportsFloat | typing.SupportsIndex = 9.99999993922529e-09, max_returns_per_pulse: typing.SupportsInt | typing.SupportsIndex = 5, direct_mode: bool = False) -> dict:
        ...
    def simulate_microwave(self, scene: SceneManager, frequency: typing.SupportsFloat | typing.SupportsIndex = 1400000000.0, n_channels: typing.SupportsInt | typing.SupportsIndex = 2, spp: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, air_temperature: typing.SupportsFloat | typing.SupportsIndex = 293.0, include_atmosphere: bool = True, atm_tau: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582, mw_soil_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., mw_veg_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., mw_trunk_params: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., material_map: typing.Annotated[numpy.typing.ArrayLike, numpy.int32] = ..., mw_veg_mueller_luts: list = [], mw_trunk_mueller_luts: list = [], _mw_veg_lut_dims: typing.Any = None) -> dict:
        """
        Run passive microwave simulation.
        
        Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).
        n_channels: 1=total, 2=H+V, 4=full Stokes.
        atm_tau: nadir atmospheric optical depth (0 = no atmosphere).
        mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.
        mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, axis_xyz).
        mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as mw_veg_mueller_luts. None → kernel uses Fresnel fallback.
        material_map: int32[n_optical_mats] mapping optical → MW material index (-1 = none).
        """
def _classify_lidar_surface_event(range_accepted: bool, absolute_incidence_cosine: typing.SupportsFloat | typing.SupportsIndex) -> int:
    ...
def _classify_lidar_trace_event(hit: bool, hit_is_medium_boundary: bool) -> int:
    ...
def _classify_lidar_volume_event(has_active_medium: bool, directional_extinction: typing.SupportsFloat | typing.SupportsIndex, contribution: typing.SupportsFloat | typing.SupportsIndex) -> int:
    ...
def _compile_homogeneous_spectrum(arg0: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg1: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg2: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg3: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg4: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], arg5: typing.SupportsFloat | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float32], float, float]:
    ...
def _compile_lidar_return_timeline(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_times: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> dict:
    ...
def _debug_homogeneous_water_lidar_optix(arg0: OptiXContext, arg1: str, arg2: dict) -> dict:
    ...
def _evaluate_microwave_soil(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_soil_reflectivity(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], allow_hallikainen: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_trunk(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_trunk_ground(frequency: typing.SupportsFloat | typing.SupportsIndex, soil_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_trunk: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_ground: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ground_normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _fail_next_platform_call_optix(call: str, status: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
    ...
def _integrate_srf(values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], simulation_wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], band_srf_wavelengths: collections.abc.Sequence, band_srf_responses: collections.abc.Sequence) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _irradiance_receiver_contract() -> int:
    ...
def _medium_region_stack_transitions(crossings: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]]) -> list[tuple[int, int, int, float]]:
    ...
def _test_configure_devices_optix(count: typing.SupportsInt | typing.SupportsIndex = 1, name: str = 'VORN emulated CUDA device', memory_bytes: typing.SupportsInt | typing.SupportsIndex = 4294967296, compute_major: typing.SupportsInt | typing.SupportsIndex = 8, compute_minor: typing.SupportsInt | typing.SupportsIndex = 6) -> None:
    ...
def _test_optix_log_optix(level: typing.SupportsInt | typing.SupportsIndex, tag: str, message: str) -> None:
    ...
def _test_passive_source_contract_optix(scene: typing.Any, mode: typing.SupportsInt | typing.SupportsIndex, reflected: typing.SupportsFloat | typing.SupportsIndex, emitted: typing.SupportsFloat | typing.SupportsIndex, sif: typing.SupportsFloat | typing.SupportsIndex) -> dict:
    ...
def _test_platform_state_optix() -> dict:
    ...
def _test_reset_platform_optix() -> None:
    ...
def _test_set_optix_cache_defaults_optix(enabled: bool, location: str = '', low_water_mark: typing.SupportsInt | typing.SupportsIndex = 1073741824, high_water_mark: typing.SupportsInt | typing.SupportsIndex = 2147483648) -> None:
    ...
def _test_set_optix_library_optix(state: str) -> None:
    ...
def _test_turbid_domain_id_exhaustion() -> dict:
    ...
def compile_lidar_survey(arg0: dict) -> dict:
    ...
HAS_EMBREE: bool = False
HAS_OPTIX: bool = True
HAS_VULKAN: bool = False
TURBID_MAX_SAMPLE_BUDGET: int = 4194303
__version__: str = '3.0.7'
