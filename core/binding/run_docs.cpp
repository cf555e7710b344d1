/*
 * Assembles the docstrings of the simulation runs from constant tables, so a parameter reads the
 * same in the runs that list it. run_doc finds a run's row and joins its summary, its extended
 * description if it has one, the Parameters entries named by the caller, and the row's text from
 * Returns on. flux_run_doc starts from that result and inserts the tallies that fit the backend.
 * Both find their places by searching for exact headings, so the wording, indentation and line
 * breaks of the table strings are part of the logic. Names missing from the tables raise
 * std::logic_error.
 */
#include "core/binding/run_docs.h"

#include <cstring>
#include <stdexcept>

namespace vorn::binding {
namespace {

// One row of the parameter table. Both pointers refer to string literals, which live as long as
// the program, so lookup can hand out `text` without copying it.
struct Entry {
    // The key a caller lists, which need not be the name printed: "flux_terrain_instance_id"
    // prints an entry headed terrain_instance_id, so the flux run can describe that parameter
    // differently from the "terrain_instance_id" row. "sun_dir_x" prints one entry for sun_dir_x,
    // sun_dir_y and sun_dir_z; the other two have no row, and listing them makes run_doc throw.
    const char* name;
    // The finished entry: a "name : type" line, then description lines indented by four spaces,
    // with no newline at the end because run_doc adds the separators. The indentation matters
    // beyond looks: doc_with_scene_parameter takes a scene entry to end at the first line that
    // does not start with four spaces, so an unindented line inside the entry would be left behind
    // when the entry is replaced.
    const char* text;
};

// One Parameters entry per parameter name, shared by every run and module.
constexpr Entry kParameters[] = {
    {"scene", "scene : scene manager of this module\n    The built scene to run on."},
    {"spp", "spp : int\n    Samples (camera paths) per pixel."},
    {"max_depth", "max_depth : int\n    Most scattering events followed along a path."},
    {"rr_depth", "rr_depth : int\n    Path depth from which Russian roulette may end a path."},
    {"progress",
     "progress : callable, optional\n"
     "    Called on the calling thread as progress(done, total, elapsed_ms)\n"
     "    (int, int, float milliseconds); an exception it raises ends the run\n"
     "    and propagates. It may read the scene (trace rays) but not change\n"
     "    it: a change asked for while it runs, by it or by another thread,\n"
     "    raises RuntimeError naming the run. Ctrl-C also ends the run\n"
     "    (KeyboardInterrupt)."},
    {"outputs",
     "outputs : iterable of str\n"
     "    Products besides \"radiance\" (always made): \"standard_error\",\n"
     "    \"event_aov\", \"scattering_order\"."},
    {"max_output_order",
     "max_output_order : int\n    Highest scattering order kept separately with \"scattering_order\"."},
    {"directions",
     "directions : array_like of float32, shape (3N,)\n"
     "    N observation directions, flat (x0, y0, z0, x1, ...), each pointing\n"
     "    from the scene towards the sensor (z > 0); need not be unit length."},
    {"num_photons", "num_photons : int\n    Photons (or paths) in the whole run."},
    {"nx", "nx : int\n    Grid cells along x over the run's horizontal extent."},
    {"ny", "ny : int\n    Grid cells along y over the run's horizontal extent."},
    {"layer_heights",
     "layer_heights : array_like of float32, shape (L + 1,)\n"
     "    Increasing z boundaries of the L horizontal layers, metres (no\n"
     "    default: pass it by keyword when nx or ny are left out)."},
    {"num_bands", "num_bands : int\n    Number of bands B tallied: the scene's first B bands (1 to the scene's\n"
                  "    band count)."},
    {"per_leaf", "per_leaf : bool\n    Also tally the power absorbed by each triangle and medium (\"leaf\")."},
    {"brf_directions",
     "brf_directions : array_like of float32, shape (3 * num_brf_dirs,)\n"
     "    Upward observation directions, flat (x, y, z) per direction."},
    {"num_brf_dirs", "num_brf_dirs : int\n    Number of observation directions in ``brf_directions``."},
    {"prob_sun",
     "prob_sun : float\n    Share of photons launched from the sun, in [0, 1]; the rest come from\n"
     "    the sky."},
    {"terrain_instance_id",
     "terrain_instance_id : int\n    Instance that is the terrain (its absorption is \"terrain\", and it\n"
     "    counts as soil); -1 for none."},
    {"flux_terrain_instance_id",
     "terrain_instance_id : int, keyword only, default 0\n"
     "    Instance whose every hit is booked as \"terrain\" where the run returns\n"
     "    the absorption tallies (see Returns), inside the grid or not (instance\n"
     "    0: the ground a scene usually adds first); -1 for none, when the hits\n"
     "    of every instance inside the grid go to \"grid\". There an id naming no\n"
     "    instance raises IndexError."},
    {"track_incident", "track_incident : bool\n    Also return the emitted power \"incident\"."},
    {"decompose",
     "decompose : bool\n    Also split the grid or downwelling map into sun (direct) and sky\n"
     "    (diffuse) photons."},
    {"max_bounces", "max_bounces : int\n    Interactions recorded per photon; 0 records all."},
    {"num_samples", "num_samples : int\n    Samples per pixel."},
    {"num_threads", "num_threads : int\n    Worker threads; 0 uses every hardware thread (results do not depend\n"
                    "    on it)."},
    // LiDAR.
    {"pulse_origins", "pulse_origins : array_like of float32, shape (3 * num_pulses,)\n"
                      "    Pulse origins, flat (x, y, z) per pulse, metres."},
    {"pulse_directions", "pulse_directions : array_like of float32, shape (3 * num_pulses,)\n"
                         "    Unit pulse directions, flat (x, y, z) per pulse."},
    {"pulse_times", "pulse_times : array_like of float64, shape (num_pulses,)\n"
                    "    Emission time of each pulse, seconds (finite)."},
    {"num_pulses", "num_pulses : int\n    Number of pulses (at most 2**24)."},
    {"beam_half_angle_rad", "beam_half_angle_rad : float\n    Half divergence angle of the beam, radians, in [0, pi/2) (a value\n"
                            "    past it, such as 30 meant as degrees, is refused with ValueError)."},
    {"beam_samples_per_dim",
     "beam_samples_per_dim : int\n    Grid size of the Gaussian-weighted samples across the beam footprint:\n"
     "    (n + 1)^2 grid points, at most 2**31 - 1 (n at most 46339)."},
    {"pulse_energy", "pulse_energy : float\n    Energy of a pulse, J."},
    {"sensor_area", "sensor_area : float\n    Receiver aperture area, m^2."},
    {"range_resolution", "range_resolution : float\n    Width of a range bin, metres."},
    {"min_range", "min_range : float\n    Start of the recorded range window, metres."},
    {"max_range", "max_range : float\n    End of the recorded range window, metres."},
    {"num_wavelengths", "num_wavelengths : int\n    Wavelengths (bands) recorded per bin."},
    {"pulse_fwhm_ns", "pulse_fwhm_ns : float\n    Full width at half maximum of the pulse, ns (receiver smoothing)."},
    {"peak_threshold", "peak_threshold : float\n    Smallest waveform value (summed over wavelengths) that is a return."},
    {"max_returns_per_pulse", "max_returns_per_pulse : int\n    Most returns extracted per pulse."},
    {"direct_mode", "direct_mode : bool\n    First-hit returns only, without waveforms (the waveform is zeros)."},
    // Energy balance and leaf RRT.
    {"n_samples", "n_samples : int\n    Hemisphere rays per element."},
    {"n_bands", "n_bands : int\n    Number of bands B."},
    {"band_type",
     "band_type : int\n    0 shortwave with the direct sun, 1 longwave (sky and surface\n"
     "    emission), other values shortwave without the direct sun."},
    {"sun_irradiance",
     "sun_irradiance : float or array_like of float32\n    Direct sun irradiance on a plane normal to the beam, W m^-2 (one value,\n"
     "    or one per band in the multiband runs); None or empty for no sun."},
    {"sky_diffuse_radiance",
     "sky_diffuse_radiance : float or array_like of float32\n    Isotropic sky radiance, W m^-2 sr^-1 (one value, or one per band);\n"
     "    None or empty for a dark sky."},
    {"sky_lw_radiance", "sky_lw_radiance : float\n    Longwave sky radiance, W m^-2 sr^-1."},
    {"sky_directional_table",
     "sky_directional_table : array_like of float32, shape (B, 16, 32), optional\n"
     "    Sky radiance per band on 16 zenith rows (0 to 90 degrees in steps of\n"
     "    6) of 32 azimuth columns (11.25 degrees, from -y towards +x). The CPU\n"
     "    module's run_energy_balance_multiband_cpu also takes the B * 16 * 32\n"
     "    values flat."},
    {"sun_dir_x", "sun_dir_x, sun_dir_y, sun_dir_z : float\n    Direction towards the sun (need not be unit length)."},
    {"two_sided", "two_sided : bool\n    Also compute the back (bottom) face of every element."},
    {"sw_albedos",
     "sw_albedos : array_like of float32, shape (n_primitives,), optional\n"
     "    Shortwave albedo per element, for a second bounce of the direct sun."},
    {"sw_reflectance", "sw_reflectance : array_like of float32, optional\n"
                       "    Front-face reflectance per element (band-major for several bands)."},
    {"sw_back_reflectance", "sw_back_reflectance : array_like of float32, optional\n"
                            "    Back-face reflectance per element (band-major)."},
    {"sw_transmittance", "sw_transmittance : array_like of float32, optional\n"
                         "    Transmittance per element (band-major)."},
    {"positions", "positions : array_like of float32, shape (S, 3)\n    Leaf sample positions, metres."},
    {"normals", "normals : array_like of float32, shape (S, 3)\n    Leaf normals of the samples (any finite, non-zero length)."},
    {"medium_ids", "medium_ids : array_like of int32, shape (S,)\n    Medium holding each sample."},
    {"instance_ids", "instance_ids : array_like of int32, shape (S,)\n    Instance holding each sample."},
    {"active_medium_offsets",
     "active_medium_offsets : array_like of int32, shape (S + 1,)\n"
     "    Sample s overlaps the media active_medium_ids[offsets[s]:offsets[s+1]]."},
    {"active_medium_ids", "active_medium_ids : array_like of int32\n    Concatenated overlapping media of the samples."},
    {"active_instance_ids", "active_instance_ids : array_like of int32\n    Their instances, paired with active_medium_ids."},
    {"rays_per_sample", "rays_per_sample : int\n    Reverse random walks per leaf sample and band, at least 1."},
    {"medium_reflectance",
     "medium_reflectance : array_like of float32, shape (M * B,) or (M, B)\n"
     "    Leaf front reflectance of media 0 .. M - 1 per band, medium-major,\n"
     "    used at leaf collisions and for the samples' absorptance in place\n"
     "    of the media's materials; media from M on (all of them when the\n"
     "    three arrays are empty) take their material's optics. Given, the\n"
     "    CUDA module wants shape (n_media, B), one row per medium of the scene."},
    {"medium_back_reflectance",
     "medium_back_reflectance : array_like of float32, shaped as medium_reflectance\n"
     "    Leaf back-face reflectance, medium-major."},
    {"medium_transmittance",
     "medium_transmittance : array_like of float32, shaped as medium_reflectance\n"
     "    Leaf transmittance, medium-major."},
    {"thermal_mode", "thermal_mode : bool\n    Trace longwave emission instead of the sun and sky."},
    {"instance_lw_radiance",
     "instance_lw_radiance : array_like of float32, shape (num_instances,)\n"
     "    Longwave radiance emitted by each instance's leaves, W m^-2 sr^-1."},
    {"instance_emissivity",
     "instance_emissivity : array_like of float32, shape (num_instances,)\n    Leaf emissivity of each instance."},
    // Microwave.
    {"frequency", "frequency : float\n    Radar or radiometer frequency, Hz."},
    {"n_channels", "n_channels : int\n    Polarisation channels of the image (see above)."},
    {"air_temperature", "air_temperature : float\n    Air temperature, K."},
    {"include_atmosphere", "include_atmosphere : bool\n    Add the atmosphere's emission and attenuation."},
    {"atm_tau", "atm_tau : float\n    Nadir atmospheric optical depth (0: no atmosphere)."},
    {"mw_soil_params", "mw_soil_params : array_like of float32, shape (S, 10 to 12)\n"
                       "    Soil rows, microwave materials 0 .. S - 1: sand and clay fractions, volumetric\n"
                       "    moisture (0 to 1), roughness H_r, exponents N_V and N_H, mixing Q, surface and\n"
                       "    deep temperature (K), permittivity model (0 Mironov-type, 2 Hallikainen-type\n"
                       "    in active runs, else Dobson-type), RMS height (m; missing or 0: 0.008),\n"
                       "    unused (_evaluate_microwave_soil's parameters)."},
    {"mw_veg_params", "mw_veg_params : array_like of float32, shape (V, 6 or 8)\n"
                      "    Vegetation rows, microwave materials S .. S + V - 1: kappa_H (1/m), albedo,\n"
                      "    temperature (K), three reserved, kappa_V (1/m), extinction of U and V (1/m);\n"
                      "    six columns: kappa_H for all three. Each is the medium inside the closed hull\n"
                      "    whose faces carry a material mapped to it."},
    {"mw_trunk_params", "mw_trunk_params : array_like of float32, shape (T, 7)\n"
                        "    Trunk rows, microwave materials S + V on: radius (m), length (m), gravimetric\n"
                        "    wood moisture, temperature (K), axis x, y, z. The trunk's mesh is the\n"
                        "    surface rays meet (a cylinder of that radius and length, or a box around it)."},
    {"material_map", "material_map : array_like of int32, shape (n_materials,)\n"
                     "    Microwave material of each optical material: soil rows first, then vegetation,\n"
                     "    then trunk rows; -1 for none. Given, it covers every material a mesh uses;\n"
                     "    empty, every surface is a black body at the air temperature."},
    {"mw_veg_mueller_luts", "mw_veg_mueller_luts : list\n"
                            "    Per vegetation row (missing entries: none): None for the isotropic phase, or\n"
                            "    a tuple (lut, cdf_cts, cdf_dphi) of float32 arrays of shapes (n_cti, n_cts,\n"
                            "    n_dphi, 4, 4), (n_cti, n_cts) and (n_cti, n_cts, n_dphi): the phase matrix\n"
                            "    over bins of the incident and scattered vertical cosines and their azimuth\n"
                            "    difference, and the cumulative weights the scattered direction is drawn by\n"
                            "    (the guide's Mueller tables)."},
    {"mw_trunk_mueller_luts", "mw_trunk_mueller_luts : list\n"
                              "    Per trunk row: None (the Fresnel wood surface), or (lut, cdf_cts, cdf_dphi[,\n"
                              "    specular]) as for vegetation (its diffuse scattering, about the surface's\n"
                              "    normal), specular a float32 (n_cos, 4, 4) reflection matrix per bin of the\n"
                              "    cosine of incidence."},
    {"_mw_veg_lut_dims", "_mw_veg_lut_dims : object, optional\n    Ignored; kept for older callers."},
};

// One row of the run table. run_doc does not print `rest` in one piece: it cuts it at the Returns
// heading and puts the Parameters section between the two parts.
struct Run {
    // The key run_doc compares exactly, case included. It is not the name of a Python function:
    // the key "forward" stands for the run that the CUDA note below calls simulate_forward.
    const char* name;
    // Printed first unless the caller passes a summary of its own. It carries no newline; run_doc
    // adds the blank line after it.
    const char* summary;
    // Either starts with the Returns heading or has its description separated from that heading by
    // exactly one blank line, since run_doc cuts two characters there. In the "flux" row the
    // "_execution" entry must keep its spelling and its four-space indentation, because
    // flux_run_doc searches for it.
    const char* rest;  // extended description, then Returns, Raises, Examples
};

// Keys must be unique: the search in run_doc goes through the whole table and keeps the last
// match, so a second row with the same key would hide the first. Only "brf" and "forward" have a
// description before Returns; the other rows start with the heading.
constexpr Run kRuns[] = {
    {"backward", "Render the sensor image by backward path tracing.",
     R"doc(Returns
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
    and no instance Turbid thermal state. Such leaves emit nothing.)doc"},
    {"brf", "Radiance leaving the scene towards each observation direction, by backward tracing.",
     R"doc(Each direction is imaged by an orthographic 32 x 32 camera over the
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
    [0, X] x [0, Y], and the warning names both centres.)doc"},
    {"forward", "Trace photons from the sun and sky into the scene and tally where their power goes.",
     R"doc(The grid spans the periodic cell of set_repetitive (else the orthographic
sensor's footprint) in x and y, with nx x ny columns cut by the layers.
Tallies are power, W per band with the sun's block in W m^-2; divide a
layer's absorbed power by the incident power for its fAPAR.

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
    For fewer than two layer boundaries.)doc"},
    {"flux", "Trace photons and map the up- and downwelling power over the horizontal grid.",
     R"doc(Returns
-------
dict
    "downwelling", "upwelling" : float32 (ny, nx, bands)
        Power arriving at and leaving interactions in each column cell, W
        per band (divide by the cell area for W m^-2); axis 0 is y.
    "downwelling_direct", "downwelling_diffuse" : float32 (ny, nx, bands)
        Downwelling split into sun and sky photons (only with decompose).
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    For non-positive grid sizes or counts, a prob_sun outside [0, 1], a
    num_bands above the scene's band count, or a grid without extent.
MemoryError
    If the results would need more than the machine's physical memory.)doc"},
    {"four_component", "Classify each pixel of an orthographic image as sunlit/shaded soil/leaf.",
     R"doc(Returns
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
    modules classify through media, the leaves in them as vegetation.)doc"},
    {"lidar", "Simulate LiDAR pulses: full waveforms and the discrete returns found in them.",
     R"doc(Returns
-------
dict
    "waveform" : float32 (num_pulses, num_bins, num_wavelengths)
        Received energy per range bin after the receiver's Gaussian
        smoothing; bin k covers min_range + k * range_resolution.
    "points" : float32 (num_returns, 8)
        One row per return: x, y, z (m), intensity, return number, number
        of returns of the pulse, range (m), pulse index.
    "num_bins", "num_returns" : int
    "_transient_timeline" : dict
        Summary of the returns' emission and arrival times, s.
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    If the pulse arrays do not hold 3 x num_pulses values, pulse_times is
    missing, not num_pulses long or not finite, or a setting is invalid.
OverflowError
    If the beam grid holds more samples than a pulse's 32-bit count
    (beam_samples_per_dim above 46339), or beam_samples_per_dim,
    num_wavelengths or max_returns_per_pulse is outside the int32 range
    (the message names the argument and the range).)doc"},
    {"energy_balance", "Irradiance on the front and back faces of every element (one per instanced triangle).",
     R"doc(Returns
-------
tuple of ndarray
    (top, bottom): float32 (n_primitives,) irradiance on the front and
    back faces, W m^-2; bottom is empty when two_sided is False.

Raises
------
ValueError
    If an array does not hold the stated number of values.)doc"},
    {"energy_balance_multiband", "Shortwave absorbed per band by the front and back faces of every element.",
     R"doc(Returns
-------
dict
    "payload" : tuple of ten arrays
        top, bottom (float32 (B, n_primitives), absorbed, W m^-2, diffuse
        plus direct), direct_top, direct_bottom (their unshadowed direct
        part), sunlit_fraction (float32 (n_primitives,)), then the
        absorption-partition copies partitioned_top, partitioned_bottom,
        partitioned_direct_top, partitioned_direct_bottom and
        partition_valid (empty (0, 0) unless the Field program asks).
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    If an array does not hold the stated number of values.)doc"},
    {"turbid_leaf_rrt", "Radiation absorbed by the faces of leaf samples inside turbid media, by reverse random walks.",
     R"doc(Returns
-------
dict
    "payload" : tuple
        (top, bottom, direct_top, direct_bottom), float32 (B, S) absorbed
        irradiance of the upper and lower leaf faces and their direct
        parts, W m^-2, then sunlit_probability, float32 (S,).
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    If the arrays do not match the sample count or the media, a sample
    stands at a non-finite position or has a normal without direction, or
    n_bands is above the scene's band count.)doc"},
    {"microwave", "Passive microwave brightness temperature image.",
     R"doc(Returns
-------
dict
    "payload" : float32 (height, width, n_channels)
        Brightness temperature, K; channels 1 (T_H + T_V) / 2, 2 T_H and
        T_V, 4 T_H, T_V, U, V (H along the camera's x axis across each
        ray).
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    For n_channels other than 1, 2 or 4, spp below 1, a material_map
    entry that is neither -1 nor a row of the microwave materials, a
    material_map that does not cover the scene's materials, an input
    outside its physical domain ("microwave input is outside its physical
    domain: mw_soil_params[0, 7] = 22 (must be in [150, 400] K:
    temperatures are in K, not degrees Celsius)": the frequency in Hz,
    temperatures, sand, clay and moisture fractions, extinction, albedo,
    atm_tau, trunk radius and length), a vegetation hull a repetitive
    scene cannot model (the message names the fix), or a sensor whose
    rays start inside a vegetation hull.)doc"},
    {"active_microwave", "Active monostatic radar backscatter image.",
     R"doc(Returns
-------
dict
    "payload" : float32 (height, width, n_channels)
        Linear sigma0 (dimensionless; 10 log10 for dB); channels 1 total
        power, 4 HH, HV, VH, VV (first received, second sent).
    "_execution" : dict
        How the run was executed.

Raises
------
ValueError
    As simulate_microwave (n_channels 1 or 4), and for a material_map that
    gives any optical material a vegetation row: this run models soil and
    trunk surfaces only (the Vulkan run_microwave_wavefront gives
    vegetation's first-order backscatter).)doc"},
};

// What each module's flux run returns beside the maps: the CPU module the
// absorption tallies of scenes with media, the Vulkan module those of every
// scene, the CUDA module none.
constexpr const char* kFluxTalliesHead = R"doc(    "grid", "grid_direct", "grid_diffuse" : float32 (ny, nx, bands)
        %SCENES%: power absorbed in each column cell, W per
        band, and its parts from sun and sky photons.
    "leaf" : float32 (triangles + media, bands)
        %SCENES%: power absorbed per global triangle inside the
        grid (the terrain's rows stay 0), then per medium.
    "terrain", "escaped", "incident" : float32 (bands,)
        %SCENES%: power absorbed by instance terrain_instance_id
        wherever it lies (0 with -1), leaving the scene, and emitted, W.
        incident = leaf rows + terrain + escaped, less the power of paths
        ended by max_depth and of absorption outside the grid.
)doc";
// Continues the "terrain", "escaped", "incident" entry that ends kFluxTalliesHead: eight spaces
// are the indentation of an entry's description, so this text belongs directly after it. The
// closing newline keeps the "_execution" entry on a line of its own once the tallies are inserted.
constexpr const char* kFluxVulkanMeshNote = R"doc(        Without media (and without a tabulated or parametric sky),
        "incident" is the power of the sources the photons sample and
        "escaped" is incident less "grid" and "terrain".
)doc";
// Takes the place of the tally entries, so it is indented like an entry, by four spaces, and ends
// with a newline for the same reason as the note above. It holds no %SCENES% marker, and the
// branch that uses it does no replacement.
constexpr const char* kFluxCudaNote = R"doc(    (No absorption tallies: the forward run, simulate_forward, gives them.)
)doc";

// Scans [begin, end) for the row whose name equals `name` exactly and returns its text, a pointer
// into the table that the caller must not free. An unknown name gives null rather than an empty
// string, so the caller can tell it apart and report it.
const char* lookup(const Entry* begin, const Entry* end, const char* name) {
    // The table has no required order, so the scan is linear and stops at the first match. With a
    // duplicated key the earlier row would win, the reverse of the run search in run_doc.
    for (const Entry* e = begin; e != end; ++e)
        if (std::strcmp(e->name, name) == 0) return e->text;
    // Has to be tested before use: appending a null character pointer to a std::string is
    // undefined behaviour.
    return nullptr;
}

}  // namespace

// Joins the sections from top to bottom. run_doc("flux", {"nx", "ny"}) gives the flux summary, a
// blank line, the Parameters heading with its underline, the nx entry, the ny entry, a blank line,
// then the row's text from Returns to its end. With "brf" the description of the 32 x 32 camera
// would stand between the summary and Parameters. An unknown run or parameter throws, and no text
// is returned.
std::string run_doc(const char* run, std::initializer_list<const char*> parameters, const char* summary) {
    // Points into kRuns and owns nothing; null stands for no match until the loop below sets it.
    const Run* found = nullptr;
    // Compares the characters, not the addresses: equal literals in different source files may lie
    // at different addresses.
    for (const Run& r : kRuns)
        if (std::strcmp(r.name, run) == 0) found = &r;
    // Tested before the row is read below, where a null pointer would be dereferenced. The
    // logic_error marks a wrong key as a mistake in the calling code, and the message carries the
    // key.
    if (found == nullptr) throw std::logic_error(std::string("run_doc: unknown run ") + run);
    // Null selects the row's own summary; an empty string does not, and would leave the docstring
    // starting with a blank line. The choice is copied into a string so that the sections can be
    // appended to it.
    std::string text = summary != nullptr ? summary : found->summary;
    // A run's extended description (before its Returns) follows the summary.
    const std::string rest = found->rest;
    // The underline is part of the search, so the word Returns within a description is not taken
    // for the heading. Three outcomes matter below: 0 when the row starts with the heading, as in
    // "backward"; a larger index when a description comes first, as in "forward"; npos when there
    // is no such section.
    const std::size_t returns = rest.find("Returns\n-------");
    // A description "ABC" followed by a blank line puts the heading at index 5, and substr(0, 3)
    // gives "ABC" without its two newlines. Index 0 has to be kept out: 0 - 2 would wrap to a huge
    // unsigned length, and substr would copy the whole row in front of Parameters although its
    // Returns part is appended again at the end.
    if (returns != std::string::npos && returns > 0) text += "\n\n" + rest.substr(0, returns - 2);
    // An empty list leaves the heading out altogether. Given such a text, doc_with_run_context
    // finds no Parameters section and puts its entry after the first blank line instead.
    if (parameters.size() > 0) {
        // No newline after the underline, as each entry brings its own in front. Once the first
        // entry is added, the heading, its underline and that newline form exactly the text
        // doc_with_run_context searches for.
        text += "\n\nParameters\n----------";
        // Entries appear in the order of the list, not of the table, and a name listed twice is
        // printed twice. Keeping the list in step with the bound function's signature is up to the
        // caller; nothing here compares them.
        for (const char* p : parameters) {
            // std::end points one past the last row, matching lookup's half-open range. The size
            // comes from the array's type, so rows added to the table are covered without a count
            // to update.
            const char* entry = lookup(std::begin(kParameters), std::end(kParameters), p);
            // A name without a row stops the whole docstring instead of being skipped, so a
            // misspelt parameter does not silently go missing from it. The partly built text is
            // dropped with the exception.
            if (entry == nullptr) throw std::logic_error(std::string("run_doc: unknown parameter ") + p);
            // Starts the entry on its own line, with no blank line between entries. For "scene"
            // the newline is also needed by doc_with_scene_parameter, whose search text begins
            // with one.
            text += "\n";
            text += entry;
        }
    }
    // The table texts end without a newline, so two of them make exactly one blank line before the
    // next section, whether a summary, a description or a parameter entry came last.
    text += "\n\n";
    // From the heading on, this keeps Returns, Raises and, where the row has it, Warns. Without
    // the heading the whole row is appended here; the description step above was skipped in that
    // case, so nothing is printed twice.
    text += returns == std::string::npos ? rest : rest.substr(returns);
    return text;
}

// Adds to the flux docstring what the run of `backend` returns beside the maps. optix gets the
// short note, vulkan the tally entries marked "Every scene" plus the mesh note, and whatever else
// is passed gets the entries marked "Scenes with media only". A new backend identity would
// therefore be documented like the CPU module until it has a branch of its own.
std::string flux_run_doc(BackendIdentity backend, std::initializer_list<const char*> parameters) {
    // No summary is passed, so the row's own is used. A wrong name in `parameters` throws from
    // here, before the tallies are chosen.
    std::string text = run_doc("flux", parameters);
    // A string rather than a pointer to one of the constants, because the tally text may be edited
    // and extended before it is inserted.
    std::string tallies;
    if (backend == BackendIdentity::optix) {
        tallies = kFluxCudaNote;
    } else {
        // Copies the constant, so the markers are replaced in this call's copy and the next call
        // finds them again.
        tallies = kFluxTalliesHead;
        // Stands in front of a colon in the finished text, as in "Every scene: power absorbed in
        // each column cell". The wording must not contain the marker itself, or the loop below
        // would not end.
        const std::string scenes = backend == BackendIdentity::vulkan ? "Every scene" : "Scenes with media only";
        // 8 is the length of "%SCENES%". The head holds the marker three times, once per entry,
        // and each round searches from the beginning until none is left. "Every scene" has 11
        // characters, so for vulkan the text grows by 3 x 3 = 9; the other wording has 22 and adds
        // 3 x 14 = 42.
        for (std::size_t at = tallies.find("%SCENES%"); at != std::string::npos; at = tallies.find("%SCENES%"))
            tallies.replace(at, 8, scenes);
        // Has to follow the head, whose last entry it qualifies. Put in front, its lines would
        // read as part of the "downwelling_direct", "downwelling_diffuse" entry that precedes the
        // tallies.
        if (backend == BackendIdentity::vulkan) tallies += kFluxVulkanMeshNote;
    }
    // Before the execution record, the last entry of Returns.
    const std::size_t at = text.find("    \"_execution\" : dict", text.find("Returns\n-------"));
    // Covers two cases: without a Returns heading the inner find gives npos, and a search starting
    // there finds nothing, so `at` is npos as well. Starting at the heading also keeps a mention
    // of the entry in the text before it from being taken for the place. Without this check,
    // insert would throw std::out_of_range, which says nothing about the cause.
    if (at == std::string::npos) throw std::logic_error("flux_run_doc: no execution entry");
    // The search text includes the four leading spaces, so `at` is the start of that line and the
    // tallies go in as whole lines. They end with a newline, which leaves the "_execution" entry
    // on the next line with its indentation intact. insert returns a reference to `text`, and the
    // caller receives a copy of it.
    return text.insert(at, tallies);
}

}  // namespace vorn::binding
