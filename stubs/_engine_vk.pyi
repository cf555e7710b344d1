"""
VORN - multi-backend 3D Radiative Transfer Model
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['HAS_EMBREE', 'HAS_OPTIX', 'HAS_VULKAN', 'TURBID_MAX_SAMPLE_BUDGET', 'VulkanContext', 'VulkanSceneManager', 'assemble_mesh_sif_source_vulkan', 'assemble_sif_source_vulkan', 'compile_lidar_survey', 'execute_energy_balance_process_vulkan', 'execute_photosynthesis_process_dynamic_vulkan', 'execute_photosynthesis_process_static_vulkan', 'extract_absorbed_par_vulkan', 'finalize_sif_process_vulkan', 'list_vulkan_devices', 'solve_physiology_vulkan']
class VulkanContext:
    def __init__(self, device: typing.SupportsInt | typing.SupportsIndex = 0, pipeline_cache_directory: str = '') -> None:
        """
        Open a Vulkan device with ray queries for the engine's runs.
        
        Parameters
        ----------
        device : int, default 0
            Index among the usable devices (``device_index`` of
            list_vulkan_devices()).
        pipeline_cache_directory : str, default ""
            Directory where compiled pipelines persist between sessions; empty
            keeps them in memory only.
        
        Raises
        ------
        RuntimeError
            If no usable device has that index or the device cannot be opened.
        """
    def api_version(self) -> int:
        """
        Vulkan API version of the device.
        
        Returns
        -------
        int
            Packed as VK_MAKE_API_VERSION.
        """
    def device_index(self) -> int:
        """
        Index the context was opened with.
        
        Returns
        -------
        int
            Index among usable devices.
        """
    def device_name(self) -> str:
        """
        Name of the device.
        
        Returns
        -------
        str
            The device name.
        """
    def persist_pipeline_cache(self) -> bool:
        """
        Write the pipeline cache to disk now.
        
        Returns
        -------
        bool
            True if it was written.
        """
    def physical_device_index(self) -> int:
        """
        Index of the device among all physical devices.
        
        Returns
        -------
        int
            Physical index.
        """
    def pipeline_cache_location(self) -> str:
        """
        File of the persistent pipeline cache.
        
        Returns
        -------
        str
            Its path, empty if none.
        """
    def pipeline_cache_persistent(self) -> bool:
        """
        Whether compiled pipelines persist on disk.
        
        Returns
        -------
        bool
            True with a pipeline cache directory.
        """
    def queue_family_index(self) -> int:
        """
        Queue family the runs submit to.
        
        Returns
        -------
        int
            Queue family index.
        """
    def total_vram_mb(self) -> int:
        """
        Device-local memory.
        
        Returns
        -------
        int
            Whole MiB (2**20 bytes), truncated.
        """
class VulkanSceneManager:
    def __init__(self, context: VulkanContext, trace_shader: str) -> None:
        """
        Create an empty scene on a Vulkan context.
        
        Parameters
        ----------
        context : VulkanContext
            The device context; the scene keeps it alive.
        trace_shader : str
            Path of the compiled ray-query shader that trace_closest runs.
        """
    def aabb(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]:
        """
        Bounds of the built scene.
        
        Returns
        -------
        tuple of two tuples of float
            ((min x, min y, min z), (max x, max y, max z)), metres.
        """
    def add_instance(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, x: typing.SupportsFloat | typing.SupportsIndex, y: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex, scale: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> int:
        """
        Place a mesh in the world, translated and uniformly scaled.
        
        Parameters
        ----------
        mesh_id : int
            Index returned by ``add_mesh``.
        x, y, z : float
            Translation, metres.
        scale : float, default 1.0
            Uniform scale factor applied before the translation.
        
        Returns
        -------
        int
            Index of the new instance (instance indices count in the order added).
        """
    def add_instance_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
        """
        Place a mesh in the world with an affine transform.
        
        Parameters
        ----------
        mesh_id : int
            Index returned by ``add_mesh``.
        transform : array_like of float32, 12 values
            3 x 4 row-major affine matrix [R | t] from the mesh frame to the world,
            translation t in metres (any shape of 12 values, read row-major).
        
        Returns
        -------
        int
            Index of the new instance.
        
        Raises
        ------
        ValueError
            If the transform does not hold 12 values.
        """
    def add_instances_xform(self, mesh_id: typing.SupportsInt | typing.SupportsIndex, transforms: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> int:
        """
        Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST added instance.
        
        Parameters
        ----------
        mesh_id : int
            Index returned by ``add_mesh``.
        transforms : array_like of float32, shape (N, 12)
            One 3 x 4 row-major affine matrix [R | t] per row, translation in metres.
        
        Returns
        -------
        int
            Index of the first added instance; the others follow consecutively.
        
        Raises
        ------
        ValueError
            If the array is not (N, 12).
        """
    def add_material(self, type: typing.SupportsInt | typing.SupportsIndex, offset: typing.SupportsInt | typing.SupportsIndex, scalar_params: list = [], energy_policy: typing.SupportsInt | typing.SupportsIndex = 0, surface_id: str = '') -> int:
        """
        Add a surface material whose band values are read from the spectral table.
        
        Parameters
        ----------
        type : int
            0 Lambertian reflector (one block: reflectance, both faces), 1 RPV
            (four blocks: rho0, k, theta, rho_c), 13 leaf (three blocks:
            reflectance, back-face reflectance, transmittance), 14 built-in Surface
            named by ``surface_id``. Types 0, 1 and 13 are the Surfaces
            "surface.lambertian", "surface.rpv" and "surface.diffuse_transmitter"
            and image as those.
        offset : int
            Index of the material's first block in the spectral table; block j
            holds bands [offset + j*B, offset + (j+1)*B) for B bands. In thermal
            mode the block at ``offset`` is the emissivity.
        scalar_params : list of float, default []
            Up to eight scalars; [2] temperature (K), [3] and [4] sunlit and shaded
            temperatures (K) used in thermal mode. Without a temperature (0) the
            surface emits only at the temperatures given to its primitives
            (``set_primitive_temperatures``, or an energy balance) and still
            reflects the 1 - emissivity it does not emit.
        energy_policy : int, default 0
            Energy policy code of the surface closure.
        surface_id : str, default ""
            For type 14: "surface.lambertian", "surface.diffuse_transmitter",
            "surface.rpv" or "surface.water"; must be empty for other types.
        
        Returns
        -------
        int
            Index of the new material, the ``material_id`` of ``add_mesh``.
        
        Raises
        ------
        ValueError
            If ``surface_id`` is unknown, or given for a type other than 14.
        """
    def add_mesh(self, vertices: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], material_id: typing.SupportsInt | typing.SupportsIndex = 0, texcoords: typing.Any = None) -> int:
        """
        Add a triangle mesh to the scene's mesh table; instances place it in the world.
        
        Parameters
        ----------
        vertices : array_like of float32, shape (V, 3)
            Vertex positions in the mesh's own frame, metres, one row per vertex.
        normals : array_like of float32, shape (V, 3) or (0, 3)
            Per-vertex normals (may be empty: the geometric normal is used).
        indices : array_like of int32, shape (T, 3)
            Vertex indices of each triangle, one row per triangle.
        material_id : int, default 0
            Index returned by ``add_material``; every triangle of the mesh uses it.
        texcoords : array_like of float32, shape (V, 2), optional
            Texture coordinates (u, v) per vertex, for surface-UV textures.
        
        Returns
        -------
        int
            Index of the new mesh, the ``mesh_id`` of the instance methods.
        
        Raises
        ------
        ValueError
            If vertices, normals or indices are not (N, 3), or texcoords not (V, 2).
        
        Examples
        --------
        >>> mesh = scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]]),
        ...                       np.zeros((0, 3), np.float32), np.int32([[0, 1, 2]]))
        >>> scene.add_instance(mesh)
        """
    def add_rgb_texture2d(self, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], decode_srgb: bool, model_scale: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], model_data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], mapping: typing.SupportsInt | typing.SupportsIndex, filter: typing.SupportsInt | typing.SupportsIndex, wrap: typing.SupportsInt | typing.SupportsIndex, outside_spectral_value: typing.SupportsFloat | typing.SupportsIndex, world_to_texel: typing.Any = None, mip_level_count: typing.SupportsInt | typing.SupportsIndex = 1, validity: typing.Any = None) -> int:
        """
        Add an RGB texture turned into spectra through an RGB-to-spectrum model.
        
        Parameters
        ----------
        width, height : int
            Texture size in texels.
        values : array_like of float32, shape (height*width*3,)
            RGB texels, row-major (row 0 first), channels fastest.
        decode_srgb : bool
            Whether the values are sRGB-encoded and are linearised first.
        model_scale : array_like of float32, flat
            Scale axis of the RGB-to-spectrum coefficient table.
        model_data : array_like of float32, flat
            Coefficient table of the RGB-to-spectrum model.
        mapping : int
            0 surface (u, v) coordinates, 1 world (x, y) through ``world_to_texel``.
        filter : int
            0 nearest, 1 bilinear, 2 trilinear.
        wrap : int
            0 clamp, 1 repeat.
        outside_spectral_value : float
            Value used for a band outside the texture's wavelengths.
        world_to_texel : array_like of float32, shape (6,), optional
            Affine map from world (x, y) in metres to texel (u, v); identity if None.
        mip_level_count : int, default 1
            Number of mip levels in ``values``.
        validity : array_like of uint8, shape (height*width,), optional
            Per-texel flag; 0 marks a texel without a value (the binding's
            fallback is used there).
        
        Returns
        -------
        int
            Index of the texture, the ``resource_id`` of ``bind_material_texture``.
        
        Raises
        ------
        ValueError
            If an array is not flat.
        """
    def add_texture2d(self, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, channels: typing.SupportsInt | typing.SupportsIndex, values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], mapping: typing.SupportsInt | typing.SupportsIndex, filter: typing.SupportsInt | typing.SupportsIndex, wrap: typing.SupportsInt | typing.SupportsIndex, outside_spectral_value: typing.SupportsFloat | typing.SupportsIndex, world_to_texel: typing.Any = None, mip_level_count: typing.SupportsInt | typing.SupportsIndex = 1, validity: typing.Any = None) -> int:
        """
        Add a sampled 2-D texture (scalar or spectral) to the texture table.
        
        Parameters
        ----------
        width, height : int
            Texture size in texels.
        channels : int
            Values per texel: 1 for a scalar texture, else one per wavelength.
        values : array_like of float32, shape (height*width*channels,)
            Texel values, row-major (row 0 first), channels fastest.
        wavelengths : array_like of float32, shape (channels,) or (0,)
            Wavelength of each channel, nm, increasing (at most one for a scalar
            texture).
        mapping : int
            0 surface (u, v) coordinates, 1 world (x, y) through ``world_to_texel``.
        filter : int
            0 nearest, 1 bilinear, 2 trilinear.
        wrap : int
            0 clamp, 1 repeat.
        outside_spectral_value : float
            Value used for a band outside the texture's wavelengths.
        world_to_texel : array_like of float32, shape (6,), optional
            Affine map from world (x, y) in metres to texel (u, v); identity if None.
        mip_level_count : int, default 1
            Number of mip levels in ``values``.
        validity : array_like of uint8, shape (height*width,), optional
            Per-texel flag; 0 marks a texel without a value (the binding's
            fallback is used there).
        
        Returns
        -------
        int
            Index of the texture, the ``resource_id`` of ``bind_material_texture``.
        
        Raises
        ------
        ValueError
            If an array is not flat or the wavelengths are not positive and increasing.
        """
    def band_wavelengths(self) -> typing.Any:
        """
        Band wavelengths given to ``set_thermal_mode``.
        
        Returns
        -------
        list of float
            One wavelength per band, nm.
        """
    def bind_material_texture(self, material_id: typing.SupportsInt | typing.SupportsIndex, quantity: typing.SupportsInt | typing.SupportsIndex, resource_id: typing.SupportsInt | typing.SupportsIndex, fallback_kind: typing.SupportsInt | typing.SupportsIndex = 0, fallback_value: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Make a texture the source of one property of a material.
        
        Parameters
        ----------
        material_id : int
            Index returned by ``add_material``.
        quantity : int
            Property code: 1 reflectance, 2 back-face reflectance, 3 transmittance,
            4 emissivity, 5 temperature, 6 absorption partition, 10-13 RPV
            parameters, 14-18 water parameters.
        resource_id : int
            Index returned by ``add_texture2d`` or ``add_rgb_texture2d``.
        fallback_kind : int, default 0
            Where the texture has no value: 0 none, 1 the material's own value,
            2 ``fallback_value``.
        fallback_value : float, default 0.0
            The constant used with ``fallback_kind`` 2.
        
        Raises
        ------
        ValueError
            If the material, quantity, texture or fallback kind is invalid.
        """
    def build(self) -> None:
        """
        Build the acceleration structures and tables; required before any run or query.
        
        Raises
        ------
        ValueError
            If a medium's orientation contradicts its closed hull, or a mesh's
            material is missing or reads past the spectral table.
        RuntimeError
            If the scene cannot be built.
        
        Notes
        -----
        A refused build keeps what the last successful build made and leaves
        ``is_built`` as it was, but every run of the scene raises RuntimeError naming
        the refusal until a build succeeds.
        """
    def build_reuse_gas(self) -> None:
        """
        Recompile the material tables without rebuilding the geometry (after clear_for_reuse).
        """
    def build_reuse_geometry(self) -> None:
        """
        Same as ``build_reuse_gas``.
        """
    def clear_for_reuse(self) -> None:
        """
        Drop the materials, spectral table, textures, media, sun and skies (band count 0), keeping the geometry, the sensor and per-primitive state, for a new set of materials.
        """
    def clear_instance_sif_source_fields(self) -> None:
        """
        Remove the per-instance SIF source fields.
        """
    def clear_instance_sif_spectra(self) -> None:
        """
        Remove the per-instance SIF spectra.
        """
    def clear_instance_turbid_thermal_state(self) -> None:
        """
        Remove the per-instance turbid thermal state.
        """
    def clear_primitive_sif_spectra(self) -> None:
        """
        Remove the per-primitive SIF spectra.
        """
    def clear_primitive_temperatures(self) -> None:
        """
        Remove the per-primitive temperatures (materials apply again).
        """
    def conditional_hotspot_transmittance(self, medium_id: typing.SupportsInt | typing.SupportsIndex, optical_depth: typing.SupportsFloat | typing.SupportsIndex, initial_medium_distance: typing.SupportsFloat | typing.SupportsIndex, observation_distance: typing.SupportsFloat | typing.SupportsIndex, source_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], observation_direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> float:
        """
        Hot-spot transmittance along an observation path given the source path.
        
        Parameters
        ----------
        medium_id : int
            Medium index.
        optical_depth : float
            Optical depth of the observation path.
        initial_medium_distance : float
            Distance travelled in the medium by the source path, metres.
        observation_distance : float
            Length of the observation path, metres.
        source_direction, observation_direction : array_like of float32, 3 values
            Unit directions of the two paths.
        
        Returns
        -------
        float
            Transmittance in [0, 1].
        
        Raises
        ------
        ValueError
            If a direction does not hold three values.
        IndexError
            If ``medium_id`` is out of range.
        """
    def geometry_build_revision(self) -> int:
        """
        Revision of the traced geometry; every build and refit raises it.
        
        Returns
        -------
        int
            The revision; equal values mean the same traced geometry.
        """
    def get_instance_primitive_offsets(self) -> list[int]:
        """
        First global primitive index of each instance.
        
        Returns
        -------
        list of int or ndarray of int32
            n_instances + 1 entries: 0, then the running sums of the instance
            triangle counts; instance i owns primitives [offsets[i], offsets[i+1]).
        """
    def get_primitive_areas(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        World-space area of every primitive.
        
        Returns
        -------
        ndarray of float32, shape (n_primitives,)
            Areas in m^2, global primitive order.
        """
    def get_primitive_emissivities(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        The per-primitive emissivities set.
        
        Returns
        -------
        ndarray of float32, shape (n_primitives,) or (0,)
            Emissivities, global primitive order.
        """
    def get_primitive_mat_ids(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Material index of every primitive.
        
        Returns
        -------
        ndarray of int32, shape (n_primitives,)
            In global primitive order.
        """
    def get_primitive_normals(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        World-space unit normal of every primitive.
        
        Returns
        -------
        ndarray of float32, shape (n_primitives, 3)
            (B - A) x (C - A), normalised.
        """
    def get_primitive_temperatures(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        The per-primitive temperatures set.
        
        Returns
        -------
        ndarray of float32, shape (n_primitives,) or (0,)
            Temperatures, K.
        """
    def has_gpu_meshes(self) -> bool:
        """
        Same as ``has_meshes``.
        
        Returns
        -------
        bool
            True if a mesh was added.
        """
    def has_meshes(self) -> bool:
        """
        Whether the scene holds any mesh.
        
        Returns
        -------
        bool
            True if a mesh was added.
        """
    def instance_triangle_counts(self) -> list[int]:
        """
        Triangle count of each instance's mesh.
        
        Returns
        -------
        list of int
            One entry per instance, in instance order.
        """
    def is_built(self) -> bool:
        """
        Whether the scene has been built.
        
        Returns
        -------
        bool
            True once ``build`` (or ``build_reuse_gas``) has run; a later refused build leaves it, and runs refuse the scene until a build succeeds.
        """
    def is_populate_primitive_soa(self) -> bool:
        """
        Whether build fills the per-primitive tables.
        
        Returns
        -------
        bool
            True if the per-primitive tables are (or will be) filled.
        """
    def material_medium_ids(self) -> list:
        """
        The material-to-medium map.
        
        Returns
        -------
        list of int
            Per material, its medium index or -1.
        """
    def max_height(self) -> float:
        """
        Top of the scene bounds.
        
        Returns
        -------
        float
            Largest z of the built scene, metres.
        """
    def min_height(self) -> float:
        """
        Bottom of the scene bounds.
        
        Returns
        -------
        float
            Smallest z of the built scene, metres.
        """
    def n_primitives(self) -> int:
        """
        Number of scene primitives: the triangles of every instance.
        
        Returns
        -------
        int
            Sum over instances of their mesh's triangle count.
        """
    def num_instances(self) -> int:
        """
        Number of instances.
        
        Returns
        -------
        int
            Instances added so far.
        """
    def num_optical_turbid_media(self) -> int:
        """
        Number of optical turbid media.
        
        Returns
        -------
        int
            Media set so far.
        """
    def optical_turbid_medium(self, medium_id: typing.SupportsInt | typing.SupportsIndex) -> dict:
        """
        The record of one medium.
        
        Parameters
        ----------
        medium_id : int
            Medium index.
        
        Returns
        -------
        dict
            "leaf_area_density" (m^2 m^-3), "leaf_characteristic_length" (m),
            "leaf_angle_type", "orientation", "material_id" (int), "medium_kind"
            ("homogeneous" or "vegetation"), "homogeneous_spectral_offset" (int),
            "homogeneous_temperature" (K), "extinction_majorant",
            "maximum_scattering" (m^-1), "projection_g" (91 floats: the projection
            function G at zenith 0..90 degrees in 1-degree steps).
        
        Raises
        ------
        IndexError
            If ``medium_id`` is out of range.
        """
    def primitive_geometry(self) -> dict:
        """
        World-space geometry of every primitive.
        
        Returns
        -------
        dict
            "vertices" float32 (n, 3, 3) corners A, B, C in metres; "normals"
            float32 (n, 3) unit normals; "areas" float32 (n,) m^2; "material_ids",
            "instance_ids", "primitive_ids" int32 (n,) (primitive_ids is the
            triangle's index within its mesh).
        """
    def refit_ias(self) -> None:
        """
        Apply changed instance transforms to the built scene and recompute its bounds.
        
        Raises
        ------
        RuntimeError
            If the scene is not built (CPU and CUDA scenes).
        """
    def refit_instances(self) -> None:
        """
        Same as ``refit_ias``.
        
        Raises
        ------
        RuntimeError
            If the scene is not built (CPU and CUDA scenes).
        """
    def repetitive_config(self) -> tuple[int, float, float]:
        """
        The scene's periodic repetition.
        
        Returns
        -------
        tuple of (int, float, float)
            Repetition count, x period (m) and y period (m).
        """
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
        scattering surfaces, the scene's optical media (attenuated by their
        directional extinction, leaf area density times G, or a homogeneous medium's
        majorant) and the periodic cell's walls, gathering the sky on escape and the
        sun single-scattered at every surface it meets, behind the media's
        transmittance. The face absorbs (1 - R - T) of what arrives, plus the direct
        sun through the same media; primitives that bound a medium keep 0.
        Lambertian and diffuse-transmitter surfaces take R and T from their
        closure; RPV and water surfaces reflect by their BRDF (R(w) for light from
        direction w, the directional-hemispherical reflectance, and no T; black where
        a parameter lies outside its range); other materials take them from the
        split optics, else from ``sw_albedos`` (R, T = 0).
        Bands run in blocks of 32 per dispatch; the scene's compiler Field-program
        requirements are checked first (their quantity 6 asks for the absorption
        partition).
        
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
            not built, ``sky_directional_table`` has another shape, or a path cannot
            be traced through the media (too many boundaries on one ray, more than
            eight media around one point).
        ValueError
            A count is below 1, the sun or sky arrays do not hold B values, the
            albedos or split optics have another length, the sun direction is zero,
            or an input value is not finite (the message names it).
        """
    def run_microwave_wavefront(self, active_mode: bool, max_depth: typing.SupportsInt | typing.SupportsIndex, air_temperature: typing.SupportsFloat | typing.SupportsIndex, atmosphere_tau: typing.SupportsFloat | typing.SupportsIndex, soil_count: typing.SupportsInt | typing.SupportsIndex, vegetation_count: typing.SupportsInt | typing.SupportsIndex, trunk_count: typing.SupportsInt | typing.SupportsIndex, response_table_size: typing.SupportsInt | typing.SupportsIndex, origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], material_map: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], passive_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], smooth_soil_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], vegetation_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_response_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_dihedral_scattering: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], dihedral_ground_table: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], lut_info: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32], mueller_lut: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosine_cdf: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], azimuth_cdf: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Trace a batch of microwave rays through the built scene: the monostatic
        backscatter (active mode) or the brightness temperatures (passive mode)
        seen along each ray, from response tables the caller fills with the
        module's soil and trunk models (_evaluate_microwave_soil,
        _evaluate_microwave_soil_reflectivity, _evaluate_microwave_trunk,
        _evaluate_microwave_trunk_ground) and vegetation media the caller describes.
        
        The rays are traced on the device, which reads the tables at the |cosine|
        between the ray and the surface's geometric normal. A table of R entries
        per medium samples the cosines r / (R - 1), r = 0 .. R - 1, and is
        interpolated linearly between them: fill it with the helpers at
        numpy.linspace(0, 1, R). material_map sends scene material m to a microwave
        medium: -1 none, 0 .. S - 1 soil s, S .. S + V - 1 vegetation medium
        (row v - S of vegetation_parameters), S + V .. S + V + T - 1 trunk. A
        vegetation medium is the volume inside the closed hull whose faces carry
        its material, each instance one hull; rays pass through those faces (a
        face lying on another surface, such as a canopy's base on the ground, is
        met as that surface; faces of hulls lying on one another, two hulls
        sharing a face, are crossed from one into the other). Hulls do not nest,
        and rays start outside them. A trunk medium is a surface: the closed mesh
        of the trunk (a cylinder of the row's radius and length about its axis, or
        a box around it), which rays meet and do not enter.
        
        Polarisation: each ray's H axis is horizontal, z x d normalised (x for a
        vertical ray), V = H x d; Stokes vectors are [T_H, T_V, U, V] in that frame,
        turned into each surface's plane of incidence and back.
        
        The four values per ray:
        - active_mode True: [sigma_HH, sigma_HV, sigma_VH, sigma_VV], linear (first
          index received, second sent), first order: the first soil or trunk
          surface's backscatter (soil: active_soil_table at the cosine to the
          surface's normal; trunk: trunk_response_table, filled in active mode with
          _evaluate_microwave_trunk(..., active=True), at the cosine between the ray
          and the trunk's axis, trunk parameters 4 to 6), seen through the
          vegetation on the way both ways, and the first-order backscatter of each
          vegetation medium crossed: over a segment of length s entered with
          one-way transmissivities t, |d_z| kappa_s P_pq t_p t_q (1 - exp(-(kappa_p
          + kappa_q) s)) / (kappa_p + kappa_q), with one scattering coefficient
          kappa_s = albedo (kappa_H + kappa_V) / 2 for both polarisations (the
          result is reciprocal: sigma_HV = sigma_VH for a reciprocal phase matrix),
          P the medium's phase matrix at the backscatter direction. From max_depth
          2 the ground's specular reflection enters too: off a soil (when the run
          has vegetation media) the path goes on along the mirror ray with the
          soil's coherent reflectivity (smooth_soil_table), which adds the
          ground-volume-ground term (the same formula on the mirror ray) and the
          volume-ground and ground-volume terms (P from the segment's direction into
          its mirror image in the vertical, the ground taken as level); and a ray
          meeting a trunk adds the trunk-ground double bounce: the wave the trunk
          sends down its specular cone (the ray's horizontal part turned back) meets
          the ground, and when that is soil s, [HH, VV] += trunk_dihedral_scattering
          at the cosine between the ray and the trunk's axis times
          dihedral_ground_table of s at the cosine it meets the soil. Larger
          max_depth changes nothing more. 0 where nothing responds (an unmapped
          surface, nothing hit).
        - active_mode False: [T_H, T_V, U, V], the modified Stokes vector in kelvin
          seen along the ray (an estimate averaged over the ray's samples when the
          path meets a scattering medium). The path meets up to max_depth vertices
          (surfaces and scattering events): soil and trunk add their emission
          (passive_soil_table / trunk_response_table columns 0, 1) and reflect
          specularly with their reflectivity (columns 2, 3; the coherent U and V
          terms with their geometric mean); a surface without a medium is a black
          body at air_temperature; a ray that leaves the scene sees the cosmic
          background (2.725 K) through an atmosphere of nadir optical depth
          atmosphere_tau at air_temperature, along a slant path
          1 / max(|d_z|, 0.01). Inside a vegetation medium the ray is attenuated
          per component by the extinction, gathers the emission (1 - albedo) kappa_p
          T_veg integrated exactly along each segment, and scatters at a distance
          drawn from the mean H and V extinction into a direction drawn from the
          medium's cosine and azimuth CDFs, weighted by its phase matrix over the
          draw's density (without a table: uniformly, with the identity phase
          matrix); paths that carry little go on by Russian roulette. A trunk whose
          look-up record holds a Mueller table scatters diffusely through it (its
          vertical the surface's normal on the ray's side), emits what it neither
          reflects nor scatters, and the path goes on specularly or diffusely,
          each with probability 1/2. The estimate is unbiased but heavy-tailed: at
          few samples a ray's value may lie above every temperature in the scene;
          each ray's random stream is seeded from its index.
        vegetation_parameters, eight per medium: 0 kappa_H, extinction coefficient
        of H (1/m, at least 0); 1 single-scattering albedo (0 to 1); 2 temperature
        (K); 3, 4, 5 reserved (0); 6 kappa_V (1/m); 7 extinction of the coherent U
        and V terms (1/m, (kappa_H + kappa_V) / 2 for a medium of aligned
        scatterers).
        Mueller table of a vegetation medium (look-up words 0 to 6): n_cti x n_cts
        x n_dphi cells of 16 values (a 4 x 4 phase matrix, row-major, mapping
        [T_H, T_V, U, V] of the incident light to the scattered, each in the
        vertical H/V frame of its direction of propagation); cell (i, j, k) holds
        incident vertical cosines in bin i of n_cti equal bins over [-1, 1],
        scattered cosines in bin j of n_cts equal bins over [-1, 1] and azimuth
        differences (scattered minus incident) in bin k of n_dphi equal bins over
        [0, 2 pi). It is normalised so that (1 / 4 pi) times the integral over the
        sphere of P_HH + P_HV, and of P_VH + P_VV, is 1 (the albedo alone sets the
        scattered share). cosine_cdf holds per incident row the n_cts cumulative
        weights of the scattered-cosine bins, azimuth_cdf per row and cosine bin
        the n_dphi cumulative weights of the azimuth bins (any scale; the last is
        the total): the sampling may follow them loosely, the weights keep the
        estimate unbiased wherever they are positive where the table is.
        A ray whose direction is zero or not finite, or whose origin is not
        finite, gives zeros. In a repetitive scene every ray enters the tile where
        it reaches the canopy and goes on through the tile's walls into the
        neighbouring copies (up to the scene's repetitions), as the CUDA module's
        microwave runs do; a hull as wide as the tile lying on it fills every tile.
        Ctrl-C stops the call between submissions sized to take about a twentieth
        of a second each: at most 16384 rays, and a passive ray's samples over
        several submissions where one ray's are too many (the cut changes no bit).
        
        Parameters
        ----------
        active_mode : bool
        max_depth : int
            Vertices a passive path meets at most (at least 1); active: 1 the first
            surface alone, from 2 the ground's specular reflection as above.
        air_temperature : float
            Kelvin (150 to 400).
        atmosphere_tau : float
            Nadir optical depth of the atmosphere (at least 0).
        soil_count, vegetation_count, trunk_count : int
            S, V, T (at least 0).
        response_table_size : int
            R, entries per response table (at least 2).
        origins, directions : array_like of float32, shape (N, 4)
            x, y, z (metres; direction need not be unit); origins' w is ignored,
            directions' w is the number of samples a passive ray averages (values
            below 2 take one).
        material_map : array_like of int32, one entry per scene material.
        passive_soil_table : float32, 4 S R values, [s, r, (T_H, T_V, Gamma_H, Gamma_V)]:
            _evaluate_microwave_soil(f, soil, grid) per soil.
        active_soil_table : float32, 4 S R values, [s, r, (HH, HV, VH, VV)]:
            _evaluate_microwave_soil(f, soil, grid, active=True) per soil.
        smooth_soil_table : float32, 2 S R values, [s, r, (Gamma_H, Gamma_V)]:
            the soil's coherent reflectivity at the radar's frequency, read by
            active runs from max_depth 2:
            _evaluate_microwave_soil_reflectivity(f, soil, grid) times
            exp(-(2 k0 rms grid)^2), k0 = 2 pi f / 2.998e8 (for a smooth soil the
            first factor alone). Passive runs do not read it.
        vegetation_parameters : float32, 8 V values (above).
        trunk_parameters : float32, 8 T values per trunk: 0 radius (m), 1 length
            (m), 2 gravimetric wood moisture, 3 temperature (K), 4, 5, 6 the axis
            direction, 7 unused (0). Radius and length must be positive.
        trunk_response_table : float32, 4 T R values, [t, r, (T_H, T_V, Gamma_H, Gamma_V)]
            (active mode: [t, r, (HH, HV, VH, VV)]): _evaluate_microwave_trunk(f,
            trunk, grid[, active=True]).
        trunk_dihedral_scattering : float32, 131584 T values, [t, e, (HH, VV)]:
            the trunk's double-bounce term over the ground's coherent reflectivity
            at the cosines e / 65791, e = 0 .. 65791, between the ray and its axis
            (_evaluate_microwave_trunk_ground divided by the soil's coherent
            reflectivity below, at the cosine the wave meets the ground; the guide
            gives the recipe).
        dihedral_ground_table : float32, 2 S R values, [s, r, (Gamma_H, Gamma_V)]:
            the soil's coherent reflectivity
            (_evaluate_microwave_soil_reflectivity(f, soil, grid,
            allow_hallikainen=True) times exp(-(2 k0 rms grid)^2)).
        lut_info : uint32, 8 (V + T) words, per medium (vegetation first): offset and
            count in mueller_lut, in cosine_cdf, in azimuth_cdf, then n_cti (0: no
            table) and 0. With n_cti set, the cosine count is n_cti n_cts, the
            azimuth count n_cti n_cts n_dphi and the Mueller count 16 times that.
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
            entries outside their tables or whose counts do not match n_cti, an
            input outside its physical domain ("microwave input is outside its
            physical domain: vegetation_parameters[2] = 20 (must be in [150, 400]
            K: temperatures are in K, not degrees Celsius)": temperatures, the
            air's optical depth, extinction, albedo, trunk radius and length), a
            vegetation hull a repetitive scene cannot model (one as wide as the
            tile across its walls, one wider than the tile; the message names the
            fix), a ray that starts inside a vegetation hull, a table larger than
            the device's maxStorageBufferRange.
        RuntimeError
            The scene is not built.
        KeyboardInterrupt
            Ctrl-C.
        """
    def run_turbid_leaf_rrt_gpu(self, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], active_instance_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_bands: typing.SupportsInt | typing.SupportsIndex, rays_per_sample: typing.SupportsInt | typing.SupportsIndex = 64, max_depth: typing.SupportsInt | typing.SupportsIndex = 8, sun_irradiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_diffuse_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sky_directional_table: typing.Any = None, medium_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_back_reflectance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., medium_transmittance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., thermal_mode: bool = False, instance_lw_radiance: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., instance_emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = ..., sun_dir_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, sun_dir_z: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> dict:
        """
        Radiation absorbed by leaf samples inside the scene's turbid media.
        
        From every sample, ``rays_per_sample`` cosine-distributed rays go into each
        hemisphere of its leaf and are followed backwards through leaf collisions
        (leaf normals drawn from the medium's leaf angle distribution), mesh surfaces,
        medium boundaries and the periodic cell's walls, for at most ``max_depth``
        events; the sun is gathered at every scattering event behind the media's
        transmittance and the sky on escape. A mesh surface scatters about its
        shading normal, with the optics of the side that normal shows the ray. In
        ``thermal_mode`` leaves and surfaces emit instead: leaves the instance's
        longwave radiance with its emissivity, surfaces their instance's radiance
        where it is positive, else the scene's temperature of their primitive (with
        the primitive's emissivity where the scene gives one). The sample's faces
        absorb 1 - R - T of what arrives (its medium's optics from the tables below,
        capped to R + T <= 1; NaN for a medium past the tables whose material has no
        valid closure), plus the direct sun. The walk is the one of
        ``run_turbid_leaf_rrt_cpu``, which draws the same random numbers. Every argument, id and range is checked and the
        scene's compiler Field-program requirements are checked against
        turbid_leaf_rrt.spv before any device work. The run goes out in submissions
        sized to take about a twentieth of a second each (a sample's rays may span
        several), and Ctrl-C is honoured between submissions.
        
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
        """
        Sample a free path through overlapping turbid media (a test of the sampling).
        
        Parameters
        ----------
        active_medium_ids : array_like of int32, shape (K,), K <= 8
            The overlapping media.
        direction : array_like of float32, 3 values
            Unit travel direction.
        distance_sample, selection_sample : float
            Uniform random numbers in [0, 1).
        
        Returns
        -------
        dict
            "distance" (m), "sigma_total" (combined extinction, m^-1),
            "selected_slot" (index into active_medium_ids), "medium_id".
        
        Raises
        ------
        ValueError
            If the ids are not one-dimensional, more than 8, or invalid, or the
            direction does not hold three values.
        """
    def sensor_config(self) -> dict:
        """
        The current sensor settings.
        
        Returns
        -------
        dict
            "type", "width", "height" (int), "ortho_width", "ortho_height" (m),
            "fov" (radians), "projection_type" (int), "camera_to_world" (16 floats,
            row-major 4 x 4).
        """
    def set_directional_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Use a tabulated directional sky (clears the parametric sky; the plain sky stays).
        
        Parameters
        ----------
        spectral_offset : int
            Offset of the sky table in the spectral table: per band 16 zenith rows
            (0 to 90 degrees in steps of 6) of 32 azimuth columns (steps of 11.25
            degrees, measured from -y towards +x), radiance; 512 values per band,
            band after band.
        """
    def set_emitter(self, type: typing.SupportsInt | typing.SupportsIndex, direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set the scene's sun (the only emitter).
        
        Parameters
        ----------
        type : int
            Emitter type code; it is stored, and every run treats the emitter as
            the sun.
        direction : array_like of float32, 3 values
            Direction from the scene towards the sun (need not be unit length);
            (0, 0, 1) is the sun at the zenith.
        spectral_offset : int
            Offset of the sun's irradiance block (B values, W m^-2 per band) in the
            spectral table.
        
        Raises
        ------
        ValueError
            If ``direction`` holds fewer than three values.
        
        Notes
        -----
        The next run of a CPU or Vulkan scene sees the new sun. A built CUDA scene
        keeps the sun of its last ``build`` on the device: its runs raise
        RuntimeError until ``build`` is called again (``update_emitter_direction``
        moves the sun of a built scene at once).
        """
    def set_field_program_requirements(self, workflow: str, profile: str, value_types: typing.SupportsInt | typing.SupportsIndex, representations: typing.SupportsInt | typing.SupportsIndex, mappings: typing.SupportsInt | typing.SupportsIndex, filters: typing.SupportsInt | typing.SupportsIndex, wraps: typing.SupportsInt | typing.SupportsIndex, quantities: typing.SupportsInt | typing.SupportsIndex, models: typing.SupportsInt | typing.SupportsIndex, domains: typing.SupportsInt | typing.SupportsIndex, requires_footprint: bool, semantic_version: typing.SupportsInt | typing.SupportsIndex, identity_sha256: str) -> None:
        """
        Declare what the scene's compiled field program requires.
        
        Parameters
        ----------
        workflow : str
            Workflow the program was compiled for.
        profile : str
            Field-program profile name.
        value_types, representations, mappings, filters, wraps, quantities, models, domains : int
            Bit sets of what the program supports.
        requires_footprint : bool
            Whether the program needs a ray footprint.
        semantic_version : int
            Version of the program's semantics.
        identity_sha256 : str
            SHA-256 of the program's identity.
        """
    def set_homogeneous_medium(self, medium_id: typing.SupportsInt | typing.SupportsIndex, homogeneous_spectral_offset: typing.SupportsInt | typing.SupportsIndex, homogeneous_temperature: typing.SupportsFloat | typing.SupportsIndex, extinction_majorant: typing.SupportsFloat | typing.SupportsIndex, maximum_scattering: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Turn an existing medium into a homogeneous (non-vegetation) medium.
        
        Parameters
        ----------
        medium_id : int
            Index of a medium set by ``set_optical_turbid_media``.
        homogeneous_spectral_offset : int
            Offset of the medium's band blocks in the spectral table.
        homogeneous_temperature : float
            Temperature of the medium, K.
        extinction_majorant : float
            Upper bound of the extinction coefficient, m^-1.
        maximum_scattering : float
            Upper bound of the scattering coefficient, m^-1 (at most the majorant).
        
        Raises
        ------
        IndexError
            If ``medium_id`` is out of range.
        ValueError
            "Invalid homogeneous medium descriptor" for a negative offset, a
            negative or non-finite value, or scattering above the majorant.
        
        Notes
        -----
        As for ``set_optical_turbid_media``: a built CUDA scene's runs raise
        RuntimeError until ``build`` is called again.
        """
    def set_hw_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex, sun_x: typing.SupportsFloat | typing.SupportsIndex, sun_y: typing.SupportsFloat | typing.SupportsIndex, sun_z: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Use a parametric sky, normalised to its zenith radiance (clears the other skies).
        
        Parameters
        ----------
        spectral_offset : int
            Offset of the sky model's parameters in the spectral table: 10 values
            per band, band after band.
        sun_x, sun_y, sun_z : float
            Direction towards the sun.
        """
    def set_instance_sif_source_fields(self, spatial_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], orientation_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], joint_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], direct_joint_spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], bounds_min: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], bounds_max: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], grid_dims: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex, spatial_cell_stride: typing.SupportsInt | typing.SupportsIndex, orientation_theta_bins: typing.SupportsInt | typing.SupportsIndex, orientation_phi_bins: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set spatially and directionally resolved SIF sources of turbid instances.
        
        A leaf at a collision in a leaf region instance emits the joint field's
        value of its cell and orientation bin (plus the direct part scaled by the
        extra sun the hotspot gives it), else the spatial and orientation values
        around the instance's spectrum. The fields are read only for instances
        that set_instance_sif_spectra has given a spectrum. With I = num_instances,
        C = spatial_cell_stride, O = orientation_theta_bins x orientation_phi_bins
        (bin = azimuth + phi_bins x zenith) and B = n_sif_bands, every field is
        band-major: assemble_sif_source returns them with the band fastest, so move
        its band axis first (``field.reshape(I, C, B).transpose(2, 0, 1)``).
        
        Parameters
        ----------
        spatial_spectra : array_like of float32, shape (B * I * C,)
            SIF source per band, instance and grid cell, [B, I, C], W m^-2 sr^-1.
        orientation_spectra : array_like of float32, shape (B * I * O,)
            SIF source per band, instance and orientation bin, [B, I, O].
        joint_spectra, direct_joint_spectra : array_like of float32, shape (B * I * C * O,)
            Joint cell-and-orientation sources, total and direct-sun part,
            [B, I, C, O].
        bounds_min, bounds_max : array_like of float32, shape (I * 3,)
            Corners of each instance's source grid, metres.
        grid_dims : array_like of int32, shape (I * 3,)
            Cells of each instance's grid along x, y, z (cell ix + nx (iy + ny iz),
            at most C of them).
        n_sif_bands : int
            Number of SIF bands.
        spatial_cell_stride : int
            Cells C reserved per instance (at least nx ny nz of every instance).
        orientation_theta_bins, orientation_phi_bins : int
            Orientation bins in zenith (0 to 90 degrees, the leaf normal taken
            upwards) and azimuth.
        
        Raises
        ------
        ValueError
            If the arrays do not match the stated sizes.
        """
    def set_instance_sif_spectra(self, spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set a SIF emission spectrum per turbid-medium instance.
        
        Every leaf of a leaf region instance emits its instance's spectrum,
        unless set_instance_sif_source_fields resolves it by cell and leaf
        orientation; an instance without a spectrum here emits nothing, fields or
        not.
        
        Parameters
        ----------
        spectra : array_like of float32, shape (n_sif_bands * num_instances,)
            Emitted SIF per band, band-major (all instances of band 0 first),
            W m^-2 sr^-1 per band.
        n_sif_bands : int
            Number of SIF bands.
        
        Raises
        ------
        ValueError
            If the length is not n_sif_bands * num_instances.
        """
    def set_instance_turbid_thermal_state(self, temperature_sunlit: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], temperature_shaded: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], sunlit_fraction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Set the thermal state of turbid-medium instances.
        
        Parameters
        ----------
        temperature_sunlit, temperature_shaded : array_like of float32, shape (num_instances,)
            Sunlit and shaded leaf temperature of each instance's medium, K, finite
            and >= 0; a leaf emits only when both are above 0 (give 0 for
            instances without leaves).
        sunlit_fraction : array_like of float32, shape (num_instances,)
            Fraction of sunlit leaf area, in [0, 1]. Recorded with the state: where
            the two temperatures differ, each leaf blends them by its own sun
            transmittance (0 without a sun), so this fraction changes no emission.
        emissivity : array_like of float32, shape (num_instances,)
            Leaf emissivity, in [0, 1]; it replaces the leaf material's.
        
        Raises
        ------
        ValueError
            If the lengths are not the instance count, or a value is not finite or
            outside its bounds; the previous state is then kept.
        """
    def set_measurement_plane(self, height: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set the height of the plane that BRF and albedo runs measure at.
        
        Parameters
        ----------
        height : float
            Height of the horizontal plane, metres (z).
        """
    def set_num_bands(self, num_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set the scene's number of spectral bands.
        
        Parameters
        ----------
        num_bands : int
            Number of bands B; every spectral block of the table holds B values.
        """
    def set_optical_turbid_media(self, leaf_area_density: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], leaf_angle_types: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], orientations: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], leaf_characteristic_lengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], material_medium_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]) -> None:
        """
        Replace the scene's optical turbid media and the material-to-medium map.
        
        Parameters
        ----------
        leaf_area_density : array_like of float32, shape (M,)
            One-sided leaf area per volume of each medium, m^2 m^-3.
        leaf_angle_types : array_like of int32, shape (M,)
            Leaf angle distribution code of each medium.
        orientations : array_like of int32, shape (M,)
            Orientation code of each medium.
        leaf_characteristic_lengths : array_like of float32, shape (M,)
            Leaf size used by the hot spot, metres.
        material_medium_ids : array_like of int32, shape (n_materials,)
            For each material, the medium its closed meshes bound, or -1 for a
            plain surface.
        
        Raises
        ------
        ValueError
            If the arrays disagree in length or hold invalid values.
        
        Notes
        -----
        The next run of a CPU or Vulkan scene sees the new media, and refuses them
        as ``build`` does if an orientation contradicts its closed hull. A built CUDA
        scene keeps the media of its last ``build`` on the device: its runs raise
        RuntimeError until ``build`` is called again.
        """
    def set_populate_primitive_soa(self, enabled: bool) -> None:
        """
        Choose whether the next build fills the per-primitive tables.
        
        Parameters
        ----------
        enabled : bool
            True to fill them (needed by energy-balance, SIF and RRT runs).
        """
    def set_primitive_emissivities(self, emissivities: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Set a longwave emissivity per primitive.
        
        In thermal mode a built-in surface's primitive emits and reflects
        (1 - emissivity) with it in every band, in place of its material's.
        
        Parameters
        ----------
        emissivities : array_like of float32, shape (n_primitives,)
            Emissivity in [0, 1], global primitive order.
        
        Raises
        ------
        ValueError
            "emissivities must be 1D" if the array is not one-dimensional.
        ValueError or RuntimeError
            If its length is not ``n_primitives()``.
        """
    def set_primitive_fluorescence_state_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex, apar: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_apar_bands: typing.SupportsInt | typing.SupportsIndex, absorption_partition: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fluorescence_yield: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], matrix_set_id: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Publish absorbed PAR, absorption, yield and face-resolved SIF of every primitive at once.
        
        Parameters
        ----------
        normal_face, reverse_face : array_like of float32, shape (n_sif_bands * n_primitives,)
            SIF leaving each side, band-major, W m^-2 sr^-1 per band.
        n_sif_bands : int
            Number of SIF bands.
        apar : array_like of float32, shape (n_apar_bands * n_primitives,)
            Absorbed PAR per band, band-major.
        n_apar_bands : int
            Number of APAR bands.
        absorption_partition : array_like of float32, shape (n_apar_bands * n_primitives,)
            Fraction of each APAR band's absorption by chlorophyll, band-major like
            apar.
        fluorescence_yield : array_like of float32, shape (n_primitives,)
            Fluorescence quantum yield.
        matrix_set_id : int
            Identity of the excitation-emission matrix set used.
        
        Raises
        ------
        ValueError
            If an array has the wrong length.
        """
    def set_primitive_sif_spectra(self, spectra: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set a solar-induced fluorescence emission spectrum per primitive.
        
        Both faces emit it. Fluorescence is imaged in SIF-only mode
        (set_sif_only_mode), and only when n_sif_bands is the scene's band count.
        
        Parameters
        ----------
        spectra : array_like of float32, shape (n_sif_bands * n_primitives,)
            Emitted SIF per band, band-major (all primitives of band 0 first),
            W m^-2 sr^-1 per band.
        n_sif_bands : int
            Number of SIF bands.
        
        Raises
        ------
        ValueError
            If the length is not n_sif_bands * n_primitives.
        """
    def set_primitive_sif_spectra_sided(self, normal_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], reverse_face: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], n_sif_bands: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set face-resolved SIF spectra per primitive.
        
        Fluorescence is imaged in SIF-only mode (set_sif_only_mode), and only
        when n_sif_bands is the scene's band count.
        
        Parameters
        ----------
        normal_face, reverse_face : array_like of float32, shape (n_sif_bands * n_primitives,)
            SIF leaving the normal side and the reverse side, band-major (all
            primitives of band 0 first, in global primitive order), W m^-2 sr^-1
            per band. assemble_mesh_sif_source gives its sources element-major:
            pass ``normal_source.reshape(n_primitives, n_sif_bands).T.ravel()``.
        n_sif_bands : int
            Number of SIF bands.
        
        Raises
        ------
        ValueError
            If a face does not hold n_sif_bands * n_primitives values.
        """
    def set_primitive_temperatures(self, temperatures: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Set a temperature per primitive (used in thermal mode).
        
        In thermal mode a built-in surface's primitive emits at it, whatever
        its material's own temperature (none, 0, included).
        
        Parameters
        ----------
        temperatures : array_like of float32, shape (n_primitives,)
            Surface temperature, K, global primitive order.
        
        Raises
        ------
        ValueError
            "temperatures must be 1D" if the array is not one-dimensional.
        ValueError or RuntimeError
            If its length is not ``n_primitives()``.
        """
    def set_repetitive(self, count: typing.SupportsInt | typing.SupportsIndex, scene_x_size: typing.SupportsFloat | typing.SupportsIndex, scene_y_size: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Repeat the scene periodically in x and y.
        
        The tile [0, scene_x_size] x [0, scene_y_size] repeats; instances
        that hang over its walls are seen whole, the parts over a wall where the
        neighbouring repetitions put them (the build adds copies of them moved by a
        whole tile, whose hits count as the instance itself). On a built scene, a
        tile that changes those copies leaves the scene to be built again.
        
        Parameters
        ----------
        count : int
            Repetition count (0 for a single, non-repeated scene): the most walls a
            path may cross.
        scene_x_size, scene_y_size : float
            Period of the repetition in x and y, metres.
        """
    def set_sensor(self, type: typing.SupportsInt | typing.SupportsIndex, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, ortho_w: typing.SupportsFloat | typing.SupportsIndex, ortho_h: typing.SupportsFloat | typing.SupportsIndex, camera_transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], fov: typing.SupportsFloat | typing.SupportsIndex = 60.0, projection_type: typing.SupportsInt | typing.SupportsIndex = 0, terrain_following: bool = False) -> None:
        """
        Set the camera of the backward (image) runs.
        
        Parameters
        ----------
        type : int
            0 orthographic, 1 perspective, 3 line scanner, 4 fisheye, 6 cone
            receiver.
        width, height : int
            Image size in pixels; results are (height, width, bands) with row 0 at
            the camera's -y edge.
        ortho_w, ortho_h : float
            Footprint of an orthographic image (and a line scanner's along-track
            length), metres.
        camera_transform : array_like of float32, 16 values
            4 x 4 row-major camera-to-world matrix; the camera looks along its -z
            axis, column 3 is its position in metres.
        fov : float, default 60.0
            Field of view, degrees (vertical for a perspective camera, full cone for
            a fisheye or cone receiver).
        projection_type : int, default 0
            Fisheye mapping: 0 equisolid, 1 equidistant, 2 orthographic,
            3 stereographic.
        terrain_following : bool, default False
            Anchor each pixel's ray on the terrain below its ground point (the
            ray keeps its direction), so that relief does not shift the image.
        
        Raises
        ------
        ValueError
            For a type other than 0, 1, 3, 4 and 6, or a camera matrix, fov or
            footprint that is not finite; the scene keeps its sensor.
        
        Examples
        --------
        >>> nadir = np.eye(4, dtype=np.float32); nadir[2, 3] = 100.0
        >>> scene.set_sensor(0, 64, 64, 10.0, 10.0, nadir.ravel())
        >>> scene.build()
        """
    def set_sif_only_mode(self, enabled: bool) -> None:
        """
        Make backward runs return fluorescence alone.
        
        Parameters
        ----------
        enabled : bool
            True to return pure SIF emission, with reflected sun and sky light
            suppressed.
        """
    def set_sky(self, spectral_offset: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Give the scene an isotropic sky of the spectral block at an offset (clears the other skies).
        
        Parameters
        ----------
        spectral_offset : int
            Offset of the sky's radiance block in the spectral table: B values,
            the isotropic sky radiance per band (radiance units of the table).
        """
    def set_thermal_mode(self, enabled: bool, wavelengths: list) -> None:
        """
        Switch the scene to thermal emission, with the bands' wavelengths.
        
        Parameters
        ----------
        enabled : bool
            True for thermal (emitted) radiance, False for reflected radiance;
            anything but a bool (a number, NaN) is refused with TypeError.
        wavelengths : list of float
            Centre wavelength of each band, nm (Planck emission is evaluated
            there, W m^-2 sr^-1 nm^-1 times emissivity).
        """
    def simulate_backward(self, spp: typing.SupportsInt | typing.SupportsIndex = 16, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, outputs: collections.abc.Iterable = ('radiance',), max_output_order: typing.SupportsInt | typing.SupportsIndex = 0, progress: typing.Any = None) -> dict:
        """
        Render the sensor image by backward path tracing.
        
        Parameters
        ----------
        spp : int
            Samples (camera paths) per pixel.
        max_depth : int
            Most scattering events followed along a path.
        outputs : iterable of str
            Products besides "radiance" (always made): "standard_error",
            "event_aov", "scattering_order".
        max_output_order : int
            Highest scattering order kept separately with "scattering_order".
        progress : callable, optional
            Called on the calling thread as progress(done, total, elapsed_ms)
            (int, int, float milliseconds); an exception it raises ends the run
            and propagates. It may read the scene (trace rays) but not change
            it: a change asked for while it runs, by it or by another thread,
            raises RuntimeError naming the run. Ctrl-C also ends the run
            (KeyboardInterrupt).
        
        Returns
        -------
        dict
            "payload" : float32 (height, width, bands)
                Mean radiance per pixel, W m^-2 sr^-1 per band (with the sun's
                block in W m^-2); row 0 is the camera's -y edge.
            "standard_error" : float32 (height, width, bands)
                Standard error of each pixel's mean (only if asked for).
            "event_aov" : dict of float32 (height, width, bands)
                The radiance split by where the path ended: "surface", "medium",
                "environment", "emission" (only if asked for).
            "scattering_order" : float32 (orders, height, width, bands)
                The radiance by scattering order (only if asked for).
            "_execution" : dict
                How the run was executed ("backend", "workflow", "executor", ...).
        
        Raises
        ------
        ValueError
            For an unknown output name or a negative max_output_order.
        OverflowError
            For an spp, max_depth or max_output_order outside the int32 range,
            naming the argument and the range.
        BackendFeatureUnavailableError
            If the transport met a configuration it cannot trace.
        
        Warns
        -----
        RuntimeWarning
            In thermal mode, once for each Turbid medium whose leaves get no
            temperature: no resident thermal source (built with the module's
            _build_turbid_thermal_source), no temperature of their leaf material
            and no instance Turbid thermal state. Such leaves emit nothing.
        """
    def simulate_brf(self, directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_photons: typing.SupportsInt | typing.SupportsIndex, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, progress: typing.Any = None) -> dict:
        """
        Radiance leaving the scene towards each observation direction, by backward tracing.
        
        Each direction is imaged by an orthographic 32 x 32 camera over the
        footprint on the measurement plane, in whole passes of one path per pixel:
        num_photons // (1024 N) passes for N directions, at least 16. Progress is
        reported after each direction as the paths traced so far, out of all the
        run traces.
        
        The footprint is X x Y m: the periodic cell of set_repetitive, else the
        scene sensor's ortho width and height. It lies at [0, X] x [0, Y] from the
        world origin, the camera over (X/2, Y/2), wherever the scene's sensor
        stands (only its size is taken). A repeating scene looks the same over any
        tile. Lay a scene that does not repeat out over [0, X] x [0, Y]; to measure
        a plot inside a stand rather than with open edges, surround the copy on
        [0, X] x [0, Y] with further copies (copies centred on that tile).
        
        Parameters
        ----------
        directions : array_like of float32, shape (3N,)
            N observation directions, flat (x0, y0, z0, x1, ...), each pointing
            from the scene towards the sensor (z > 0); need not be unit length.
        num_photons : int
            Photons (or paths) in the whole run.
        max_depth : int
            Most scattering events followed along a path.
        progress : callable, optional
            Called on the calling thread as progress(done, total, elapsed_ms)
            (int, int, float milliseconds); an exception it raises ends the run
            and propagates. It may read the scene (trace rays) but not change
            it: a change asked for while it runs, by it or by another thread,
            raises RuntimeError naming the run. Ctrl-C also ends the run
            (KeyboardInterrupt).
        
        Returns
        -------
        dict
            "brf" : float32 (N, bands)
                Mean radiance over the footprint x footprint area x cos(theta_v),
                W sr^-1 per band: a radiant quantity, not a reflectance factor.
                Divide by area x cos(theta_v) for the mean radiance L; pi L / E
                (E the downwelling irradiance on the plane) is the reflectance
                factor.
            "_execution" : dict
                How the run was executed.
        
        Raises
        ------
        ValueError
            For an empty or non-flat direction array, a direction that is zero or
            points downwards, a non-positive photon count or depth, a photon count
            asking for more than 2147483632 passes per direction, or a footprint
            without area.
        
        Warns
        -----
        UserWarning
            Once per call, before any work, when the scene does not repeat and its
            orthographic sensor's view is centred (where its axis meets the
            measurement plane) elsewhere than (X/2, Y/2): the run still measures
            [0, X] x [0, Y], and the warning names both centres.
        """
    def simulate_flux(self, nx: typing.SupportsInt | typing.SupportsIndex, ny: typing.SupportsInt | typing.SupportsIndex, num_photons: typing.SupportsInt | typing.SupportsIndex, num_bands: typing.SupportsInt | typing.SupportsIndex, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_bounces: typing.SupportsInt | typing.SupportsIndex = 0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, rr_depth: typing.SupportsInt | typing.SupportsIndex = 5, decompose: bool = False, progress: typing.Any = None, *, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = 0) -> dict:
        """
        Trace photons and map the up- and downwelling power over the horizontal grid.
        
        Parameters
        ----------
        nx : int
            Grid cells along x over the run's horizontal extent.
        ny : int
            Grid cells along y over the run's horizontal extent.
        num_photons : int
            Photons (or paths) in the whole run.
        num_bands : int
            Number of bands B tallied: the scene's first B bands (1 to the scene's
            band count).
        prob_sun : float
            Share of photons launched from the sun, in [0, 1]; the rest come from
            the sky.
        max_bounces : int
            Interactions recorded per photon; 0 records all.
        max_depth : int
            Most scattering events followed along a path.
        rr_depth : int
            Path depth from which Russian roulette may end a path.
        decompose : bool
            Also split the grid or downwelling map into sun (direct) and sky
            (diffuse) photons.
        progress : callable, optional
            Called on the calling thread as progress(done, total, elapsed_ms)
            (int, int, float milliseconds); an exception it raises ends the run
            and propagates. It may read the scene (trace rays) but not change
            it: a change asked for while it runs, by it or by another thread,
            raises RuntimeError naming the run. Ctrl-C also ends the run
            (KeyboardInterrupt).
        terrain_instance_id : int, keyword only, default 0
            Instance whose every hit is booked as "terrain" where the run returns
            the absorption tallies (see Returns), inside the grid or not (instance
            0: the ground a scene usually adds first); -1 for none, when the hits
            of every instance inside the grid go to "grid". There an id naming no
            instance raises IndexError.
        
        Returns
        -------
        dict
            "downwelling", "upwelling" : float32 (ny, nx, bands)
                Power arriving at and leaving interactions in each column cell, W
                per band (divide by the cell area for W m^-2); axis 0 is y.
            "downwelling_direct", "downwelling_diffuse" : float32 (ny, nx, bands)
                Downwelling split into sun and sky photons (only with decompose).
            "grid", "grid_direct", "grid_diffuse" : float32 (ny, nx, bands)
                Every scene: power absorbed in each column cell, W per
                band, and its parts from sun and sky photons.
            "leaf" : float32 (triangles + media, bands)
                Every scene: power absorbed per global triangle inside the
                grid (the terrain's rows stay 0), then per medium.
            "terrain", "escaped", "incident" : float32 (bands,)
                Every scene: power absorbed by instance terrain_instance_id
                wherever it lies (0 with -1), leaving the scene, and emitted, W.
                incident = leaf rows + terrain + escaped, less the power of paths
                ended by max_depth and of absorption outside the grid.
                Without media (and without a tabulated or parametric sky),
                "incident" is the power of the sources the photons sample and
                "escaped" is incident less "grid" and "terrain".
            "_execution" : dict
                How the run was executed.
        
        Raises
        ------
        ValueError
            For non-positive grid sizes or counts, a prob_sun outside [0, 1], a
            num_bands above the scene's band count, or a grid without extent.
        MemoryError
            If the results would need more than the machine's physical memory.
        
        Notes
        -----
        A photon carries at most 64 bands through one dispatch: the bands of a scene
        of more run in blocks of 64 over the same photons (each seeded by its index),
        so the run traces its photons once per block.
        """
    def simulate_forward_radiation(self, nx: typing.SupportsInt | typing.SupportsIndex, ny: typing.SupportsInt | typing.SupportsIndex, layer_heights: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], num_photons: typing.SupportsInt | typing.SupportsIndex, num_bands: typing.SupportsInt | typing.SupportsIndex, per_leaf: bool = False, prob_sun: typing.SupportsFloat | typing.SupportsIndex = 1.0, max_depth: typing.SupportsInt | typing.SupportsIndex = 16, rr_depth: typing.SupportsInt | typing.SupportsIndex = 5, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1, decompose: bool = False, progress: typing.Any = None) -> dict:
        """
        Trace photons from the sun and sky into the scene and tally where their power goes.
        
        The grid spans the periodic cell of set_repetitive (else the orthographic
        sensor's footprint) in x and y, with nx x ny columns cut by the layers.
        Tallies are power, W per band with the sun's block in W m^-2; divide a
        layer's absorbed power by the incident power for its fAPAR.
        
        Parameters
        ----------
        nx : int
            Grid cells along x over the run's horizontal extent.
        ny : int
            Grid cells along y over the run's horizontal extent.
        layer_heights : array_like of float32, shape (L + 1,)
            Increasing z boundaries of the L horizontal layers, metres (no
            default: pass it by keyword when nx or ny are left out).
        num_photons : int
            Photons (or paths) in the whole run.
        num_bands : int
            Number of bands B tallied: the scene's first B bands (1 to the scene's
            band count).
        per_leaf : bool
            Also tally the power absorbed by each triangle and medium ("leaf").
        prob_sun : float
            Share of photons launched from the sun, in [0, 1]; the rest come from
            the sky.
        max_depth : int
            Most scattering events followed along a path.
        rr_depth : int
            Path depth from which Russian roulette may end a path.
        terrain_instance_id : int
            Instance that is the terrain (its absorption is "terrain", and it
            counts as soil); -1 for none.
        decompose : bool
            Also split the grid or downwelling map into sun (direct) and sky
            (diffuse) photons.
        progress : callable, optional
            Called on the calling thread as progress(done, total, elapsed_ms)
            (int, int, float milliseconds); an exception it raises ends the run
            and propagates. It may read the scene (trace rays) but not change
            it: a change asked for while it runs, by it or by another thread,
            raises RuntimeError naming the run. Ctrl-C also ends the run
            (KeyboardInterrupt).
        
        Returns
        -------
        dict
            "grid" : float32 (layers, ny, nx, bands)
                Power absorbed in each cell, W; axis 0 is the layer (lowest first),
                axis 1 y, axis 2 x.
            "leaf" : float32 (n, bands)
                Power absorbed per triangle, then per medium (only with per_leaf).
            "brf" : float32 (num_brf_dirs, bands)
                Radiant intensity scattered towards each observation direction,
                W sr^-1 (only with directions).
            "albedo", "terrain", "escaped", "incident" : float32 (bands,)
                Power leaving upwards, absorbed by the terrain instance, leaving in
                any direction, and emitted, W (those the run produced).
            "grid_direct", "grid_diffuse" : float32 like "grid"
                The grid split into sun and sky photons (when produced).
            "_execution" : dict
                How the run was executed.
        
        Raises
        ------
        ValueError
            For non-positive grid sizes, counts or a prob_sun outside [0, 1], a
            num_bands above the scene's band count, a repetitive scene whose
            measurement plane is below its top.
        MemoryError
            If the results would need more than the machine's physical memory.
        RuntimeError
            For fewer than two layer boundaries.
        
        Notes
        -----
        A photon carries at most 64 bands through one dispatch: the bands of a scene
        of more run in blocks of 64 over the same photons (each seeded by its index),
        so the run traces its photons once per block.
        """
    def simulate_four_component(self, num_samples: typing.SupportsInt | typing.SupportsIndex = 64, terrain_instance_id: typing.SupportsInt | typing.SupportsIndex = -1) -> dict:
        """
        Run FourComponentImager sunlit/shaded leaf/soil classification on the Vulkan Ray Query backend (Orthographic sensor only). Returns a dict with 'labels' uint8[height, width] (0-4) and 'fractions' float32[height, width, 4].
        
        Parameters
        ----------
        num_samples : int
            Samples per pixel.
        terrain_instance_id : int
            Instance that is the terrain (its absorption is "terrain", and it
            counts as soil); -1 for none.
        
        Returns
        -------
        dict
            "labels" : uint8 (height, width)
                0 nothing, 1 sunlit soil, 2 sunlit leaf, 3 shaded soil, 4 shaded
                leaf (the majority of the pixel's samples).
            "fractions" : float32 (height, width, 4)
                Share of the pixel's samples in classes 1 to 4, in that order.
            "_execution" : dict
                How the run was executed.
        
        Raises
        ------
        ValueError
            For num_samples below 1 or a negative num_threads; in the Vulkan and
            CUDA modules also for a sensor that is not orthographic (the CPU module
            classifies what any of its sensors sees).
        RuntimeError
            In the Vulkan module, for a scene with optical media; the CPU and CUDA
            modules classify through media, the leaves in them as vegetation.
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
        as in simulate_lidar_cpu, whose numbers these are on the same scene, and a
        rerun gives the same bits. Every scene is traced wholly on the device,
        reflectances and the other closures resolved through their Property
        fields and textures as in simulate_lidar_cpu, in submissions sized to
        take about a twentieth of a second each (a pulse's beam samples may span
        several), and Ctrl-C is honoured between submissions. The scene needs one
        band wavelength (set_thermal_mode) per recorded wavelength.
        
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
            Beam divergence half angle in radians, in [0, pi/2) (a value past it,
            such as 30 meant as degrees, is refused with ValueError).
        beam_samples_per_dim : int, optional
            Beam sample grid size (at least 1; 1 traces the axis alone): (n + 1)^2
            grid points, at most 2**31 - 1 (n at most 46339).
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
            wavelengths than num_wavelengths, a host-followed scene with textured
            reflectances, or one pulse's raw waveform (num_bins * num_wavelengths
            * 4 bytes, and as much again plus num_bins * 4 through media) beyond the
            device's maxStorageBufferRange.
        OverflowError
            A beam grid of more samples than a pulse's 32-bit count
            (beam_samples_per_dim above 46339), or num_pulses,
            beam_samples_per_dim, num_wavelengths or max_returns_per_pulse outside
            the int32 range (the message names the argument and the range).
        RuntimeError
            The scene is not built, or its Field program is not covered.
        BackendFeatureUnavailableError
            A medium walk could not go on (more overlapping media than it holds).
        """
    def thermal_mode(self) -> bool:
        """
        Whether thermal mode is on.
        
        Returns
        -------
        bool
            True in thermal mode.
        """
    def total_triangles(self) -> int:
        """
        Sum of the triangle counts of all meshes (each mesh once).
        
        Returns
        -------
        int
            Triangles over the mesh table.
        """
    def trace_closest(self, origins: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], t_min: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, t_max: typing.SupportsFloat | typing.SupportsIndex = 1.0000000150474662e+30) -> dict:
        """
        Closest hit of each ray in the built scene.
        
        Parameters
        ----------
        origins : array_like of float32, shape (N, 3)
            Ray origins, metres.
        directions : array_like of float32, shape (N, 3)
            Ray directions (unit length).
        t_min : float, default 1e-4
            Hits nearer than this distance along the ray are ignored, metres.
        t_max : float, default 1e30
            Hits beyond this distance are ignored, metres.
        
        Returns
        -------
        dict
            One entry per ray: "t" float32 (N,) hit distance (m); "instance_id",
            "primitive_id" (triangle within its mesh), "global_primitive_id",
            "material_id" int32 (N,); "hit", "is_back_face" bool (N,); "normal"
            (shading) and "geometric_normal" float32 (N, 3). Rays that miss have
            hit False. "reflectance" float32 (N, bands): the reflectance of
            the surface hit in each band (0 for a miss).
        
        Raises
        ------
        ValueError
            If the arrays are not both (N, 3) with the same N.
        
        Examples
        --------
        >>> hits = scene.trace_closest(np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
        >>> hits["t"][hits["hit"]]  # distances of the rays that hit
        """
    def update_emitter_direction(self, direction: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Change the sun direction, keeping its spectrum.
        
        Parameters
        ----------
        direction : array_like of float32, 3 values
            Direction from the scene towards the sun (need not be unit length).
        
        Raises
        ------
        ValueError
            If ``direction`` holds fewer than three values.
        """
    def update_instance_transform(self, instance_id: typing.SupportsInt | typing.SupportsIndex, transform: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Replace the transform of an existing instance (refit_ias applies it).
        
        Parameters
        ----------
        instance_id : int
            Instance index returned by an ``add_instance*`` method.
        transform : array_like of float32, 12 values
            New 3 x 4 row-major affine matrix [R | t], translation in metres
            (any shape of 12 values, read row-major).
        
        Raises
        ------
        ValueError
            If the transform does not hold 12 values.
        """
    def update_spectral_params(self, offset: typing.SupportsInt | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Overwrite part of the spectral parameter table in place.
        
        Parameters
        ----------
        offset : int
            Index of the first value to overwrite.
        parameters : array_like of float32, flat
            New values for [offset, offset + len(parameters)). Any shape is read in row-major order.
        """
    def upload_spectral_params(self, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Replace the scene's flat spectral parameter table.
        
        Parameters
        ----------
        parameters : array_like of float32, flat
            The whole table; materials, the sun, the sky and media address it by
            offset in blocks of B band values (B from ``set_num_bands``). The sun's
            block is its irradiance per band (W m^-2 per band sets the radiance unit
            of every result), reflectances and transmittances are fractions. Any shape is read in row-major order.
        
        Examples
        --------
        >>> scene.set_num_bands(2)
        >>> scene.upload_spectral_params(np.float32([1000, 800, 0.1, 0.4]))  # sun, soil
        >>> scene.add_material(0, 2)
        """
def _aggregate_turbid_state_vulkan(scene: VulkanSceneManager, token: dict, fields: collections.abc.Sequence, diagnostics: str, requested_sample_ids: typing.Any) -> dict:
    """
    Per-owner statistics of a Turbid state, and optionally its values at chosen
    leaf-area samples.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene holding the state.
    token : dict
        The "state_token" a stage returned; the state must still be its
        domain's current one. Keys other than the token's are ignored, so a
        token passes as a stage returned it.
    fields : sequence of str
        State fields, each once: "absorbed_sw_top", "absorbed_sw_bottom"
        (shortwave absorbed by the upper and the lower face), "absorbed_sw_direct"
        (by both faces; a sunlit leaf's includes the sun beam), "apar" (absorbed
        PAR that drives photosynthesis, umol m-2 s-1), "apar_total" (all
        absorbed PAR, umol m-2 s-1), "absorbed_lw_top", "absorbed_lw_bottom"
        (absorbed longwave), "temperature" (K), "an" (net assimilation, umol
        m-2 s-1), "gs" (stomatal conductance, mol m-2 s-1), "ci" (intercellular
        CO2, umol mol-1), "phi_f" (fluorescence yield), "sensible_heat",
        "latent_heat", "emitted_longwave"; fluxes in W m-2 of leaf area. A
        stage fills the fields it computes and keeps the absorbed shortwave
        and PAR of its source; the others are 0.
    diagnostics : str
        "components" for the per-owner statistics alone, "samples" for the
        values of the requested samples as well.
    requested_sample_ids : sequence of int or None
        None with "components"; with "samples", the "sample_id" values (as
        the domain's sample pool lists them) whose values to return.
    
    Returns
    -------
    dict
        "state_token" (the token given), "groups" (one dict per owner, in
        component order: "instance_id", "model_id", "leaf_area" (m2, the
        owner's samples' weights summed), "support" (its sample count),
        "converged" (samples whose sunlit and shaded solves converged), "p_sun"
        (leaf-area mean sunlit probability) and "fields": per field
        {"mean": leaf-area mean of p sunlit + (1 - p) shaded, "sunlit_mean":
        mean over the sunlit leaf area (weights w p), "shaded_mean": over the
        shaded (weights w (1 - p)), "second_moment", "variance"}),
        "diagnostics", "backend", "workflow", "executor", "native", and with
        "samples": "samples" = {"sample_id", "p_sun" and per field {"sunlit",
        "shaded"}, float32 arrays in the requested order}.
    
    Raises
    ------
    ValueError
        A stale token, an unknown or repeated field, or a sample id the
        domain does not hold.
    """
def _build_turbid_domain_vulkan(context: VulkanContext, scene: VulkanSceneManager, artifact: str, request: dict, config: dict) -> dict:
    """
    Build one Turbid domain; for tests.
    
    Samples are drawn on `context` by `artifact`, the path of the SPIR-V shader turbid_sampling.spv (beside the trace shader: vorn/shaders when installed, else shaders/ in the build tree).
    """
def _build_turbid_domains_vulkan(context: VulkanContext, scene: VulkanSceneManager, artifact: str, descriptions: collections.abc.Sequence, scene_relations: typing.Any = None) -> list:
    """
    Build a batch of Turbid canopy domains: sample the leaf area inside each
    domain's closed boundaries and record which scene instance holds each
    component.
    
    A domain is one canopy of one or more components. A component is a
    statistical leaf medium (leaf area density, leaf size, leaf-angle
    distribution) inside a closed triangle boundary, the same box or hull whose
    scene instance carries the optical turbid medium. The build draws leaf-area
    samples (position, leaf normal, leaf-area weight) inside each boundary; the
    Turbid stages compute for them. After the call the scene holds exactly the
    domains of the batch: a domain built before under the same "domain_key"
    and request keeps its id, every other one is removed.
    
    Parameters
    ----------
    context : device context of this module
        The context whose device draws the samples.
    scene : scene manager of this module
        The scene the domains belong to; it need not be built.
    artifact : str
        Samples are drawn on `context` by `artifact`, the path of the SPIR-V
        shader turbid_sampling.spv (beside the trace shader: vorn/shaders when
        installed, else shaders/ in the build tree).
    descriptions : sequence of dict
        One dict per domain, with "request" and "config" (below); one item of
        the batch may carry "scene_relations" in place of the argument.
    
        "request": "components", a list with one dict per component:
        "instance_id", "model_id", "medium_id" (stable identifiers, integers
        from 1 to 2**64 - 2; 0 and 2**64 - 1 are reserved; "medium_id" and the
        pair ("instance_id", "model_id") unique in the domain), "geometry_id"
        (int >= 0), "leaf_area_density" (m2 m-3), "leaf_length", "leaf_width"
        (m), "leaf_angle_distribution" ("spherical", "planophile",
        "erectophile", "plagiophile", "extremophile" or "uniform"),
        "bounds_min" and "bounds_max" (3 floats each, m: the world box of the
        boundary; the default (0, 0, 0) is refused), and optionally
        "object_to_world" (12 floats, row-major 3 x 4 [R | t], default the
        identity), "sidedness" (1 or 2, default 2), "closed_orientation" (+1
        when the triangles are wound outwards, -1 inwards; default +1),
        "property_ids" (4 ints copied into every sample); "vertices" (float32
        [n, 3], m, the boundary in the components' object space) and
        "triangles" (uint32 [m, 3]); optionally "domain_key" (int > 0, the
        domain's identity across builds; default derived from the components),
        "component_vertex_offsets" and "component_triangle_offsets" (uint64
        [components + 1], each component's rows when they share the arrays;
        default every component encloses all of them), "overlap_offsets"
        (uint64 [components + 1]) with "overlap_medium_ids" (the media each
        component overlaps).
    
        "config", all six keys: "quality" ("preview", "standard" or "high":
        the budget when "sample_budget" is 0, 512, 4096 or 16384),
        "sample_budget" (leaf-area samples per component, at most
        TURBID_MAX_SAMPLE_BUDGET), "seed" (int >= 0), "orientation_theta_bins"
        and "orientation_phi_bins" (the leaf-normal bins of the domain's
        fields: 4 and 8, the only layout a field takes), and
        "max_samples_per_leaf_cell" (a field cell holding more samples is
        split, while its memory budget allows; 64 is a good value).
    scene_relations : dict or None, optional
        Which scene instance holds each component: "contract_revision" (1),
        "relation_revision" (int > 0), "owners" (one dict per component of the
        batch: "owner_id" (your id, > 0), the component's "instance_id",
        "model_id", "medium_id" and its domain's "domain_key"), "parts" (one
        dict per hull: "part_id" (> 0), its "owner_id", "medium_id",
        "alias_medium_id" (2**64 - 1 for none) and "domain_key",
        "backend_instance_id" (the scene instance of the hull), "bounds_min",
        "bounds_max" (m), "volume" (m3, enclosed by its triangles),
        "vertex_offset", "vertex_count", "triangle_offset", "triangle_count"
        (its rows of the two arrays)), "overlaps" (uint64 [k, 2], pairs of
        overlapping medium ids), "vertices" (float32 [n, 3], m, world
        coordinates) and "triangles" (uint32 [m, 3]) holding every component's
        boundary, vertex for vertex as in its request. None (the default) makes
        them from the domains, the part of the k-th component of the batch (in
        "domain_key" order) naming scene instance k: that fits a scene whose
        hulls were added first, in that order.
    
    Returns
    -------
    list of dict
        One per description, in order: "domain_key", "domain_id" (the id the
        stages take), the revisions ("domain_revision", "geometry_revision",
        "transport_revision", "property_revision", "illumination_revision",
        "microclimate_revision", "sampling_revision"),
        "requested_sample_budget", "resident_sample_budget", "owner_count",
        "sample_count", "build_count", "extension_count", "resident_revision",
        "backend", "workflow", "executor", "native" and "residency".
    
    Raises
    ------
    KeyError
        A required key is missing (the message names it and its dict).
    ValueError
        A key its dict does not take (the message names the nearest
        accepted key); a value is outside its domain, a boundary is not closed, or the
        relations do not describe the components.
    OverflowError
        "sample_budget" exceeds TURBID_MAX_SAMPLE_BUDGET.
    
    Notes
    -----
    A failed call leaves the scene's domains, states and fields as they were.
    Rebuilding a domain with changed geometry or sampling makes the tokens of
    its states and fields stale.
    """
def _build_turbid_field_vulkan(scene: VulkanSceneManager, state_token: dict, channels: dict, memory_budget: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    Build a Turbid field from a state token; for tests. channels names the "source", "direct" and "diffuse" state fields; other keys, of channels and of the token, are ignored.
    """
def _build_turbid_sif_source_vulkan(scene: VulkanSceneManager, state_token: dict, emission_wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], excitation_wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], first_matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], second_matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], static_yield_override: typing.SupportsFloat | typing.SupportsIndex, memory_budget: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    Build the domain's Turbid field from a static-physiology state and make it
    fluoresce: solar-induced fluorescence for fluorescence-only images.
    
    For each leaf, with U_j and V_j the excitation band j's irradiance absorbed
    by its upper and lower face (from the radiation stage) times its
    fluorescence yield, the upper face emits sum_j (second[l, j] U_j +
    first[l, j] V_j) in emission band l and the lower face sum_j (first[l, j]
    U_j + second[l, j] V_j); the field holds the leaf-area means per octree
    cell and leaf-orientation bin. A fluorescence-only image of the scene
    (`set_sif_only_mode(True)`) then shows it.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene holding the state.
    state_token : dict
        A "static_physiology" state token, current. Keys other than the
        token's are ignored, so a token passes as a stage returned it.
    emission_wavelengths : array_like of float32, shape (E,)
        Strictly increasing, nm: the scene's bands in the fluorescence image,
        band for band.
    excitation_wavelengths : array_like of float32, shape (X,)
        Strictly increasing, nm: as many as the bands of the radiation stage
        whose absorbed light the state carries.
    first_matrix : array_like of float32, shape (E, X)
        Emitted radiance per absorbed irradiance, sr-1 nm-1, on the face
        opposite the one that absorbed (finite, >= 0).
    second_matrix : array_like of float32, shape (E, X)
        The same, on the face that absorbed.
    static_yield_override : float
        -1 to use the state's sunlit and shaded fluorescence yields, else a
        fixed yield in [0, 1].
    memory_budget : int
        Bytes the field's octree may take (> 0).
    
    Returns
    -------
    dict
        The field token (as `_build_turbid_thermal_source`'s, with "workflow"
        "turbid_sif_source"), then "state_token", "emission_wavelengths",
        "excitation_wavelengths" and "static_yield_override".
    
    Raises
    ------
    ValueError
        A token of another stage or not current, excitation bands that do not
        match the radiation stage's, matrices of another shape or with
        negative values, an override outside -1 and [0, 1].
    
    Notes
    -----
    The field replaces the domain's previous one; a new state of the domain
    removes it. A failed call leaves the scene as it was.
    """
def _build_turbid_state_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex, values: dict) -> dict:
    """
    Build a Turbid state from values; for tests. values holds "p_sun", "sunlit" and "shaded" (each with the state fields and "converged"); other keys are ignored.
    """
def _build_turbid_thermal_source_vulkan(scene: VulkanSceneManager, state_token: dict, wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], emissivity: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], memory_budget: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    Build the domain's Turbid field from a state's leaf temperatures and make
    it emit: leaf thermal emission for thermal-mode images.
    
    Per octree cell of the domain and leaf-orientation bin the field holds the
    leaf-area mean of emissivity x (p B(lambda, T_sunlit) + (1 - p)
    B(lambda, T_shaded)), B the Planck radiance in W m-2 sr-1 nm-1 at the
    wavelength in nm. A thermal-mode image of the scene then shows the hulls of
    the domain's owners emitting this, in place of their material's
    temperature.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene holding the state.
    state_token : dict
        A "static_physiology" or "energy_balance" state token, current. Keys
        other than the token's are ignored, so a token passes as a stage
        returned it.
    wavelengths : array_like of float32, shape (B,)
        Strictly increasing, nm: the scene's thermal bands (`set_thermal_mode`),
        band for band.
    emissivity : array_like of float32, shape (1,) or (B,)
        Leaf emissivity in (0, 1], one value for every band or one per band.
    memory_budget : int
        Bytes the field's octree may take (> 0); cells split while they hold
        more than the domain's "max_samples_per_leaf_cell" samples and the
        budget allows. 10**8 is plenty for tens of thousands of samples.
    
    Returns
    -------
    dict
        The field token: "field_id", "domain_id", "field_revision", the
        state's "state_id", "stage" and revisions, "scientific_fingerprint",
        "orientation_theta_bins", "orientation_phi_bins", "backend",
        "workflow" ("turbid_thermal_source"), "executor", "native"; then
        "state_token", "wavelengths" and "emissivity".
    
    Raises
    ------
    ValueError
        A token of another stage or not current, wavelengths or emissivities
        out of their domain, a domain not sampled with 4 x 8 orientation bins,
        or a budget that cannot hold the field.
    
    Notes
    -----
    The field replaces the domain's previous one; a new state of the domain
    removes it. A failed call leaves the scene as it was.
    """
def _classify_lidar_surface_event(range_accepted: bool, absolute_incidence_cosine: typing.SupportsFloat | typing.SupportsIndex) -> int:
    """
    Event code of a LiDAR surface hit; for tests.
    """
def _classify_lidar_trace_event(hit: bool, hit_is_medium_boundary: bool) -> int:
    """
    Event code of a LiDAR trace step; for tests.
    """
def _classify_lidar_volume_event(has_active_medium: bool, directional_extinction: typing.SupportsFloat | typing.SupportsIndex, contribution: typing.SupportsFloat | typing.SupportsIndex) -> int:
    """
    Event code of a LiDAR volume collision; for tests.
    """
def _compile_homogeneous_spectrum(wavelength_grid: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], absorption: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], scattering: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], asymmetry: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], requested_wavelengths: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], temperature: typing.SupportsFloat | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float32], float, float]:
    """
    Compile a homogeneous medium spectrum onto requested wavelengths; for tests.
    """
def _compile_lidar_return_timeline(points: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], pulse_times: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> dict:
    """
    Emission and arrival times of LiDAR return rows; for tests.
    """
def _debug_homogeneous_water_lidar_vulkan(context: VulkanContext, spirv_path: str, parameters: dict) -> dict:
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
def _debug_joint_thermal_publication_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The scene's thermal state as new float32 arrays: primitive temperature (K) and emissivity, instance sunlit and shaded temperature (K), sunlit fraction and emissivity; for tests.
    """
def _debug_joint_thermo_physiology_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The scene's joint counters, the state_id of its last published joint result and whether its value rows are on the device; for tests.
    """
def _debug_turbid_domain_samples_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    The sample pool of a Turbid domain; for tests.
    """
def _debug_turbid_field_residency_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The Turbid field residency of the scene; for tests.
    """
def _debug_turbid_field_vulkan(scene: VulkanSceneManager, token: dict) -> dict:
    """
    Describe a Turbid field; for tests.
    """
def _debug_turbid_residency_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The Turbid registry residency of the scene; for tests.
    """
def _debug_turbid_samples_vulkan(context: VulkanContext, scene: VulkanSceneManager, shader_path: str, request: dict, quality: str, seed: typing.SupportsInt | typing.SupportsIndex, sample_budget: typing.SupportsInt | typing.SupportsIndex = 0, max_candidates: typing.SupportsInt | typing.SupportsIndex = 0) -> dict:
    """
    Sample a Turbid domain request with the Vulkan
    candidate shader; for tests.
    
    Parameters
    ----------
    context : VulkanContext
        The device that runs the shader.
    scene : VulkanSceneManager
        Required but neither read nor changed.
    shader_path : str
        The SPIR-V file of the sampling shader (turbid_sampling.spv of the
        module's shader directory); read, checked and compiled for this call only.
    request : dict
        The Turbid domain description, as for the domain builds.
    quality : str
        "preview", "standard" or "high".
    seed : int
        Seed of the candidate streams (unsigned 64-bit).
    sample_budget : int
        Samples per owner; 0 takes the quality's default (512, 4096 or 16384).
    max_candidates : int
        Candidates examined per owner at most; 0 takes the default limit.
    
    Returns
    -------
    dict
        {"payload": the accepted samples as arrays, "_execution": the run's identity}.
    """
def _debug_turbid_scene_relations_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The Turbid scene relations; for tests.
    """
def _debug_turbid_state_residency_vulkan(scene: VulkanSceneManager) -> dict:
    """
    The Turbid state residency of the scene; for tests.
    """
def _evaluate_microwave_soil(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    """
    The soil model at each cosine, for a radiometer (passive) or a radar
    (active): what run_microwave_wavefront's passive_soil_table and
    active_soil_table hold per soil, filled at numpy.linspace(0, 1, R).
    
    Parameters
    ----------
    frequency : float
        Hz (1e7 to 1e12: 1.4 GHz is 1.4e9).
    parameters : array_like of float32, shape (12,)
        A soil: float32, 12 values (more are ignored): 0 sand and 1 clay
        fractions (0 to 1), 2 volumetric moisture (m3 m-3, 0 to 1), 3
        roughness H_r, 4 and 5 roughness exponents N_V and N_H, 6 polarisation
        mixing Q, 7 surface and 8 deep temperature (K, 150 to 400), 9 the
        permittivity model (truncated: 0 Mironov-type, 2 Hallikainen-type
        where allowed, else Dobson-type), 10 RMS height (m), 11 unused.
    cosines : array_like of float32, shape (N,)
        Cosines of the angle between a ray and the soil's normal (|c| is
        used, at least 0.001).
    active : bool, optional
        False (default): the emission model; True: the backscatter model.
    
    Returns
    -------
    numpy.ndarray of float32, shape (N, 4)
        Passive: [T_H, T_V, Gamma_H, Gamma_V] per cosine, the brightness
        temperatures the rough soil emits (K, at its effective temperature)
        and its rough reflectivities. Active: [sigma_HH, sigma_HV, sigma_VH,
        sigma_VV], linear backscatter coefficients.
    
    Raises
    ------
    ValueError
        parameters not 1-D with 12 values, cosines not 1-D or outside [-1, 1],
        a value the model reads not finite, a frequency that is not finite and
        positive, or an input outside its physical domain, named with its
        value and range ("microwave input is outside its physical domain:
        parameters[7] = 22 (must be in [150, 400] K: temperatures are in K,
        not degrees Celsius)").
    """
def _evaluate_microwave_soil_reflectivity(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], allow_hallikainen: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    """
    The smooth soil surface's Fresnel reflectivity at each cosine. Times the
    coherent loss of the soil's roughness, exp(-(2 k0 s c)^2) with k0 = 2 pi
    frequency / 2.998e8 and s the RMS height (parameters[10]), it is the soil's
    coherent (specular) reflectivity: what run_microwave_wavefront's
    smooth_soil_table (at the radar's frequency) and, with
    allow_hallikainen=True, its dihedral_ground_table hold.
    
    Parameters
    ----------
    frequency : float
        Hz (1e7 to 1e12).
    parameters : array_like of float32, shape (12,)
        A soil: float32, 12 values (more are ignored): 0 sand and 1 clay
        fractions (0 to 1), 2 volumetric moisture (m3 m-3, 0 to 1), 3
        roughness H_r, 4 and 5 roughness exponents N_V and N_H, 6 polarisation
        mixing Q, 7 surface and 8 deep temperature (K, 150 to 400), 9 the
        permittivity model (truncated: 0 Mironov-type, 2 Hallikainen-type
        where allowed, else Dobson-type), 10 RMS height (m), 11 unused. Reads 0, 1, 2, 7 and 9.
    cosines : array_like of float32, shape (N,)
        Cosines of incidence (|c| is used, at least 0.001).
    allow_hallikainen : bool, optional
        Model 2 selects the Hallikainen-type permittivity (else Dobson-type,
        as by default).
    
    Returns
    -------
    numpy.ndarray of float32, shape (N, 2)
        [Gamma_H, Gamma_V] per cosine.
    
    Raises
    ------
    ValueError
        As _evaluate_microwave_soil.
    """
def _evaluate_microwave_trunk(frequency: typing.SupportsFloat | typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], active: bool = False) -> numpy.typing.NDArray[numpy.float32]:
    """
    The trunk model at each cosine: the smooth wood surface's emission and
    reflectivity (passive), or the trunk's backscatter per ray (active): what
    run_microwave_wavefront's trunk_response_table holds per trunk.
    
    Parameters
    ----------
    frequency : float
        Hz (1e7 to 1e12).
    parameters : array_like of float32, shape (7,)
        0 radius and 1 length (m), 2 gravimetric wood moisture (fraction), 3
        temperature (K, 150 to 400), 4, 5, 6 the axis direction (need not be
        unit). Passive reads 2 and 3; active all seven (radius and length
        positive).
    cosines : array_like of float32, shape (N,)
        Passive: cosines of the angle between a ray and the wood surface's
        normal. Active: cosines of the angle between a ray and the trunk's axis.
    active : bool, optional
        False (default) or True, as above.
    
    Returns
    -------
    numpy.ndarray of float32, shape (N, 4)
        Passive: [T_H, T_V, Gamma_H, Gamma_V], the brightness temperatures
        the wood emits (K) and its Fresnel reflectivities. Active: [HH, HV,
        VH, VV], the trunk's radar cross-section 4 pi |f|^2 (finite-cylinder
        amplitudes at the backscatter direction) over the area it shows the
        ray, 2 r L sin(psi) + pi r^2 cos(psi): what a ray that meets the trunk
        adds to sigma0, so that the rays over a pixel add up to the
        cross-section over the pixel's area.
    
    Raises
    ------
    ValueError
        parameters not 1-D with 7 values, cosines not 1-D or outside [-1, 1],
        values read that are not finite, a frequency that is not finite and
        positive, in active mode a trunk without radius, length or axis, or an
        input outside its physical domain, named with its value and range.
    """
def _evaluate_microwave_trunk_ground(frequency: typing.SupportsFloat | typing.SupportsIndex, soil_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_trunk: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], directions_to_ground: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], ground_normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    """
    The trunk-ground double bounce of a finite dielectric cylinder standing
    over a rough soil, per geometry: the wave going to the trunk along
    directions_to_trunk, scattered by it along directions_to_ground onto a
    ground of normal ground_normals, and reflected back. Divided by the soil's
    coherent reflectivity at the cosine it meets the ground, it fills
    run_microwave_wavefront's trunk_dihedral_scattering (the guide's recipe).
    
    Parameters
    ----------
    frequency : float
        Hz (1e7 to 1e12).
    soil_parameters : array_like of float32, shape (12,)
        The soil below (_evaluate_microwave_soil's parameters; reads 0, 1, 2,
        7, 9 and the RMS height 10).
    trunk_parameters : array_like of float32, shape (7,)
        0 radius and 1 length (m, positive), 2 gravimetric wood moisture, 3
        temperature (K, 150 to 400), 4, 5, 6 the axis direction.
    directions_to_trunk, directions_to_ground, ground_normals : array_like of float32, shape (N, 3)
        Unit directions of travel (the incident wave, the wave towards the
        ground) and the ground's normal, per row.
    
    Returns
    -------
    numpy.ndarray of float32, shape (N, 2)
        [HH, VV] of the double bounce per row (linear, per unit area like sigma0).
    
    Raises
    ------
    ValueError
        Arrays of other shapes, values that are not finite, a trunk without
        radius or length, a trunk too thick in wavelengths for the cylinder
        series, or an input outside its physical domain, named with its value
        and range.
    """
def _execute_joint_thermo_physiology_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Solve the temperatures and the photosynthesis of leaves, surfaces and
    Turbid owners together with the longwave radiation they exchange, and
    publish the result in the scene.
    
    Each pass publishes the current temperatures as longwave sources,
    re-traces the longwave through the scene and re-solves every dynamic
    element's sunlit and shaded face (energy balance, and photosynthesis for
    Farquhar elements), until temperatures, energy residuals and physiology
    settle.
    
    Parameters
    ----------
    scene : scene manager of this module
        A built VulkanSceneManager; the owners of one resident Turbid domain may
        take part, its current state a radiation state.
    request : dict
        Per element (N entries each, in element order): "stable_ids" (uint64,
        non-zero, unique), "representation_codes" (uint8: 0 a mesh primitive,
        1 a Turbid owner, 2 terrain), "mode_codes" (uint8: 0 temperature held,
        1 or 2 energy balance, 3 energy balance with Farquhar photosynthesis),
        "local_indices" (uint32: a mesh element's global primitive index, a
        Turbid element's owner index in its domain; not read for terrain),
        "farquhar_indices" (uint32: a mode-3 element's model row, e.g. 0, 1,
        ..., below N; 4294967295 for the others), "areas" (m2, > 0),
        "dynamic" (uint8: 0 for mode 0, 1 for the others), "domain_ids",
        "owner_ids" (uint64: a
        Turbid element's domain and owner; 0 for the others),
        "transport_medium_ids", "transport_instance_ids" (int32: a Turbid
        element's medium and hull instance, as in the radiation stage; -1 for
        the others), "initial_temperature", "initial_temperature_sunlit",
        "initial_temperature_shaded" (K, > 0), "sunlit_fraction" (in [0, 1]),
        "emissivity" (in (0, 1]), "sidedness" (faces that radiate, in (0, 2]),
        "sensible_derivative" (W m-2 K-1) and "latent_coefficient" (W m-2
        Pa-1) of modes 1 and 2, "ground_heat" (W m-2), "ground_heat_fraction"
        (in [0, 1]), "absorbed_shortwave", "absorbed_shortwave_sunlit",
        "absorbed_shortwave_shaded" (W m-2, >= 0), "apar", "apar_sunlit",
        "apar_shaded" (umol m-2 s-1, >= 0), "leaf_width" (m, > 0),
        "stomata_sides" (> 0), "aerodynamic_resistance" (s m-1; 0 derives it
        from the wind and the leaf width), "vcmax25", "jmax25", "rd25" (umol
        m-2 s-1), "ball_berry_slope", "ball_berry_intercept", "quantum_yield"
        (in [0, 1] for mode 3) (float32 each), and "formulation" (a uint8 NumPy array: 0 Scope, 1 capacity).
        The solve uses the sunlit and shaded shortwave and APAR.
        "terrain_primitive_indices" (uint32, any length): the primitives that
        take the first terrain element's temperature.
        Controls: "max_iterations", "convergence_tolerance" (K),
        "energy_tolerance" (W m-2), "physiology_tolerance" (relative),
        "damping" (in (0, 1]), "rays_per_element", "max_depth" (the longwave
        re-traces). Environment: "microclimate" (dict: "air_temperature" (K),
        "co2" (umol mol-1), "relative_humidity", "pressure" (Pa), "oxygen"
        (mmol mol-1), "wind_speed" (m s-1)), "vapor_pressure" (Pa),
        "sky_lw_radiance" (W m-2 sr-1) and "environment_fingerprint" (see
        `vorn.fingerprint.joint_environment_fingerprint`).
    
    Returns
    -------
    dict
        "backend", "workflow", "executor", "native", "turbid_state_tokens"
        ({domain id: token of the domain's new "static_physiology" state}),
        per element float32 arrays "temperature", "sunlit_fraction",
        "temperature_sunlit", "temperature_shaded" (K), "an", "an_sunlit",
        "an_shaded" (umol m-2 s-1), "gs", "gs_sunlit", "gs_shaded" (mol m-2
        s-1), "phi_f", "phi_f_sunlit", "phi_f_shaded", "formulation" (uint8,
        255 for elements without photosynthesis), "environment_fingerprint",
        "fingerprint_schema_version" (2), per element "absorbed_shortwave",
        "absorbed_longwave", "emitted_longwave", "net_radiation",
        "net_radiation_sunlit", "net_radiation_shaded", "sensible_heat",
        "sensible_heat_sunlit", "sensible_heat_shaded", "latent_heat",
        "latent_heat_sunlit", "latent_heat_shaded" (W m-2), "iterations",
        "converged", "max_temperature_change", "max_energy_residual",
        "max_physiology_change", "mesh" and "turbid" ({"absorbed_longwave_mean"}).
        "residency": the joint counters the scene holds after this call's
        publication.
    
    Raises
    ------
    KeyError
        A key is missing.
    ValueError
        A key its dict does not take (the message names the nearest
        accepted key); a value or code out of its domain, a fingerprint that does not match,
        a Turbid domain whose current state is not a radiation state or whose
        owners are not all elements.
    RuntimeError
        An unbuilt scene; in the GPU modules, a request over more than one
        Turbid domain or a Turbid element without one ("... currently requires
        one resident Turbid domain"); in _engine_cuda, a scene built without
        set_populate_primitive_soa(True); a result that fails its checks before
        publication, or Field-program requirements that do not match the scene.
    
    Notes
    -----
    A converged result is published at once: the primitive temperatures and
    emissivities (of mesh and terrain elements; other primitives at the air
    temperature and 0.96), the Turbid thermal state of the owners' hull
    instances (other instances at the air temperature and 0.98) and each
    domain's new static-physiology state, which replaces its radiation state.
    A thermal-mode image then shows them. A result that did not converge, a
    failed or an interrupted call changes nothing. Ctrl-C interrupts between
    passes and inside the longwave re-traces.
    """
def _execute_turbid_energy_balance_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex, request: dict) -> dict:
    """
    Leaf temperatures and heat fluxes of every leaf-area sample of a Turbid
    domain, sunlit and shaded, coupled through the longwave radiation the
    leaves exchange.
    
    A damped iteration alternates a longwave transfer through the scene and
    each leaf's energy balance Rn - H - LE - G = 0, starting from the
    temperatures of the source state (0 K for a radiation state) and keeping its
    absorbed shortwave: a request whose damping and budgets may leave a leaf
    below 36 K, where its saturation vapour pressure has no value, is refused.
    The result becomes the domain's current state, of stage "energy_balance".
    
    Parameters
    ----------
    scene : scene manager of this module
        A built scene holding the domain's optical turbid media.
    domain_id : int
        The "domain_id" of a domain of the scene.
    request : dict
        "contract_revision" (4), "workflow_revision" (int > 0), "source_token"
        (the domain's current "radiation" or "static_physiology" state: a
        radiation state's leaves start at 0 K, a static-physiology state's at
        its owners' temperatures; keys other than the token's are ignored),
        "air_temperature" (K), "vapor_pressure" (Pa), "pressure" (Pa), "wind"
        (m s-1), "sky_lw_radiance" (isotropic
        longwave sky radiance, W m-2 sr-1), "rays_per_sample", "max_depth"
        (the longwave transfer), "max_iterations", "convergence_tolerance" (K:
        the iteration stops when no leaf moves more), "damping" (in (0, 1]:
        the share of each pass's step taken), "newton_max_iterations",
        "newton_tolerance" (K, each leaf's solve), and "owners": one dict per
        component, in component order, with "transport_medium_id",
        "transport_instance_id" (as in the radiation stage), "active" (0: its
        leaves keep the source temperatures), "emissivity" (0, 1],
        "sidedness" (1 to 2 faces that radiate and convect), "leaf_width" (m,
        > 0), "stomata_sides" (> 0), "sensible_derivative" (W m-2 K-1),
        "latent_coefficient" (W m-2 Pa-1, latent heat per Pa of vapour
        pressure deficit), "ground_heat" (W m-2) and "ground_heat_fraction"
        (the share of net radiation stored, in [0, 1]).
    
    Returns
    -------
    dict
        "state_token", "groups" (one dict per owner: "instance_id",
        "model_id", "leaf_area", "support", "converged" (samples) and "fields":
        the statistics of "temperature" (K), "absorbed_lw_top" (longwave the
        leaf absorbs), "sensible_heat", "latent_heat", "emitted_longwave" (W
        m-2 of leaf area), each {"mean", "sunlit_mean", "shaded_mean",
        "second_moment", "variance"}), "diagnostics", "backend", "workflow",
        "executor", "native", "converged" (whether the iteration met its
        tolerance within max_iterations) and "iterations".
    
    Raises
    ------
    KeyError
        A key is missing.
    ValueError
        A key its dict does not take (the message names the nearest
        accepted key); a stale or wrong-stage source token, a value out of its domain, owners
        that do not match the domain's components, damping and budgets that
        may leave a leaf below 36 K, an air temperature outside [150, 400] K
        (degrees Celsius given by mistake) or a sky longwave radiance above
        1e6 W m-2 sr-1.
    RuntimeError
        The Field-program requirements do not match the scene.
    
    Notes
    -----
    The state replaces the domain's current one. A failed or interrupted call
    changes nothing.
    """
def _execute_turbid_radiation_field_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex, request: dict) -> dict:
    """
    Shortwave absorbed by every leaf-area sample of a Turbid domain, as a
    sunlit and as a shaded leaf, and the probability that it is sunlit, by
    reverse ray tracing through the scene with the request's leaf optics.
    
    The result becomes the domain's current state, of stage "radiation"; it
    starts every chain of stages (radiation, then static physiology and/or
    energy balance, then sources; or radiation, then the joint solve).
    
    Parameters
    ----------
    scene : scene manager of this module
        A built scene holding the domain's optical turbid media, in its
        shortwave bands. Mesh surfaces take their material's optics of scene
        band b for request band b: a request has at most the scene's bands.
    domain_id : int
        The "domain_id" of a domain of the scene.
    request : dict
        "contract_revision" (4), "workflow_revision" (int > 0, recorded in the
        state), "wavelengths" (float32 [n], band centres in nm, strictly
        increasing; bands whose centre lies in 400 to 700 nm count as PAR),
        "band_widths" (nm, > 0), "direct_irradiance" (the sun's irradiance per
        band, W m-2 integrated over the band, on a plane normal to the beam),
        "sky_radiance" (isotropic sky radiance per band, W m-2 sr-1),
        "sun_direction" (3 floats, unit vector from the scene towards the sun),
        "rays_per_sample" (rays per hemisphere and band of each sample),
        "max_depth" (scattering events a walk follows: 16 or more for bright
        leaves in the near infrared, where 8 loses a few per cent), "seed"
        (int >= 0; the same seed repeats the state), and "owners": one dict
        per domain component, in component order, with its "instance_id",
        "model_id", "medium_id", "transport_medium_id" (index of its medium in
        `set_optical_turbid_media`), "transport_instance_id" (the scene
        instance of its hull), and per band "reflectance",
        "back_reflectance", "transmittance" (the leaves' optics, R + T <= 1 on
        each face) and "absorption_driver_fraction" (in [0, 1], the share of
        absorbed PAR that drives photosynthesis).
    
    Returns
    -------
    dict
        "state_token" (the new state's token: "state_id", "domain_id", "stage",
        the revisions, "scientific_fingerprint", "backend", "workflow",
        "executor", "native"; pass it to the next stage), "wavelengths",
        "units" ("W m-2 leaf area"), "diagnostics" ("components"), "groups"
        (one dict per owner: "instance_id", "model_id", "leaf_area" (m2),
        "support" (samples), "p_sun" (leaf-area mean sunlit probability) and,
        per band, the leaf-area means of what a sunlit leaf absorbs with both
        faces ("absorbed_sw_direct"), what a shaded leaf absorbs
        ("absorbed_sw_diffuse") and their mean weighted by each sample's
        sunlit probability ("absorbed_sw_expected"), W m-2 of leaf area),
        "backend", "workflow", "executor", "native", and the "field_program_*"
        keys when the scene has Field-program requirements.
    
    Raises
    ------
    KeyError
        A key is missing.
    ValueError
        A key its dict does not take (the message names the nearest
        accepted key); a value out of its domain, owners that do not match the domain's
        components, a relation part on an instance that does not hold the
        owner's medium (pass scene_relations to the domain build), or a
        direct irradiance or sky radiance above 1e6 (W m-2, W m-2 sr-1), far
        beyond any sun or sky.
    RuntimeError
        The Field-program requirements do not match the scene.
    
    Notes
    -----
    The state replaces the domain's current one: tokens of earlier states and
    fields built from them become stale. A failed call changes nothing.
    """
def _execute_turbid_static_physiology_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex, request: dict) -> dict:
    """
    Net assimilation, stomatal conductance, intercellular CO2 and fluorescence
    yield of every leaf-area sample of a Turbid domain, sunlit and shaded, at
    the owners' leaf temperatures with the absorbed PAR of a radiation state.
    
    Leaf solves that do not converge fail the call: in _engine_cpu any one, in
    the GPU modules all those of one owner. The result becomes the domain's
    current state, of stage "static_physiology".
    
    Parameters
    ----------
    scene : scene manager of this module
        A built scene holding the domain's optical turbid media.
    domain_id : int
        The "domain_id" of a domain of the scene.
    request : dict
        "contract_revision" (4), "workflow_revision" (int > 0),
        "radiation_token" (the domain's current "radiation" state; keys other
        than the token's are ignored),
        "max_iterations" (> 0; at most 100 with formulation 0), "tolerance"
        (> 0, of each leaf's iteration), "environment_fingerprint" (see
        `vorn.fingerprint.static_physiology_fingerprint`), and "owners": one
        dict per component, in component order, with "formulation" (int: 0
        the Scope formulation, jmax25 must be 0; 1 the capacity formulation,
        jmax25 > 0), "vcmax25", "jmax25", "rd25" (umol m-2 s-1 at 25 C),
        "ball_berry_slope", "ball_berry_intercept" (mol m-2 s-1),
        "quantum_yield" (in [0, 1]: it scales the fluorescence yield, phi_f
        in proportion to quantum_yield / 0.03 in the capacity formulation, and
        0 switches fluorescence off; it is not the quantum efficiency of
        photosynthesis), "active" (0: not solved), "fluorescent" (0: phi_f is
        0), "temperature_sunlit", "temperature_shaded" (K), "co2" (umol
        mol-1), "relative_humidity" (in [0, 1]), "pressure" (Pa), "oxygen"
        (mmol mol-1) and "vapor_pressure" (Pa).
    
    Returns
    -------
    dict
        "state_token", "groups" (one dict per owner: "instance_id",
        "model_id", "leaf_area", "support", "converged" (samples) and
        "fields": the statistics of "an" (umol m-2 s-1), "gs" (mol m-2 s-1),
        "ci" (umol mol-1) and "phi_f", each {"mean", "sunlit_mean",
        "shaded_mean", "second_moment", "variance"}), "diagnostics",
        "backend", "workflow", "executor", "native", "formulation" (uint8, one
        per owner), "environment_fingerprint" and "fingerprint_schema_version"
        (2).
    
    Raises
    ------
    KeyError
        A key is missing.
    ValueError
        A key its dict does not take (the message names the nearest
        accepted key); a stale or wrong-stage radiation token, a value out of its domain,
        an environment fingerprint that does not match the owners, or an active
        owner whose leaf model would read values no leaf has: a temperature
        outside [150, 400] K (degrees Celsius given by mistake; an idle owner's
        temperatures are not read), Vcmax25, Jmax25 or Rd25 above
        1e4 umol m-2 s-1, a Ball-Berry slope above 1e3 or intercept above
        100 mol m-2 s-1.
    RuntimeError
        Leaf solves that did not converge, or Field-program requirements that
        do not match the scene.
    
    Notes
    -----
    The state replaces the domain's current one. A failed call changes
    nothing.
    """
def _extend_turbid_samples_vulkan(context: VulkanContext, scene: VulkanSceneManager, artifact: str, domain_id: typing.SupportsInt | typing.SupportsIndex, config: dict) -> dict:
    """
    Add samples to a Turbid domain; for tests.
    
    Samples are drawn on `context` by `artifact`, the path of the SPIR-V shader turbid_sampling.spv (beside the trace shader: vorn/shaders when installed, else shaders/ in the build tree).
    """
def _fail_next_joint_generation_vulkan(scene: VulkanSceneManager) -> None:
    """
    Arms a one-shot failure of the next joint publication; for tests.
    """
def _fail_next_joint_result_validation_vulkan(scene: VulkanSceneManager, fault: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Arms a one-shot corruption (fault code 0 to 254; 255 disarms) of the next joint result, applied after its solve; for tests.
    """
def _integrate_srf(values: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], simulation_wavelengths: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], band_srf_wavelengths: collections.abc.Sequence, band_srf_responses: collections.abc.Sequence) -> numpy.typing.NDArray[numpy.float32]:
    """
    Integrate values over band spectral response functions; for tests.
    """
def _irradiance_receiver_contract() -> int:
    """
    The irradiance receiver contract constants; for tests.
    """
def _lookup_turbid_field_vulkan(manager: VulkanSceneManager, token: dict, positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], kind: str, owner_ids: typing.Any = None, medium_ids: typing.Any = None, resolved_alias_medium_ids: typing.Any = None) -> dict:
    """
    Look up a Turbid field at points; for tests.
    """
def _medium_region_stack_transitions(crossings: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex]]) -> list[tuple[int, int, int, float]]:
    """
    Region-stack transitions of a list of boundary crossings; for tests.
    """
def _preflight_turbid_sampling_vulkan(scene: VulkanSceneManager, config: dict) -> int:
    """
    Check a Turbid sampling config without sampling; for tests.
    """
def _set_turbid_commit_failure_vulkan(scene: VulkanSceneManager, stage: str) -> None:
    """
    Make the next commit of a Turbid stage fail; for tests.
    """
def _test_buffer_traffic_vulkan() -> dict:
    """
    Bytes the host has written into and read from Vulkan buffers since the module was loaded; for benchmarks.
    
    Returns
    -------
    dict
        "host_to_device_bytes", "device_to_host_bytes" (int).
    """
def _test_passive_source_contract_vulkan(scene: typing.Any, mode: typing.SupportsInt | typing.SupportsIndex, reflected: typing.SupportsFloat | typing.SupportsIndex, emitted: typing.SupportsFloat | typing.SupportsIndex, sif: typing.SupportsFloat | typing.SupportsIndex) -> dict:
    """
    Compose a passive source as the transport does; for tests.
    """
def _test_turbid_domain_id_exhaustion() -> dict:
    """
    What happens when Turbid domain ids run out; for tests.
    """
def _test_turbid_weighted_reduction_vulkan(scene: VulkanSceneManager, values: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], weights: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> dict:
    """
    A weighted reduction as the Turbid states make it; for tests.
    """
def _turbid_domain_revisions_vulkan(scene: VulkanSceneManager, domain_id: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    Revisions of a Turbid domain; for tests.
    """
def _validate_turbid_state_token_vulkan(scene: VulkanSceneManager, token: dict) -> dict:
    """
    Validate a Turbid state token; for tests.
    """
def assemble_mesh_sif_source_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Face-resolved SIF sources of the mesh primitives.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the primitives belong to.
    request : dict
        "material_slots" : int32 (n,), each primitive's excitation-emission
        matrix slot, -1 for none; "phi_f" : float32 (n,), fluorescence yield in
        [0, 1]; "apar_top", "apar_bottom" : float32 (n, X), what the normal
        (top) and reverse (bottom) face absorbed per excitation band;
        "forward_matrices", "backward_matrices" : float32 (materials, E, X),
        the excitation-emission matrices (forward: emitted on the other face).
    
    Returns
    -------
    dict
        "payload" : dict with "normal_source" and "reverse_source", float32
        (n * E,), element-major (the n rows of E emission bands, the band
        fastest): the SIF leaving each face, W m-2 sr-1 per band.
        "_execution" : dict, how the run was executed.
    
        set_primitive_sif_spectra_sided takes the faces band-major (all
        primitives of band 0 first), for the scene's n primitives in global
        order: pass ``normal_source.reshape(n, E).T.ravel()`` and the same of
        reverse_source, with n_sif_bands E.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
    """
def assemble_sif_source_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Assemble turbid-medium SIF source fields from leaf samples.
    
    The sources of the samples of each instance are averaged over a grid of
    cells laid over the instance's bounds and over leaf-normal orientation bins
    (theta_bins zenith x phi_bins azimuth; bin = azimuth + phi_bins x zenith):
    a cell or bin without samples takes the instance's mean.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the samples belong to.
    request : dict
        "positions", "normals" : float32 (S, 3), m and any non-zero length;
        "instance_ids" : int32 (S,), the instance (of I) each sample is in;
        "source", "direct_source" : float32 (B, S), band-major, the SIF each
        sample emits (W m-2 sr-1 per band) and its part due to the direct sun;
        "bounds_min", "bounds_max" : float32 (I, 3), m, and "grid_dims" : int32
        (I, 3), each instance's grid box and its cells nx, ny, nz (cell
        ix + nx (iy + ny iz)); "cell_stride" : int, cells reserved per instance
        (at least nx ny nz); "theta_bins", "phi_bins" : int.
    
    Returns
    -------
    dict
        "payload" : dict of flat arrays, row-major with the band fastest:
        "spatial_field" float32 [I, cell_stride, B], "orientation_field"
        float32 [I, bins, B], "joint_field" and "direct_joint_field" float32
        [I, cell_stride, bins, B], and the sample counts "spatial_counts"
        uint32 [I, cell_stride], "orientation_counts" [I, bins],
        "joint_counts" [I, cell_stride, bins].
        "_execution" : dict, how the run was executed.
    
        set_instance_sif_source_fields takes the fields band-major, [B, I, ...]:
        move the band axis first, for instance
        ``spatial_field.reshape(I, cell_stride, B).transpose(2, 0, 1).ravel()``
        (and ``joint_field.reshape(I, cell_stride, bins, B).transpose(3, 0, 1,
        2).ravel()``), with this request's bounds, grid_dims and counts, when
        the request covers every instance of the scene. The scene reads the
        fields only where set_instance_sif_spectra has given the instance a
        spectrum too.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
    """
def compile_lidar_survey(declaration: dict) -> dict:
    """
    Turn a LiDAR survey declaration into the pulses a LiDAR run fires.
    
    Parameters
    ----------
    declaration : dict
        "schema_revision" : int, 1.
        "scene_width", "scene_depth" : float, scene extent along x and y, m.
        "scanner" : dict
            "pulse_rate" (pulses per second), "scan_freq" (scan lines per
            second), "scan_angle" (half width of the cross-track sweep,
            degrees), "optics" ("rotating", else oscillating),
            "angular_resolution" (degrees of a static scan, or None).
        "platform" : dict
            "kind" ("aircraft", "uav", "tripod" or "vehicle"), "altitude"
            (default z of aircraft and uav pulses, m), "height" (default z of
            tripod and vehicle pulses, m), "speed" (along waypoint legs, m s-1).
        "legs" : list of dict
            {"kind": "waypoint", "x", "y", "z" (m, or None), "active" (bool)}
            or {"kind": "scan_position", "x", "y", "z", "azimuth_min",
            "azimuth_max", "zenith_min", "zenith_max" (degrees)}.
    
    Returns
    -------
    dict
        "pulses" : float32 (n, 6)
            Origin x, y, z (m) and unit direction x, y, z of each pulse, in
            firing order (the row is the pulse index).
        "times_seconds" : float64 (n,)
            Emission time of each pulse, s.
        "compiler_backend" : str; "native" : bool.
    
    Raises
    ------
    KeyError, TypeError
        For a missing key or a value of the wrong type.
    ValueError
        For an unknown schema, platform or leg kind, a key its dict does not
        take (the message names the nearest accepted key), or invalid values.
    
    Examples
    --------
    >>> survey = compile_lidar_survey(declaration)
    >>> origins = survey["pulses"][:, :3].ravel()  # flat (3N,), as the LiDAR runs take them
    >>> directions = survey["pulses"][:, 3:].ravel()
    """
def execute_energy_balance_process_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Energy-balance temperatures of every scene primitive, coupled with the
    longwave radiation the scene's surfaces exchange.
    
    The surfaces are described by material tables of L entries and one material
    per primitive. The temperatures are iterated with a damped fixed point: the
    longwave exchange is traced at the current temperatures (which become the
    scene's primitive temperatures), each active element's balance
    Rn - H - LE - G = 0 is solved by Newton's method, and the temperatures move
    towards the solution until the next step would be below
    "convergence_tolerance".
    
    Parameters
    ----------
    scene : scene manager of this module
        The built scene; its primitive temperatures and emissivities change.
    request : dict
        "primitive_material_ids" (int32 [n], each in [0, L)),
        "material_active" (uint8 [L]), "material_initial_temperature" (K),
        "material_emissivity", "material_sidedness" (1 or 2 faces),
        "material_sensible_derivative" (W m-2 K-1),
        "material_latent_coefficient" (W m-2 Pa-1), "material_ground_heat"
        (W m-2), "material_sw_albedo" (float32 [L] each);
        "precomputed_shortwave" (bool) with "absorbed_shortwave_top" and
        "absorbed_shortwave_bottom" (W m-2, [n]; else the shortwave is traced
        from "sw_direct" (W m-2 normal to the beam), "sw_diffuse_radiance"
        (W m-2 sr-1) and the sun direction "sun_dir_x", "sun_dir_y",
        "sun_dir_z"); "air_temperature" (K), "vapor_pressure" (Pa),
        "sky_lw_radiance" (W m-2 sr-1), "n_samples" (rays per element),
        "max_iterations", "convergence_tolerance" (K), "damping" (0, 1],
        "newton_max_iterations", "newton_tolerance" (K).
    
    Returns
    -------
    dict
        "payload" : dict of float32 arrays [n] (temperatures in K, fluxes in
        W m-2), "history" (one {"iteration", "max_dT"} per iteration) and the
        scalars "iterations", "converged", "final_max_temperature_change".
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
        Values no leaf, soil or sky has are refused too, naming the value and
        its bound: temperatures of leaves, soil and air outside [150, 400] K
        (degrees Celsius given by mistake), light above 1e6 (W m-2 or
        umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a
        Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1.
    
    Notes
    -----
    On success the scene's primitive emissivities are the expanded ones and
    its primitive temperatures the final ones; a call that fails (Ctrl-C
    included) leaves the scene unchanged.
    """
def execute_photosynthesis_process_dynamic_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Leaf temperature and photosynthesis of every scene primitive, coupled
    with the longwave radiation the scene's surfaces exchange.
    
    Each primitive is one element (instance order, then triangle order). The
    element temperatures are iterated with a damped fixed point: the scene's
    longwave exchange is traced at the current temperatures (which become the
    scene's primitive temperatures), each active element's leaf energy balance is
    solved together with its photosynthesis (capacity formulation), and the
    temperatures move towards the solution until the next step would be below
    "convergence_tolerance".
    
    Parameters
    ----------
    scene : scene manager of this module
        The built scene; its primitive temperatures and emissivities change.
    request : dict
        One-dimensional arrays over the n elements: "active", "fluorescent"
        (uint8 flags), "apar" (umol m-2 s-1), "absorbed_shortwave" (W m-2),
        "initial_temperature" (K), "emissivity", "sidedness" (1 or 2 faces),
        "leaf_width" (m), "stomata_sides", "vcmax25", "jmax25" (> 0 for active
        elements), "rd25", "ball_berry_slope", "ball_berry_intercept",
        "quantum_yield", and the sunlit/shaded split "sunlit_fraction",
        "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"
        (used when "conditional" is True); scalars "co2" (ppm),
        "relative_humidity", "air_temperature" (K), "vapor_pressure",
        "pressure" (Pa), "wind" (m s-1), "sky_lw_radiance" (W m-2 sr-1),
        "n_samples" (rays per element), "max_iterations",
        "convergence_tolerance" (K), "damping" (0, 1],
        "physiology_max_iterations", "physiology_tolerance".
    
    Returns
    -------
    dict
        "payload" : dict of float32 arrays (n,) ("temperature" K, "an", "gs",
        "ci", "phi_f", "apar", sunlit/shaded parts, longwave and heat fluxes in
        W m-2) and the scalars "iterations", "converged",
        "final_max_temperature_change"; elements that are not active report 0
        assimilation and fluxes.
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
        Values no leaf, soil or sky has are refused too, naming the value and
        its bound: temperatures of leaves, soil and air outside [150, 400] K
        (degrees Celsius given by mistake), light above 1e6 (W m-2 or
        umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a
        Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1.
    
    Notes
    -----
    On success the scene's primitive emissivities are the request's and its
    primitive temperatures the final ones; a call that fails (Ctrl-C included)
    leaves the scene unchanged.
    """
def execute_photosynthesis_process_static_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Photosynthesis of every element from absorbed spectra at
    given sunlit and shaded temperatures (the static, decoupled process).
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the elements belong to.
    request : dict
        "absorbed_top", "absorbed_bottom", "absorbed_direct" : float32
        (n, bands), absorbed irradiance per band of each element's faces and
        its direct part, W m-2.
        "wavelengths" : float32 (bands,), band centres, nm.
        "sunlit_fraction" : float32 (n,).
        "material_ids" : int32 (n,); "material_active", "material_fluorescent"
        : uint8 (L,); "formulation" : uint8 (L,) contiguous, one photosynthesis
        formulation code per material.
        "absorption_driver_fraction" : float32.
        "selected_absorbed_top", "selected_absorbed_bottom",
        "selected_absorbed_direct" : float32 (n, bands), optional, and
        "absorption_partition_valid" : uint8, optional.
        "temperature_sunlit", "temperature_shaded" : float32 (n,), K.
        "vcmax25", "jmax25", "rd25" (umol m-2 s-1), "ball_berry_slope",
        "ball_berry_intercept", "quantum_yield" : float32 (L,) per material.
        "co2" (ppm), "relative_humidity" (0-1), "pressure" (Pa), "oxygen"
        (mmol mol-1), "vapor_pressure" (Pa), "tolerance" : float;
        "max_iterations" : int.
    
    Returns
    -------
    dict
        "payload" : dict of (n,) arrays: float32 "temperature" (K), "an"
        (umol m-2 s-1), "gs" (mol m-2 s-1), "phi_f", "apar", "apar_total"
        (umol m-2 s-1) and their "_sunlit"/"_shaded" parts, "sunlit_fraction",
        "temperature_sunlit", "temperature_shaded", "an_sunlit", "an_shaded";
        "active_mask", "converged", "formulation"; "environment_fingerprint"
        and the int "fingerprint_schema_version".
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
        Values no leaf, soil or sky has are refused too, naming the value and
        its bound: temperatures of leaves, soil and air outside [150, 400] K
        (degrees Celsius given by mistake), light above 1e6 (W m-2 or
        umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a
        Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1.
    """
def extract_absorbed_par_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Absorbed PAR of every element from its absorbed spectra.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the elements belong to.
    request : dict
        "absorbed_top", "absorbed_bottom", "absorbed_direct" : float32
        (n, bands), absorbed irradiance per band, W m-2; "wavelengths" :
        float32 (bands,), nm; "sunlit_fraction" : float32 (n,);
        "material_ids" : int32 (n,); "material_active" : uint8 (L,);
        "absorption_driver_fraction" : float32; optional
        "selected_absorbed_top", "selected_absorbed_bottom",
        "selected_absorbed_direct" (float32 (n, bands)) and
        "absorption_partition_valid" (uint8).
    
    Returns
    -------
    dict
        "payload" : dict of float32 (n,) arrays "apar", "apar_total",
        "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded"
        (umol m-2 s-1).
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
        Values no leaf, soil or sky has are refused too, naming the value and
        its bound: temperatures of leaves, soil and air outside [150, 400] K
        (degrees Celsius given by mistake), light above 1e6 (W m-2 or
        umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a
        Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1.
    """
def finalize_sif_process_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Fluorescence yield of every element from its absorbed spectra.
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the elements belong to.
    request : dict
        "absorbed_top", "absorbed_bottom" : float32 (n, bands), absorbed
        irradiance per band, W m-2; optional "selected_absorbed_top",
        "selected_absorbed_bottom" (float32 (n, bands)) and
        "absorption_partition_valid" (uint8); "material_ids" : int32 (n,);
        "material_phi_f" : float32 (L,), fluorescence yield per material;
        "selected_band_indices" : int32, the excitation bands; optional
        "element_phi_f" : float32 (n,), per-element yields.
    
    Returns
    -------
    dict
        "payload" : dict with "phi_f" float32 (n,), and "absorbed_top",
        "absorbed_bottom", "absorption_partition" float32 (n, selected bands).
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
    """
def list_vulkan_devices() -> list:
    """
    The Vulkan devices of this machine and whether the
    engine can use them.
    
    Returns
    -------
    list of dict
        One dict per physical device: "device_index" (the ``device`` to pass to
        VulkanContext, -1 if unusable), "physical_index", "name", "vendor_id",
        "device_id", "device_type", "is_discrete", "api_version",
        "device_local_memory_mb" (MiB), "has_compute_queue",
        "has_acceleration_structure", "has_ray_query",
        "has_buffer_device_address", "compatible", "unavailable_reason" (str).
    """
def solve_physiology_vulkan(scene: VulkanSceneManager, request: dict) -> dict:
    """
    Photosynthesis, stomatal conductance and fluorescence yield of elements
    at given temperatures (optionally with their leaf energy balance).
    
    Parameters
    ----------
    scene : scene manager of this module
        The scene the elements belong to.
    request : dict
        "apar" : float32 (n, bands), absorbed PAR, umol m-2 s-1.
        "temperature" : float32 (n,), leaf temperature, K.
        "co2" (ppm), "relative_humidity" (0-1), "vpd" (Pa), "pressure" (Pa),
        "wind" (m s-1), "vcmax25", "jmax25", "rd25" (umol m-2 s-1),
        "ball_berry_slope", "ball_berry_intercept", "quantum_yield" : float32
        (n,) each.
        "max_iterations" : int, "tolerance" : float.
        "dynamic_energy_balance" : bool, optional; when True also
        "absorbed_shortwave", "absorbed_longwave" (W m-2), "air_temperature"
        (K), "vapor_pressure" (Pa), "emissivity", "sidedness", "leaf_width"
        (m), "stomata_sides" : float32 (n,) each.
    
    Returns
    -------
    dict
        "payload" : dict of float32 (n,) arrays "an" (net assimilation,
        umol m-2 s-1), "gs" (stomatal conductance, mol m-2 s-1), "ci"
        (intercellular CO2, ppm), "phi_f" (fluorescence yield), "converged";
        with the energy balance also "temperature" (K), "net_radiation",
        "sensible_heat", "latent_heat" (W m-2).
        "_execution" : dict, how the run was executed.
    
    Raises
    ------
    KeyError, ValueError
        For a missing key, a key the request does not take (the message
        names the nearest accepted key) or an array of the wrong shape or value.
        Values no leaf, soil or sky has are refused too, naming the value and
        its bound: temperatures of leaves, soil and air outside [150, 400] K
        (degrees Celsius given by mistake), light above 1e6 (W m-2 or
        umol m-2 s-1), Vcmax25, Jmax25 or Rd25 above 1e4 umol m-2 s-1, a
        Ball-Berry slope above 1e3 or intercept above 100 mol m-2 s-1.
    """
HAS_EMBREE: bool = False
HAS_OPTIX: bool = False
HAS_VULKAN: bool = True
TURBID_MAX_SAMPLE_BUDGET: int = 4194303
__version__: str = '3.0.7'
