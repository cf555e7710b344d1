"""
VORN - multi-backend 3D Radiative Transfer Model
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['HAS_EMBREE', 'HAS_OPTIX', 'HAS_VULKAN', 'TURBID_MAX_SAMPLE_BUDGET', 'VulkanContext', 'VulkanSceneManager', 'compile_lidar_survey', 'list_vulkan_devices']
class VulkanContext:
    def __init__(self, device: typing.SupportsInt | typing.SupportsIndex = 0, pipeline_cache_directory: str = '') -> None:
        ...
    def api_version(self) -> int:
        ...
    def device_index(self) -> int:
        ...
    def device_name(self) -> str:
        ...
    def persist_pipeline_cache(self) -> bool:
        ...
    def physical_device_index(self) -> int:
        ...
    def pipeline_cache_location(self) -> str:
        ...
    def pipeline_cache_persistent(self) -> bool:
        ...
    def queue_family_index(self) -> int:
        ...
    def total_vram_mb(self) -> int:
        ...
class VulkanSceneManager:
    def __init__(self, context: VulkanContext, trace_shader: str) -> None:
        ...
    def aabb(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]:
        ...
    def add_instance(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, x: typing.SupportsFloat | typing.SupportsIndex, y: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, scale: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> int:
        ...
    def add_instance_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
        ...
    def add_instances_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, transforms: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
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
    def clear_primitive_sif_spectra(self) -> None:
        ...
    def clear_primitive_temperatures(self) -> None:
        ...
    def conditional_hotspot_transmittance(self, medium_id: typing.SupportsInt | typing.SupportsIndex, optical_depth: typing.SupportsFloat | typing.SupportsIndex, initial_medium_distance: typing.SupportsFloat | typing.SupportsIndex, observation_distance: typing.SupportsFloat | typing.SupportsIndex, source_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], observation_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> float:
        ...
    def geometry_build_revision(self) -> int:
        ...
    def get_instance_primitive_offsets(self) -> list[int]:
        ...
    def get_primitive_areas(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def get_primitive_emissivities(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def get_primitive_mat_ids(self) -> numpy.typing.NDArray[numpy.int32]:
        ...
    def get_primitive_normals(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def get_primitive_temperatures(self) -> numpy.typing.NDArray[numpy.float32]:
        ...
    def has_gpu_meshes(self) -> bool:
        ...
    def has_meshes(self) -> bool:
        ...
    def instance_triangle_counts(self) -> list[int]:
        ...
    def is_built(self) -> bool:
        ...
    def is_populate_primitive_soa(self) -> bool:
        ...
    def material_medium_ids(self) -> list:
        ...
    def max_height(self) -> float:
        ...
    def min_height(self) -> float:
        ...
    def n_primitives(self) -> int:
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
    def run_energy_balance_gpu(self, band_type: typing.SupportsInt | typing.SupportsIndex, n_samples: typing.SupportsInt | typing.SupportsIndex, sun_irradiance: typing.SupportsFloat | typing.SupportsIndex, sky_diffuse_radiance: typing.SupportsFloat | typing.SupportsIndex, sky_lw_radiance: typing.SupportsFloat | typing.SupportsIndex, sun_dir_x: typing.SupportsFloat | typing.SupportsIndex, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex, two_sided: bool, sw_albedos: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ...) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]:
        """
        Irradiance on the faces of every scene primitive in one band.
        
        Each primitive (triangle, in world-primitive order: instances in order, then
        each instance's triangles) sends ``n_samples`` cosine-weighted rays from
        uniform points on each face and sees only the first surface or the sky:
        
        * longwave (``band_type=1``): the sky radiance ``sky_lw_radiance`` or the hit
          surface's emission, emissivity x sigma T^4 / pi, from the scene's primitive
          temperatures (else the material's temperature) and emissivities (else 0.97);
        * shortwave (``band_type=0``): the sky radiance ``sky_diffuse_radiance``, the
          sky and sun a hit surface reflects once as a Lambertian reflector of albedo
          ``sw_albedos[p]``, plus the direct sun ``sun_irradiance * max(n . s, 0)``
          behind a shadow test.
        
        Primitives that bound an optical medium keep 0. The run makes no
        Field-program check; it runs on the calling thread and returns when the
        device has finished.
        
        Parameters
        ----------
        band_type : int
            0 shortwave, 1 longwave.
        n_samples : int
            Rays per face and primitive, at least 1.
        sun_irradiance : float
            Sun irradiance on a plane normal to the beam, W m-2 (shortwave only).
        sky_diffuse_radiance : float
            Isotropic shortwave sky radiance, W m-2 sr-1.
        sky_lw_radiance : float
            Isotropic longwave sky radiance, W m-2 sr-1.
        sun_dir_x, sun_dir_y, sun_dir_z : float
            Direction towards the sun, any non-zero length.
        two_sided : bool
            Also compute the back face (against the winding normal).
        sw_albedos : numpy.ndarray of float32, shape (P,) or (0,)
            Shortwave albedo of each primitive as a reflector; empty: black.
        
        Returns
        -------
        tuple of numpy.ndarray
            ``(top, bottom)``, float32, W m-2: ``top`` has shape (P,); ``bottom`` has
            shape (P,) when ``two_sided`` and (0,) otherwise. P is ``n_primitives()``.
        
        Raises
        ------
        RuntimeError
            The scene is not built.
        ValueError
            ``band_type`` is not 0 or 1, ``n_samples`` is below 1, the sun direction
            is zero, ``sw_albedos`` is neither empty nor one value per primitive, or a
            sun, sky or albedo value is not finite (the message names it).
        """
    def run_energy_balance_multiband_gpu(self, n_bands: typing.SupportsInt | typing.SupportsIndex, n_samples: typing.SupportsInt | typing.SupportsIndex, sun_irradiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sky_diffuse_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sun_dir_x: typing.SupportsFloat | typing.SupportsIndex, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex, two_sided: bool, sw_albedos: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_directional_table: typing.Any = None, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, sw_reflectance: typing.Any = None, sw_back_reflectance: typing.Any = None, sw_transmittance: typing.Any = None) -> dict:
        """
        Absorbed shortwave on the faces of every scene primitive in many bands.
        
        Each primitive sends ``n_samples`` cosine-weighted rays from uniform points on
        each face; every ray is followed backwards through up to ``max_depth``
        scattering surfaces and the periodic cell's walls, gathering the sky on
        escape and the sun single-scattered at every surface it meets. The face
        absorbs (1 - R - T) of what arrives, plus the direct sun behind a shadow test.
        Surfaces take R and T from their Lambertian or diffuse-transmitter closure;
        other materials from the split optics, else from ``sw_albedos`` (R, T = 0).
        Bands run in blocks of 32 per dispatch; the scene's compiler Field-program
        requirements are checked first (their quantity 6 asks for the absorption
        partition). Scenes with optical media are refused.
        
        Parameters
        ----------
        n_bands : int
            Number of bands B, at least 1.
        n_samples : int
            Rays per face and primitive, at least 1.
        sun_irradiance : numpy.ndarray of float32, shape (B,)
            Sun irradiance on a plane normal to the beam per band, W m-2 (nm-1).
        sky_diffuse_radiance : numpy.ndarray of float32, shape (B,)
            Isotropic sky radiance per band, W m-2 sr-1 (nm-1); replaced by the
            directional table where one is given.
        sun_dir_x, sun_dir_y, sun_dir_z : float
            Direction towards the sun, any non-zero length.
        two_sided : bool
            Also compute the back faces.
        sw_albedos : numpy.ndarray of float32, shape (B * P,) or (0,)
            Band-major reflectance of each primitive on both faces, without split optics.
        sky_directional_table : array_like of float32, shape (B, 16, 32), optional
            Sky radiance per band in 16 zenith rows (0 to 90 degrees in steps of 6) of
            32 azimuth columns (steps of 11.25 degrees from -y towards +x).
        max_depth : int
            Scattering surfaces per path, at least 1.
        sw_reflectance, sw_back_reflectance, sw_transmittance : array_like of float32, shape (B * P,), optional
            Split optics of every primitive, band-major; all three or none.
        
        Returns
        -------
        dict
            ``"payload"``: a tuple of ten arrays (P = ``n_primitives()``), W m-2
            (nm-1): 0 top (B, P); 1 bottom (B, P), (0, 0) unless ``two_sided``;
            2 direct top (B, P), the unshadowed beam the face absorbs; 3 direct bottom
            (B, P) or (0, 0); 4 sunlit fraction (P,), dimensionless; 5 to 8 the same
            four weighted by the absorption partition, (0, 0) outside partition mode
            (the bottom ones also unless ``two_sided``); 9 ``partition_flags`` (P,)
            uint8, 1 where the primitive's material has an absorption partition.
            ``"_execution"``: the execution record.
        
        Raises
        ------
        RuntimeError
            The Field-program requirements are missing or not covered, the scene is
            not built or has optical media, or ``sky_directional_table`` has another
            shape.
        ValueError
            A count is below 1, the sun or sky arrays do not hold B values, the
            albedos or split optics have another length, the sun direction is zero,
            a primitive has an RPV or water surface, or an input value is not finite
            (the message names it).
        """
    def run_microwave_wavefront(self, active_mode: bool, max_depth: typing.SupportsInt | typing.SupportsIndex, air_temperature: typing.SupportsFloat | typing.SupportsIndex, atmosphere_tau: typing.SupportsFloat | typing.SupportsIndex, soil_count: typing.SupportsInt | typing.SupportsIndex, vegetation_count: typing.SupportsInt | typing.SupportsIndex, trunk_count: typing.SupportsInt | typing.SupportsIndex, response_table_size: typing.SupportsInt | typing.SupportsIndex, origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], material_map: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], passive_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], smooth_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], vegetation_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_response_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_dihedral_scattering: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], dihedral_ground_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], lut_info: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32], mueller_lut: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosine_cdf: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], azimuth_cdf: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Trace a batch of microwave rays through the built scene: the monostatic
        backscatter of the first surface (active mode) or the brightness
        temperatures seen along each ray (passive mode), from response tables the
        caller fills with the module's soil and trunk models.
        
        Every ray is traced as a closest-hit ray query on the device; the tables are
        read on the host at the |cosine| between the ray and the surface's shading
        normal. A table of R entries per medium samples the cosines r / (R - 1),
        r = 0 .. R - 1, and is interpolated linearly between them: fill it with
        _evaluate_microwave_soil / _evaluate_microwave_trunk at
        numpy.linspace(0, 1, R). material_map sends scene material m to a
        microwave medium: -1 none, 0 .. S - 1 soil s, S .. S + V - 1 vegetation,
        S + V .. S + V + T - 1 trunk.
        
        The four values per ray:
        - active_mode True: [sigma_HH, sigma_HV, sigma_VH, sigma_VV], the linear
          backscatter coefficients of the first surface when it is soil
          (active_soil_table), else 0 (trunk, unmapped surface, nothing hit).
        - active_mode False: [T_H, T_V, Gamma_H, Gamma_V]: the brightness
          temperatures in kelvin seen along the ray, H and V, and the products of
          the reflectivities the path met (the share with which whatever lies
          beyond its last surface is seen). The path meets up to max_depth
          surfaces: soil and trunk add their emission weighted by the reflectivity
          product so far (passive_soil_table / trunk_response_table columns 0, 1)
          and reflect specularly with their reflectivity (columns 2, 3); a surface
          without a medium emits as a black body at air_temperature and ends the
          path; a ray that leaves the scene sees the cosmic background (2.725 K)
          through an atmosphere of nadir optical depth atmosphere_tau at
          air_temperature, along a slant path 1 / max(|d_z|, 0.01).
        Vegetation surfaces are passed through without interaction (a medium
        step of its own); the vegetation and trunk parameter records, the trunk
        dihedral and dihedral-ground tables, the smooth-soil table and the Mueller
        and CDF tables are checked but not read yet. A ray of zero direction gives
        zeros.
        
        Parameters
        ----------
        active_mode : bool
        max_depth : int
            Surfaces a passive path meets at most (at least 1).
        air_temperature : float
            Kelvin.
        atmosphere_tau : float
            Nadir optical depth of the atmosphere.
        soil_count, vegetation_count, trunk_count : int
            S, V, T (at least 0).
        response_table_size : int
            R, entries per response table (at least 2).
        origins, directions : array_like of float32, shape (N, 4)
            x, y, z (metres; direction need not be unit), w ignored.
        material_map : array_like of int32, one entry per scene material.
        passive_soil_table : float32, 4 S R values, [s, r, (T_H, T_V, Gamma_H, Gamma_V)].
        active_soil_table : float32, 4 S R values, [s, r, (HH, HV, VH, VV)].
        smooth_soil_table : float32, 2 S R values, [s, r, (Gamma_H, Gamma_V)].
        vegetation_parameters : float32, 8 V values.
        trunk_parameters : float32, 8 T values.
        trunk_response_table : float32, 4 T R values, [t, r, (T_H, T_V, Gamma_H, Gamma_V)].
        trunk_dihedral_scattering : float32, 131584 T values.
        dihedral_ground_table : float32, 2 S R values.
        lut_info : uint32, 8 (V + T) words, per medium (vegetation first): offset and
            count in mueller_lut, in cosine_cdf, in azimuth_cdf, then two zeros.
        mueller_lut, cosine_cdf, azimuth_cdf : float32, any length.
        
        Returns
        -------
        numpy.ndarray of float32, shape (N, 4)
            The four values per ray above, in ray order.
        
        Raises
        ------
        ValueError
            origins or directions not (N, 4) with the same N; then (for N > 0)
            invalid dimensions, tables of the wrong length, a scene material the map
            does not cover, map entries outside -1 .. S + V + T - 1, look-up
            entries outside their tables.
        RuntimeError
            The scene is not built.
        """
    def run_turbid_leaf_rrt_gpu(self, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_bands: typing.SupportsInt | typing.SupportsIndex, rays_per_sample: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, sun_irradiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_diffuse_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_directional_table: typing.Any = None, medium_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_back_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_transmittance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., thermal_mode: bool = False, instance_lw_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., instance_emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sun_dir_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> dict:
        """
        Radiation absorbed by leaf samples inside the scene's turbid media.
        
        From every sample, ``rays_per_sample`` cosine-distributed rays go into each
        hemisphere of its leaf and are followed backwards through leaf collisions
        (leaf normals drawn from the medium's leaf angle distribution), mesh surfaces,
        medium boundaries and the periodic cell's walls, for at most ``max_depth``
        events; the sun is gathered at every scattering event behind the media's
        transmittance and the sky on escape. In ``thermal_mode`` leaves and surfaces
        emit instead: leaves the instance's longwave radiance with its emissivity,
        surfaces the scene's primitive temperatures and emissivities. The sample's
        faces absorb 1 - R - T of what arrives (its medium's optics from the tables
        below), plus the direct sun. Every argument, id and range is checked and the
        scene's compiler Field-program requirements are checked against
        turbid_leaf_rrt.spv before any device work.
        
        Parameters
        ----------
        positions : numpy.ndarray of float32, shape (N, 3)
            Sample positions, m (scene units).
        normals : numpy.ndarray of float32, shape (N, 3)
            Upper-face normals of the leaves, any non-zero length.
        medium_ids : numpy.ndarray of int32, shape (N,)
            Optical medium holding each sample, -1 for none.
        instance_ids : numpy.ndarray of int32, shape (N,)
            Scene instance of each sample's medium region (its hull), -1 for none.
        active_medium_offsets : numpy.ndarray of int32, shape (N + 1,)
            Sample s is in the media of entries [off[s], off[s + 1]) of the two
            arrays below; an empty range means its own medium alone. Non-decreasing,
            from 0 up to their length.
        active_medium_ids, active_instance_ids : numpy.ndarray of int32, shape (E,)
            Media and hull instances of those ranges.
        n_bands : int
            Number of bands B, 1 to 128.
        rays_per_sample : int
            Rays per hemisphere, sample and band, at least 1.
        max_depth : int
            Events per reverse walk, at least 1.
        sun_irradiance : numpy.ndarray of float32, shape (B,)
            Sun irradiance on a plane normal to the beam, W m-2 (nm-1).
        sky_diffuse_radiance : numpy.ndarray of float32, shape (B,)
            Isotropic sky radiance, W m-2 sr-1 (nm-1); replaced by the directional
            table where one is given.
        sky_directional_table : array_like of float32, shape (B, 16, 32), optional
            Sky radiance in 16 zenith rows of 32 azimuth columns per band.
        medium_reflectance, medium_back_reflectance, medium_transmittance : numpy.ndarray of float32, shape (M * B,)
            Leaf optics of media 0 .. M - 1, medium-major; media from M on take
            their material's optics.
        thermal_mode : bool
            Trace thermal emission in place of the sun and sky.
        instance_lw_radiance : numpy.ndarray of float32, shape (K,) or (0,)
            Thermal mode: longwave radiance each instance's leaves emit, W m-2 sr-1.
        instance_emissivity : numpy.ndarray of float32, shape (K,) or (0,)
            Thermal mode: leaf emissivity per instance; empty: 0.98.
        sun_dir_x, sun_dir_y, sun_dir_z : float
            Direction towards the sun, any non-zero length.
        
        Returns
        -------
        dict
            ``"payload"``: (top, bottom, direct_top, direct_bottom,
            sunlit_probability). The first four are float32 (B, N), W m-2 (nm-1):
            irradiance absorbed by the upper and lower faces, and the direct sun they
            absorb unattenuated by leaves (0 behind a mesh surface);
            ``sunlit_probability`` is float32 (N,), the sun beam's transmittance to the
            sample (0 behind a mesh surface). ``"_execution"``: the execution record.
        
        Raises
        ------
        RuntimeError
            An array has another shape, ``n_bands`` is below 1, the scene is not
            built, the Field-program requirements are missing or not covered, or a
            walk cannot be traced through the media.
        ValueError
            ``n_bands`` above 128, a count below 1, arrays of other lengths, offsets
            that decrease or leave the active arrays, ids naming no medium or
            instance of the scene, a zero sun direction or normal, or a non-finite
            input (the message names it).
        """
    def sample_combined_free_path(self, active_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], distance_sample: typing.SupportsFloat | typing.SupportsIndex, selection_sample: typing.SupportsFloat | typing.SupportsIndex) -> dict:
        ...
    def sensor_config(self) -> dict:
        ...
    def set_directional_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_emitter(self, type: typing.SupportsInt | typing.SupportsIndex, direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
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
        ...
    def set_instance_turbid_thermal_state(self, temperature_sunlit: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], temperature_shaded: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sunlit_fraction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def set_measurement_plane(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_num_bands(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_optical_turbid_media(self, leaf_area_density: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], leaf_angle_types: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], orientations: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], leaf_characteristic_lengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], material_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> None:
        ...
    def set_populate_primitive_soa(self, arg0: bool) -> None:
        ...
    def set_primitive_emissivities(self, emissivities: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def set_primitive_fluorescence_state_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex, apar: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_apar_bands: typing.SupportsInt | typing.SupportsIndex, absorption_partition: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fluorescence_yield: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], matrix_set_id: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_primitive_sif_spectra(self, spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_primitive_sif_spectra_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_primitive_temperatures(self, temperatures: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def set_repetitive(self, count: typing.SupportsInt | typing.SupportsIndex, scene_x_size: typing.SupportsFloat | typing.SupportsIndex, scene_y_size: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def set_sensor(self, type: typing.SupportsInt | typing.SupportsIndex, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, ortho_w: typing.SupportsFloat | typing.SupportsIndex, ortho_h: typing.SupportsFloat | typing.SupportsIndex, camera_transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fov: typing.SupportsFloat | typing.SupportsIndex = 60.0, projection_type: typing.SupportsInt | typing.SupportsIndex = 0, terrain_following: bool = False) -> None:
        ...
    def set_sif_only_mode(self, enabled: bool) -> None:
        ...
    def set_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def set_thermal_mode(self, enabled: bool, wavelengths: list) -> None:
        ...
    def simulate_backward(self, spp: typing.SupportsInt | typing.SupportsIndex = 16, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, outputs: collections.abc.Iterable = ('radiance',), max_output_order: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> dict:
        ...
    def simulate_brf(self, directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_photons: typing.SupportsInt | typing.SupportsIndex, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, progress: typing.Any = None) -> dict:
        ...
    def simulate_flux(self, nx: typing.SupportsInt | typing.SupportsIndex, ny: typing.SupportsInt | typing.SupportsIndex, num_photons: typing.SupportsInt | typing.SupportsIndex, num_bands: typing.SupportsInt | typing.SupportsIndex, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_bounces: typing.SupportsInt | typing.SupportsIndex = 0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, rr_depth: typing.SupportsInt | typing.SupportsIndex = 5, decompose: bool = False, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1, progress: typing.Any = None) -> dict:
        ...
    def simulate_forward_radiation(self, nx: typing.SupportsInt | typing.SupportsIndex, ny: typing.SupportsInt | typing.SupportsIndex, layer_heights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_photons: typing.SupportsInt | typing.SupportsIndex, num_bands: typing.SupportsInt | typing.SupportsIndex, per_leaf: bool = False, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, rr_depth: typing.SupportsInt | typing.SupportsIndex = 5, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1, decompose: bool = False, progress: typing.Any = None) -> dict:
        ...
    def simulate_four_component(self, num_samples: typing.SupportsInt | typing.SupportsIndex = 64, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1) -> dict:
        """
        Run FourComponentImager sunlit/shaded leaf/soil classification on the Vulkan Ray Query backend (Orthographic sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and 'fractions' float32[height, width, 4].
        """
    def simulate_lidar(self, pulse_origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_times: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], num_pulses: typing.SupportsInt | typing.SupportsIndex, beam_half_angle_rad: typing.SupportsFloat | typing.SupportsIndex = 0.0005000000237487257, beam_samples_per_dim: typing.SupportsInt | typing.SupportsIndex = 10, pulse_energy: typing.SupportsFloat | typing.SupportsIndex = 1.0, sensor_area: typing.SupportsFloat | typing.SupportsIndex = 0.10000000149011612, range_resolution: typing.SupportsFloat | typing.SupportsIndex = 0.15000000596046448, min_range: typing.SupportsFloat | typing.SupportsIndex = 0.0, max_range: typing.SupportsFloat | typing.SupportsIndex = 100.0, num_wavelengths: typing.SupportsInt | typing.SupportsIndex = 1, pulse_fwhm_ns: typing.SupportsFloat | typing.SupportsIndex = 4.0, peak_threshold: typing.SupportsFloat | typing.SupportsIndex = 9.99999993922529e-09, max_returns_per_pulse: typing.SupportsInt | typing.SupportsIndex = 5, direct_mode: bool = False) -> dict:
        """
        Simulate a time-resolved LiDAR acquisition of the built scene.
        
        Every pulse is traced as a beam of weighted sub-rays (a grid over the beam
        footprint, Gaussian-weighted towards the axis) whose surface echoes follow
        the LiDAR equation E w rho cos(theta) / pi * A / r^2 for a Lambertian
        surface, deposited into range bins per wavelength band, then smoothed with
        the Gaussian receiver response and searched for returns (waveform mode);
        or as its axis alone, giving at most one first-surface return per pulse
        (direct mode). Optical media (leaf layers, fog, water) attenuate and echo
        as in simulate_lidar_cpu, whose numbers these are on the same scene. Scenes
        with textured reflectances are not traced yet and are refused; the scene
        needs one band wavelength (set_thermal_mode) per recorded wavelength.
        
        Parameters
        ----------
        pulse_origins : array_like of float32, shape (num_pulses * 3,)
            Pulse origins x, y, z in metres, flat.
        pulse_directions : array_like of float32, shape (num_pulses * 3,)
            Unit pulse directions, flat.
        pulse_times : array_like of float64, shape (num_pulses,)
            Emission time of each pulse in seconds (finite).
        num_pulses : int
            Number of pulses n (positive).
        beam_half_angle_rad : float, optional
            Beam divergence half angle in radians.
        beam_samples_per_dim : int, optional
            Beam sample grid size (at least 1; 1 traces the axis alone).
        pulse_energy : float, optional
            Emitted energy per pulse (the unit of every returned energy).
        sensor_area : float, optional
            Receiver aperture area in square metres.
        range_resolution : float, optional
            Range bin width in metres (positive).
        min_range, max_range : float, optional
            Range window in metres; bin b covers [min_range + b res,
            min_range + (b + 1) res).
        num_wavelengths : int, optional
            Wavelength bands recorded per bin (the scene's first bands).
        pulse_fwhm_ns : float, optional
            Full width at half maximum of the pulse in nanoseconds (positive).
        peak_threshold : float, optional
            Smallest summed bin energy that counts as a return (waveform mode).
        max_returns_per_pulse : int, optional
            Cap on returns per pulse, nearest first (waveform mode).
        direct_mode : bool, optional
            First-surface point cloud instead of waveforms.
        
        Returns
        -------
        dict
            "waveform": float32 (num_pulses, num_bins, num_wavelengths), received
            energy per bin after the receiver smoothing; zeros in direct mode.
            "points": float32 (num_returns, 8), per return x, y, z (m), intensity
            (energy), return number, number of returns of the pulse, range (m),
            pulse index. "num_bins": int, trunc((max_range - min_range) /
            range_resolution) + 1. "num_returns": int. "_transient_timeline":
            emission and arrival time summary (s). "_execution": execution metadata.
        
        Raises
        ------
        ValueError
            Arrays of the wrong shape or length, num_pulses <= 0, non-finite pulse
            times, num_wavelengths <= 0, a range window that is empty, NaN or holds
            more bins than an int32 counts, range_resolution <= 0,
            beam_samples_per_dim < 1, pulse_fwhm_ns <= 0, fewer scene band
            wavelengths than num_wavelengths, or a scene with textured
            reflectances.
        RuntimeError
            The scene is not built, or its Field program is not covered.
        BackendFeatureUnavailableError
            A medium walk could not go on (more overlapping media than it holds).
        """
    def thermal_mode(self) -> bool:
        ...
    def total_triangles(self) -> int:
        ...
    def trace_closest(self, origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], t_min: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, t_max: typing.SupportsFloat | typing.SupportsIndex = 1.0000000150474662e+30) -> dict:
        ...
    def update_emitter_direction(self, direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def update_instance_transform(self, instance_id: typing.SupportsInt | typing.SupportsIndex, transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def update_spectral_params(self, offset: typing.SupportsInt | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
    def upload_spectral_params(self, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        ...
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
def _debug_homogeneous_water_lidar_vulkan(arg0: VulkanContext, arg1: str, arg2: dict) -> dict:
    """
    Evaluate the homogeneous water-column LiDAR check on the device.
    
    Positional arguments: the VulkanContext that runs it, the path of the
    SPIR-V file with the entry point "homogeneousWaterLidar" (water_lidar.spv
    beside the module's other shaders), and the parameter dict that
    _debug_homogeneous_water_lidar_embree takes, with the same keys and defaults.
    Returns the same dict as the CPU check: the interface reflectance and
    transmission product, the volume backscatter and bottom echo (pulse energy
    units), the three arrival times (s), status, valid and the three waveform
    bins (-1 outside the waveform), then the execution metadata.
    
    Raises RuntimeError when the file is missing or not SPIR-V, or a Vulkan
    step fails; nothing of the pipeline survives the call.
    """
def _evaluate_microwave_soil(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_soil_reflectivity(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], allow_hallikainen: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_trunk(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _evaluate_microwave_trunk_ground(frequency: typing.SupportsFloat | typing.SupportsIndex, soil_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_trunk: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_ground: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ground_normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _integrate_srf(values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], simulation_wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], band_srf_wavelengths: collections.abc.Sequence, band_srf_responses: collections.abc.Sequence) -> numpy.typing.NDArray[numpy.float32]:
    ...
def _irradiance_receiver_contract() -> int:
    ...
def _medium_region_stack_transitions(crossings: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]]) -> list[tuple[int, int, int, float]]:
    ...
def _test_passive_source_contract_vulkan(scene: typing.Any, mode: typing.SupportsInt | typing.SupportsIndex, reflected: typing.SupportsFloat | typing.SupportsIndex, emitted: typing.SupportsFloat | typing.SupportsIndex, sif: typing.SupportsFloat | typing.SupportsIndex) -> dict:
    ...
def _test_turbid_domain_id_exhaustion() -> dict:
    ...
def compile_lidar_survey(arg0: dict) -> dict:
    ...
def list_vulkan_devices() -> list:
    ...
HAS_EMBREE: bool = False
HAS_OPTIX: bool = False
HAS_VULKAN: bool = True
TURBID_MAX_SAMPLE_BUDGET: int = 4194303
__version__: str = '3.0.7'
