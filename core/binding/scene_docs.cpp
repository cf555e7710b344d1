/*
 * Builds the Python docstrings of the scene methods, so that several binding modules can share one
 * set of texts although their argument names, accepted shapes and error types differ. A constant
 * table holds a summary and the numpydoc sections for each method, with placeholders in braces
 * where modules differ. On a request, the row is looked up by name, its summary is possibly
 * swapped for the module's own wording, and the placeholders are filled from the module's
 * SceneArgumentRules. The finished text is kept in a mutex-guarded map keyed by the address of the
 * rules and the method name, so later requests return the same pointer without composing again.
 */
#include "core/binding/scene_docs.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::binding {
namespace {

// One row of the docstring table. The three pointers refer to string literals, which live as long
// as the program, so rows can be handed around by pointer and are neither copied nor freed. The
// split into summary and sections exists because a module may replace the first paragraph while
// the sections below it stay common to all modules.
struct SceneDoc {
    // The key of the lookup, compared exactly and with case. A method that is merely an alias
    // therefore needs a row of its own: refit_instances sits beside refit_ias, and has_gpu_meshes
    // beside has_meshes.
    const char* method;
    // This text is passed over when the module's rules supply wording for the method. It may not
    // be the place for facts a reader must see in every module; those belong in the sections,
    // which are appended in either case.
    const char* summary;   // first paragraph, unless the module words it itself
    // Must not be null, because compose reads its first character to decide whether to append it.
    // An entry with nothing to add uses "" and then gets no trailing blank lines. The text may
    // also open with prose before the first heading, as set_repetitive and
    // set_primitive_emissivities do; that prose becomes the second paragraph of the docstring.
    const char* sections;  // Parameters, Returns, Raises, Examples
};

// Lengths are in scene units (metres), angles as stated, band values in the
// units of the spectral table (the sun's block sets the radiance unit).
// The sampling parameters and result both texture methods share.
constexpr const char* kTextureSampling = R"doc(mapping : int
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
)doc";

// The array takes its size from its rows, and their order matters only for the reader. Each name
// should appear once, since the search stops at the first match. A raw literal ends at )doc" and
// not at a plain parenthesis: in add_mesh the text closes with scene.add_instance(mesh) and the
// second parenthesis belongs to the delimiter. Words in braces, such as {xform}, are placeholders
// that compose fills. Codes, defaults, units and shapes are plain text that nothing here ties to
// the bound functions, so a change in behaviour needs a matching edit, also in rows that repeat a
// text.
constexpr SceneDoc kDocs[] = {
    {"__init__", "Create an empty scene.", ""},
    {"add_mesh", "Add a triangle mesh to the scene's mesh table; instances place it in the world.",
     R"doc(Parameters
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
>>> scene.add_instance(mesh))doc"},
    {"add_instance", "Place a mesh in the world, translated and uniformly scaled.",
     R"doc(Parameters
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
    Index of the new instance (instance indices count in the order added).)doc"},
    {"add_instance_xform", "Place a mesh in the world with an affine transform.",
     R"doc(Parameters
----------
mesh_id : int
    Index returned by ``add_mesh``.
{xform} : array_like of float32, 12 values
    3 x 4 row-major affine matrix [R | t] from the mesh frame to the world,
    translation t in metres ({xform_shape}).

Returns
-------
int
    Index of the new instance.

Raises
------
ValueError
    If the transform does not hold 12 values.)doc"},
    {"add_instances_xform",
     "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST "
     "added instance.",
     R"doc(Parameters
----------
mesh_id : int
    Index returned by ``add_mesh``.
{xforms} : array_like of float32, shape (N, 12)
    One 3 x 4 row-major affine matrix [R | t] per row, translation in metres.

Returns
-------
int
    Index of the first added instance; the others follow consecutively.

Raises
------
{xforms_error}
    If the array is not (N, 12).)doc"},
    {"update_instance_transform", "Replace the transform of an existing instance (refit_ias applies it).",
     R"doc(Parameters
----------
{id} : int
    Instance index returned by an ``add_instance*`` method.
{xform} : array_like of float32, 12 values
    New 3 x 4 row-major affine matrix [R | t], translation in metres
    ({xform_shape}).

Raises
------
ValueError
    If the transform does not hold 12 values.)doc"},
    {"refit_ias", "Apply changed instance transforms to the built scene and recompute its bounds.",
     "Raises\n------\nRuntimeError\n    If the scene is not built (CPU and CUDA scenes)."},
    {"refit_instances", "Same as ``refit_ias``.", "Raises\n------\nRuntimeError\n    If the scene is not built (CPU and CUDA scenes)."},
    {"set_num_bands", "Set the scene's number of spectral bands.",
     R"doc(Parameters
----------
num_bands : int
    Number of bands B; every spectral block of the table holds B values.)doc"},
    {"add_material", "Add a surface material whose band values are read from the spectral table.",
     R"doc(Parameters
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
    If ``surface_id`` is unknown, or given for a type other than 14.)doc"},
    {"add_texture2d", "Add a sampled 2-D texture (scalar or spectral) to the texture table.",
     R"doc(Parameters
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
{texture_sampling}
Raises
------
ValueError
    If an array is not flat or the wavelengths are not positive and increasing.)doc"},
    {"add_rgb_texture2d", "Add an RGB texture turned into spectra through an RGB-to-spectrum model.",
     R"doc(Parameters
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
{texture_sampling}
Raises
------
ValueError
    If an array is not flat.)doc"},
    {"bind_material_texture", "Make a texture the source of one property of a material.",
     R"doc(Parameters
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
    If the material, quantity, texture or fallback kind is invalid.)doc"},
    {"upload_spectral_params", "Replace the scene's flat spectral parameter table.",
     R"doc(Parameters
----------
parameters : array_like of float32, flat
    The whole table; materials, the sun, the sky and media address it by
    offset in blocks of B band values (B from ``set_num_bands``). The sun's
    block is its irradiance per band (W m^-2 per band sets the radiance unit
    of every result), reflectances and transmittances are fractions.{spectral_shape}

Examples
--------
>>> scene.set_num_bands(2)
>>> scene.upload_spectral_params(np.float32([1000, 800, 0.1, 0.4]))  # sun, soil
>>> scene.add_material(0, 2))doc"},
    {"update_spectral_params", "Overwrite part of the spectral parameter table in place.",
     R"doc(Parameters
----------
offset : int
    Index of the first value to overwrite.
parameters : array_like of float32, flat
    New values for [offset, offset + len(parameters)).{spectral_shape})doc"},
    {"geometry_build_revision", "Revision of the traced geometry; every build and refit raises it.",
     R"doc(Returns
-------
int
    The revision; equal values mean the same traced geometry.)doc"},
    {"set_emitter", "Set the scene's sun (the only emitter).",
     R"doc(Parameters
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
moves the sun of a built scene at once).)doc"},
    {"update_emitter_direction", "Change the sun direction, keeping its spectrum.",
     R"doc(Parameters
----------
direction : array_like of float32, 3 values
    Direction from the scene towards the sun (need not be unit length).

Raises
------
ValueError
    If ``direction`` holds fewer than three values.)doc"},
    {"set_sensor", "Set the camera of the backward (image) runs.",
     R"doc(Parameters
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
{cam_xform} : array_like of float32, 16 values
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
>>> scene.build())doc"},
    {"set_sky", "Give the scene an isotropic sky of the spectral block at an offset (clears the other skies).",
     R"doc(Parameters
----------
spectral_offset : int
    Offset of the sky's radiance block in the spectral table: B values,
    the isotropic sky radiance per band (radiance units of the table).)doc"},
    {"set_directional_sky", "Use a tabulated directional sky (clears the parametric sky; the plain sky stays).",
     R"doc(Parameters
----------
spectral_offset : int
    Offset of the sky table in the spectral table: per band 16 zenith rows
    (0 to 90 degrees in steps of 6) of 32 azimuth columns (steps of 11.25
    degrees, measured from -y towards +x), radiance; 512 values per band,
    band after band.)doc"},
    {"set_hw_sky", "Use a parametric sky, normalised to its zenith radiance (clears the other skies).",
     R"doc(Parameters
----------
spectral_offset : int
    Offset of the sky model's parameters in the spectral table: 10 values
    per band, band after band.
sun_x, sun_y, sun_z : float
    Direction towards the sun.)doc"},
    {"set_repetitive", "Repeat the scene periodically in x and y.",
     R"doc(The tile [0, scene_x_size] x [0, scene_y_size] repeats; instances
that hang over its walls are seen whole, the parts over a wall where the
neighbouring repetitions put them (the build adds copies of them moved by a
whole tile, whose hits count as the instance itself). On a built scene, a
tile that changes those copies leaves the scene to be built again.

Parameters
----------
{num_repetitions} : int
    Repetition count (0 for a single, non-repeated scene): the most walls a
    path may cross.
scene_x_size, scene_y_size : float
    Period of the repetition in x and y, metres.)doc"},
    {"repetitive_config", "The scene's periodic repetition.",
     R"doc(Returns
-------
tuple of (int, float, float)
    Repetition count, x period (m) and y period (m).)doc"},
    {"sensor_config", "The current sensor settings.",
     R"doc(Returns
-------
dict
    "type", "width", "height" (int), "ortho_width", "ortho_height" (m),
    "fov" (radians), "projection_type" (int), "camera_to_world" (16 floats,
    row-major 4 x 4).)doc"},
    {"set_measurement_plane", "Set the height of the plane that BRF and albedo runs measure at.",
     R"doc(Parameters
----------
height : float
    Height of the horizontal plane, metres (z).)doc"},
    {"build", "Build the acceleration structures and tables; required before any run or query.",
     R"doc(Raises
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
the refusal until a build succeeds.)doc"},
    {"clear_for_reuse",
     "Drop the materials, spectral table, textures, media, sun and skies (band count 0), keeping the geometry, "
     "the sensor and per-primitive state, for a new set of materials.",
     ""},
    {"build_reuse_gas", "Recompile the material tables without rebuilding the geometry (after clear_for_reuse).",
     ""},
    {"build_reuse_geometry", "Same as ``build_reuse_gas``.", ""},
    {"is_built", "Whether the scene has been built.",
     "Returns\n-------\nbool\n    True once ``build`` (or ``build_reuse_gas``) has run; a later refused build "
     "leaves it, and runs refuse the scene until a build succeeds."},
    {"has_meshes", "Whether the scene holds any mesh.", "Returns\n-------\nbool\n    True if a mesh was added."},
    {"has_gpu_meshes", "Same as ``has_meshes``.", "Returns\n-------\nbool\n    True if a mesh was added."},
    {"num_instances", "Number of instances.", "Returns\n-------\nint\n    Instances added so far."},
    {"total_triangles", "Sum of the triangle counts of all meshes (each mesh once).",
     "Returns\n-------\nint\n    Triangles over the mesh table."},
    {"max_height", "Top of the scene bounds.", "Returns\n-------\nfloat\n    Largest z of the built scene, metres."},
    {"min_height", "Bottom of the scene bounds.",
     "Returns\n-------\nfloat\n    Smallest z of the built scene, metres."},
    {"aabb", "Bounds of the built scene.",
     R"doc(Returns
-------
tuple of two tuples of float
    ((min x, min y, min z), (max x, max y, max z)), metres.)doc"},
    {"n_primitives", "Number of scene primitives: the triangles of every instance.",
     "Returns\n-------\nint\n    Sum over instances of their mesh's triangle count."},
    {"instance_triangle_counts", "Triangle count of each instance's mesh.",
     "Returns\n-------\nlist of int\n    One entry per instance, in instance order."},
    {"get_instance_primitive_offsets", "First global primitive index of each instance.",
     R"doc(Returns
-------
list of int or ndarray of int32
    n_instances + 1 entries: 0, then the running sums of the instance
    triangle counts; instance i owns primitives [offsets[i], offsets[i+1]).)doc"},
    {"is_populate_primitive_soa", "Whether build fills the per-primitive tables.",
     "Returns\n-------\nbool\n    True if the per-primitive tables are (or will be) filled."},
    {"set_populate_primitive_soa", "Choose whether the next build fills the per-primitive tables.",
     R"doc(Parameters
----------
enabled : bool
    True to fill them (needed by energy-balance, SIF and RRT runs).)doc"},
    {"get_primitive_mat_ids", "Material index of every primitive.",
     "Returns\n-------\nndarray of int32, shape (n_primitives,)\n    In global primitive order."},
    {"get_primitive_areas", "World-space area of every primitive.",
     "Returns\n-------\nndarray of float32, shape (n_primitives,)\n    Areas in m^2, global primitive order."},
    {"get_primitive_normals", "World-space unit normal of every primitive.",
     "Returns\n-------\nndarray of float32, shape (n_primitives, 3)\n    (B - A) x (C - A), normalised."},
    {"primitive_geometry", "World-space geometry of every primitive.",
     R"doc(Returns
-------
dict
    "vertices" float32 (n, 3, 3) corners A, B, C in metres; "normals"
    float32 (n, 3) unit normals; "areas" float32 (n,) m^2; "material_ids",
    "instance_ids", "primitive_ids" int32 (n,) (primitive_ids is the
    triangle's index within its mesh).)doc"},
    // Media.
    {"set_optical_turbid_media", "Replace the scene's optical turbid media and the material-to-medium map.",
     R"doc(Parameters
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
RuntimeError until ``build`` is called again.)doc"},
    {"set_homogeneous_medium", "Turn an existing medium into a homogeneous (non-vegetation) medium.",
     R"doc(Parameters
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
RuntimeError until ``build`` is called again.)doc"},
    {"num_optical_turbid_media", "Number of optical turbid media.", "Returns\n-------\nint\n    Media set so far."},
    {"material_medium_ids", "The material-to-medium map.",
     "Returns\n-------\nlist of int\n    Per material, its medium index or -1."},
    {"optical_turbid_medium", "The record of one medium.",
     R"doc(Parameters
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
    If ``medium_id`` is out of range.)doc"},
    {"sample_combined_free_path", "Sample a free path through overlapping turbid media (a test of the sampling).",
     R"doc(Parameters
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
    direction does not hold three values.)doc"},
    {"conditional_hotspot_transmittance", "Hot-spot transmittance along an observation path given the source path.",
     R"doc(Parameters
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
    If ``medium_id`` is out of range.)doc"},
    // Thermal and fluorescence state.
    {"set_thermal_mode", "Switch the scene to thermal emission, with the bands' wavelengths.",
     R"doc(Parameters
----------
enabled : bool
    True for thermal (emitted) radiance, False for reflected radiance;
    anything but a bool (a number, NaN) is refused with TypeError.
wavelengths : list of float
    Centre wavelength of each band, nm (Planck emission is evaluated
    there, W m^-2 sr^-1 nm^-1 times emissivity).)doc"},
    {"thermal_mode", "Whether thermal mode is on.", "Returns\n-------\nbool\n    True in thermal mode."},
    {"band_wavelengths", "Band wavelengths given to ``set_thermal_mode``.",
     "Returns\n-------\nlist of float\n    One wavelength per band, nm."},
    {"set_primitive_emissivities", "Set a longwave emissivity per primitive.",
     R"doc(In thermal mode a built-in surface's primitive emits and reflects
(1 - emissivity) with it in every band, in place of its material's.

Parameters
----------
emissivities : array_like of float32, shape (n_primitives,)
    Emissivity in [0, 1], global primitive order.

Raises
------
{one_dimension_error}
    "emissivities must be 1D" if the array is not one-dimensional.
ValueError or RuntimeError
    If its length is not ``n_primitives()``.)doc"},
    {"get_primitive_emissivities", "The per-primitive emissivities set.",
     "Returns\n-------\nndarray of float32, shape (n_primitives,) or (0,)\n    Emissivities, global primitive order."},
    {"clear_primitive_emissivities", "Remove the per-primitive emissivities (materials apply again).", ""},
    {"set_primitive_temperatures", "Set a temperature per primitive (used in thermal mode).",
     R"doc(In thermal mode a built-in surface's primitive emits at it, whatever
its material's own temperature (none, 0, included).

Parameters
----------
temperatures : array_like of float32, shape (n_primitives,)
    Surface temperature, K, global primitive order.

Raises
------
{one_dimension_error}
    "temperatures must be 1D" if the array is not one-dimensional.
ValueError or RuntimeError
    If its length is not ``n_primitives()``.)doc"},
    {"clear_primitive_temperatures", "Remove the per-primitive temperatures (materials apply again).", ""},
    {"get_primitive_temperatures", "The per-primitive temperatures set.",
     "Returns\n-------\nndarray of float32, shape (n_primitives,) or (0,)\n    Temperatures, K."},
    {"set_primitive_sif_spectra", "Set a solar-induced fluorescence emission spectrum per primitive.",
     R"doc(Both faces emit it. Fluorescence is imaged in SIF-only mode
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
    If the length is not n_sif_bands * n_primitives.)doc"},
    {"set_primitive_sif_spectra_sided", "Set face-resolved SIF spectra per primitive.",
     R"doc(Fluorescence is imaged in SIF-only mode (set_sif_only_mode), and only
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
    If a face does not hold n_sif_bands * n_primitives values.)doc"},
    {"set_primitive_fluorescence_state_sided",
     "Publish absorbed PAR, absorption, yield and face-resolved SIF of every primitive at once.",
     R"doc(Parameters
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
    If an array has the wrong length.)doc"},
    {"clear_primitive_sif_spectra", "Remove the per-primitive SIF spectra.", ""},
    {"set_instance_turbid_thermal_state", "Set the thermal state of turbid-medium instances.",
     R"doc(Parameters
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
    outside its bounds; the previous state is then kept.)doc"},
    {"clear_instance_turbid_thermal_state", "Remove the per-instance turbid thermal state.", ""},
    {"set_instance_sif_spectra", "Set a SIF emission spectrum per turbid-medium instance.",
     R"doc(Every leaf of a leaf region instance emits its instance's spectrum,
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
    If the length is not n_sif_bands * num_instances.)doc"},
    {"clear_instance_sif_spectra", "Remove the per-instance SIF spectra.", ""},
    {"set_instance_sif_source_fields", "Set spatially and directionally resolved SIF sources of turbid instances.",
     R"doc(A leaf at a collision in a leaf region instance emits the joint field's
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
    If the arrays do not match the stated sizes.)doc"},
    {"clear_instance_sif_source_fields", "Remove the per-instance SIF source fields.", ""},
    {"set_sif_only_mode", "Make backward runs return fluorescence alone.",
     R"doc(Parameters
----------
enabled : bool
    True to return pure SIF emission, with reflected sun and sky light
    suppressed.)doc"},
    {"num_emitters", "Number of emitters (0 or 1).", "Returns\n-------\nint\n    1 once ``set_emitter`` was called."},
    {"trace_closest", "Closest hit of each ray in the built scene.",
     R"doc(Parameters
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
    hit False.{reflectance}

Raises
------
ValueError
    If the arrays are not both (N, 3) with the same N.

Examples
--------
>>> hits = scene.trace_closest(np.float32([[0.5, 0.5, 10]]), np.float32([[0, 0, -1]]))
>>> hits["t"][hits["hit"]]  # distances of the rays that hit)doc"},
    {"set_field_program_requirements", "Declare what the scene's compiled field program requires.",
     R"doc(Parameters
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
    SHA-256 of the program's identity.)doc"},
};

// Returns the row for an exact method name, or null if the table has none. The pointer refers into
// kDocs and stays valid for the whole run. The name must be a non-null, terminated string because
// strcmp reads it. A special name such as trace_closest_with_reflectance has no row, so compose
// has to translate it before calling this.
const SceneDoc* find(const char* method) {
    // A linear scan is enough here: scene_doc keeps the composed text, so a given module and
    // method normally pass through this loop once and not on each request for the docstring. The
    // loop variable is a reference on purpose, as the address of a copy would dangle after the
    // return.
    for (const SceneDoc& d : kDocs)
        if (std::strcmp(d.method, method) == 0) return &d;
    // Null leaves the decision about an unknown name to the caller; compose turns it into an
    // exception that carries the name.
    return nullptr;
}

// Replaces each occurrence of key in text, in place, and leaves the text alone when the key is
// absent, which is why compose can run the full list of replacements on any method. The key must
// not be empty: an empty key matches at every position, so with a non-empty value the loop would
// insert without end. The value may be empty, which simply deletes the key.
void replace_all(std::string& text, const std::string& key, const std::string& value) {
    // The search resumes behind the inserted value, not at its start, so a value that itself
    // contains the key is not expanded again and the loop ends. With the text "{id} : int", the
    // key "{id}" and a value of 11 characters, the match is at 0, the replacement covers 4
    // characters, and the next search starts at 11, on the space before the colon.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

// Gives the Python exception name printed under a Raises heading. It only words the documentation
// and raises nothing itself, so the rule it reads has to agree with what the module's binding
// really throws. The result is a string literal and needs no release.
const char* error_name(SceneArgumentRules::Error e) {
    // Everything other than runtime_error reads as ValueError. If the enumeration gains another
    // value, this line has to learn it, or the docstring will name ValueError for it.
    return e == SceneArgumentRules::Error::runtime_error ? "RuntimeError" : "ValueError";
}

// The Vulkan scene's trace_closest also returns the reflectance of each hit.
constexpr const char* kWithReflectance = "trace_closest_with_reflectance";

// Makes the complete docstring of one method for one module: pick the row, choose the first
// paragraph, append the sections, then fill the placeholders over the whole text. Because filling
// comes last, a module's own first paragraph may use the same placeholders as the table. Throws
// std::logic_error when the table has no row for the name. It keeps no state, and scene_doc calls
// it while holding its lock, so it must not call scene_doc in turn.
std::string compose(const SceneArgumentRules& rules, const char* method) {
    // The flag has to be taken before the name is changed on the next line, since afterwards the
    // two variants of trace_closest can no longer be told apart. It is used again only when the
    // {reflectance} placeholder is filled.
    const bool reflectance = std::strcmp(method, kWithReflectance) == 0;
    // Both variants share the trace_closest row, and the module's own wording is looked up under
    // that name too. Only the local pointer changes: scene_doc builds its map key from the name it
    // was given, so the two variants are still stored as separate texts.
    if (reflectance) method = "trace_closest";
    // The search uses the name after the translation above. Moving it up would make
    // trace_closest_with_reflectance fail, because that name has no row.
    const SceneDoc* d = find(method);
    // A bound method without a row is a programming error, not bad user input, hence logic_error.
    // Whoever adds a method that asks for its docstring here must add a row to kDocs as well. The
    // message carries the translated name, so a missing trace_closest row would be reported under
    // that name for both variants.
    if (d == nullptr) throw std::logic_error(std::string("scene_doc: no docstring for ") + method);
    // Chooses the module's own first paragraph, if it has one. For add_instances_xform a non-null
    // instance_transforms_doc in the rules comes first, and scene_method_doc is then not called at
    // all. For other methods, or when that field is null, scene_method_doc decides. A null result
    // means that the module has no wording of its own and the table's summary applies.
    const char* own = std::strcmp(method, "add_instances_xform") == 0 && rules.instance_transforms_doc != nullptr
                          ? rules.instance_transforms_doc
                          : scene_method_doc(rules, method);
    // Only null falls back to the summary; an own text that is empty but not null would be used as
    // it is. From here on the work is done on a separate string, so the replacements below never
    // touch the literals of the table, which serve the other modules too.
    std::string text = own != nullptr ? own : d->summary;
    // The two line breaks leave one blank line, which ends the summary paragraph and lets
    // documentation tools recognise the heading that follows. Without the test, a row such as
    // __init__ would end in stray blank lines. The std::string around the first literal is
    // required, because two plain character pointers cannot be added.
    if (*d->sections != '\0') text += std::string("\n\n") + d->sections;
    // The placeholder stands directly behind "hit False." in the Returns section, so the added
    // text starts with a space to continue that sentence, and its second line is indented by four
    // spaces to remain inside the description of the dict. For plain trace_closest the empty value
    // removes the placeholder and leaves the sentence as it was.
    replace_all(text, "{reflectance}",
                reflectance ? " \"reflectance\" float32 (N, bands): the reflectance of\n"
                              "    the surface hit in each band (0 for a miss)."
                            : "");
    // Inserts the parameters and the Returns section shared by add_texture2d and
    // add_rgb_texture2d. The block ends with a line break and the placeholder is followed by
    // another, which together give the blank line before Raises; dropping either would glue the
    // two sections together. It goes in ahead of the module-specific keys, so a placeholder added
    // to the shared block would still be filled by the calls below.
    replace_all(text, "{texture_sampling}", kTextureSampling);
    // The keys include both braces, so similar names do not disturb each other: "{xform}" is not
    // found inside "{xforms}", "{xform_shape}" or "{cam_xform}". Without the braces, replacing
    // xform first would damage all of those. This one names the 12-value argument in
    // add_instance_xform and update_instance_transform.
    replace_all(text, "{xform}", rules.instance_transform_arg);
    // Names the (N, 12) array argument of add_instances_xform. This and the other argument names
    // should equal the keyword names the module binds, since a user will copy them from the help
    // text into a call.
    replace_all(text, "{xforms}", rules.instance_transforms_arg);
    // Names the first argument of update_instance_transform. Later calls scan the text again,
    // including values inserted earlier, so an argument name in the rules must not itself contain
    // one of the placeholders handled further down.
    replace_all(text, "{id}", rules.instance_id_arg);
    // Names the 16-value camera matrix argument of set_sensor; the other arguments of that method
    // are written out in the table and are the same for every module.
    replace_all(text, "{cam_xform}", rules.camera_transform_arg);
    // Names the repetition count of set_repetitive, whose two period arguments keep fixed names in
    // the table.
    replace_all(text, "{num_repetitions}", rules.repetitions_arg);
    // Fills the parentheses behind the 12-value transforms. With flat_12 the row reads
    // "translation t in metres (shape (12,))", and with another rule it reads "(any shape of 12
    // values, read row-major)". The value carries no brackets of its own around the phrase, as the
    // table already has them. The Raises text about not holding 12 values is the same in both
    // cases.
    replace_all(text, "{xform_shape}",
                rules.instance_transform_shape == SceneArgumentRules::TransformShape::flat_12
                    ? "shape (12,)"
                    : "any shape of 12 values, read row-major");
    // Stands as the exception heading in the Raises section of add_instances_xform, for an array
    // that is not (N, 12). It has its own rule, separate from the one for one-dimensional arrays
    // below, so a module can report the two failures with different exception types.
    replace_all(text, "{xforms_error}", error_name(rules.instance_transforms_error));
    // Used by set_primitive_emissivities and set_primitive_temperatures for an array with the
    // wrong number of dimensions. The entry below it in both rows, for a wrong length, is fixed
    // text and does not follow this rule.
    replace_all(text, "{one_dimension_error}", error_name(rules.one_dimension_error));
    // Follows the full stop that ends the parameters description in upload_spectral_params and
    // update_spectral_params. The strict wording starts a new line with four spaces, so it stays
    // part of that description; the lenient wording starts with one space and continues the same
    // line, for example "are fractions. Any shape is read in row-major order."
    replace_all(text, "{spectral_shape}",
                rules.spectral_params_one_dimension ? "\n    Must be one-dimensional (else ValueError)."
                                                    : " Any shape is read in row-major order.");
    // A new placeholder in the table needs its own replace_all call before this point, because a
    // key that no call handles stays in the docstring with its braces. The string is returned by
    // value and becomes the stored entry in scene_doc.
    return text;
}

}  // namespace

// Returns the finished docstring of a method for the module that owns the given rules, composing
// it on first use. May be called from several threads. The caller does not own the pointer and
// must not free it. The address of rules identifies the module, so the object must stay in place
// and unchanged while docstrings are requested: a later edit to its fields would not alter a text
// already made, and two equal rules objects at different addresses get separate entries. The
// method name must not be null.
const char* scene_doc(const SceneArgumentRules& rules, const char* method) {
    // Composed once per module and method; the binding library copies the
    // text, but keeping it makes the pointer valid for any caller.
    static std::mutex lock;
    // A std::map keeps its nodes where they are when others are inserted, so the characters of a
    // stored string do not move, even a short one held inside the string object. A container that
    // relocates its elements, such as a vector of strings, would break pointers returned earlier.
    // Nothing erases entries, so the texts last until static objects are destroyed at program
    // exit. The key holds a copy of the method name, which lets the caller's buffer go away after
    // the call.
    static std::map<std::pair<const SceneArgumentRules*, std::string>, std::string> made;
    // Held from the lookup to the return, including the time spent composing, so a second thread
    // that asks for the same text waits and does not see an entry that is still being filled.
    // std::mutex is not recursive: calling scene_doc from compose, or from anything compose calls,
    // would lock it twice on one thread.
    const std::lock_guard<std::mutex> hold(lock);
    // One search serves both cases: an existing entry is returned untouched with added false,
    // while a new key gets an empty string and added true. An ordinary insert would need the
    // composed text beforehand, and so would do the work on each call.
    auto [it, added] = made.try_emplace({&rules, method});
    // Receives the name as the caller gave it, so compose can still recognise
    // trace_closest_with_reflectance. Filling only new entries saves time and also protects
    // earlier callers: assigning to a string again could free the buffer their pointers refer to.
    if (added) it->second = compose(rules, method);
    // Points into the string stored in the map, not into a local copy, so it remains usable after
    // the lock is released. Stored texts are only read from then on, which is why callers may use
    // the pointer without locking.
    return it->second.c_str();
}

}  // namespace vorn::binding
