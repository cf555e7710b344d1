/*
 * Holds the help texts of the Turbid stage functions and builds two further kinds at run time. The
 * fixed texts are raw string literals, so their line breaks, indentation and headings are part of
 * the value. joint_thermo_physiology_doc splices two notes from its caller into the joint solve's
 * text, and turbid_device_sampling_doc inserts two parameter entries into a text it is given. The
 * second finds its places by searching for the Parameters heading and the scene entry, which ties
 * it to the layout of that text. Both return new strings and change no shared state.
 */
#include "core/binding/turbid_docs.h"

#include <sstream>

namespace vorn::binding {

// The request and config dicts described here correspond to the keys accepted by
// parse_turbid_descriptions and parse_turbid_sampling, so a key added or renamed there has to
// change here too. Offset tables have one entry more than there are components: two boxes of 8
// vertices and 12 triangles each, stored one after the other, take component_vertex_offsets [0, 8,
// 16] and component_triangle_offsets [0, 12, 24], so that component 1 owns vertices 8 to 15.
const char* const kTurbidDomainsDoc = R"doc(Build a batch of Turbid canopy domains: sample the leaf area inside each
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
scene : scene manager of this module
    The scene the domains belong to; it need not be built.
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
its states and fields stale.)doc";

// The means described here weight the same samples in three ways. Take two samples of leaf area 1
// with p of 0.75 and 0.25, sunlit values 400 and 200, shaded values 100 and 60. The mean is (325 +
// 95) / 2 = 210, sunlit_mean is (300 + 50) / 1 = 350 and shaded_mean is (25 + 45) / 1 = 70. With
// p_sun = 0.5, 0.5 x 350 + 0.5 x 70 gives 210 again, a useful check when the wording changes.
const char* const kTurbidAggregationDoc = R"doc(Per-owner statistics of a Turbid state, and optionally its values at chosen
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
    domain does not hold.)doc";

// The wavelengths have to repeat the list given to set_thermal_mode, which
// def_thermal_state_methods binds. The two Planck terms are weighted by p after they are
// evaluated; averaging the temperatures first would give another result, since B is not linear in
// T. With p = 0.25, radiances of 8 sunlit and 4 shaded and an emissivity of 0.5, a leaf
// contributes 0.5 x (0.25 x 8 + 0.75 x 4) = 2.5. For three bands, emissivity takes one value or
// three; two fit neither shape.
const char* const kTurbidThermalSourceDoc = R"doc(Build the domain's Turbid field from a state's leaf temperatures and make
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
removes it. A failed call leaves the scene as it was.)doc";

// The matrices are told apart by face: second acts on the side that absorbed, first on the
// opposite side. For one band each way with U = 10, V = 2, first = 0.1 and second = 0.2, the upper
// face emits 0.2 x 10 + 0.1 x 2 = 2.2 and the lower 0.1 x 10 + 0.2 x 2 = 1.4; exchanging the
// matrices swaps the two. Five emission and three excitation wavelengths need shape (5, 3). The
// override uses -1 for the state's own yields because 0 is itself a valid yield.
const char* const kTurbidSifSourceDoc = R"doc(Build the domain's Turbid field from a static-physiology state and make it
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
removes it. A failed call leaves the scene as it was.)doc";

// PAR bands are chosen by centre alone, so one centred at 705 nm is left out even if its width
// reaches below 700. absorbed_sw_expected mixes sample by sample: p = 0.25 with 400 sunlit and 80
// shaded gives 0.25 x 400 + 0.75 x 80 = 160. The area mean is taken after mixing, so where p
// varies between samples it cannot be rebuilt from p_sun and the other two means. The optics limit
// applies per face: transmittance 0.5 leaves at most 0.5 for reflectance and for back_reflectance.
const char* const kTurbidRadiationDoc = R"doc(Shortwave absorbed by every leaf-area sample of a Turbid domain, as a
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
fields built from them become stale. A failed call changes nothing.)doc";

// Damping is the share of each step taken, which matters most when a radiation state starts the
// leaves at 0 K. With damping 0.1 and a solution that stayed at 300 K, a leaf would stand at 30 K
// after one pass and 30 + 0.1 x 270 = 57 K after two, so a budget of one pass would end below the
// 36 K limit. In the balance, Rn = 300, H = 120 and G = 30 leave LE = 150. The top-level
// "converged" is about the iteration; the one in each group counts samples.
const char* const kTurbidEnergyBalanceDoc = R"doc(Leaf temperatures and heat fluxes of every leaf-area sample of a Turbid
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
changes nothing.)doc";

// Formulation and jmax25 go together: code 0 needs jmax25 = 0 and code 1 needs it above 0, so
// changing the code alone makes an owner invalid. In formulation 1 a quantum_yield of 0.015 halves
// phi_f relative to 0.03. active, fluorescent and quantum_yield act separately: the first skips
// the solve, while a 0 in either of the others removes only the fluorescence. This stage replaces
// the radiation state it reads, so an energy balance that follows has to take the token returned
// here as its source.
const char* const kTurbidStaticPhysiologyDoc = R"doc(Net assimilation, stomatal conductance, intercellular CO2 and fluorescence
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
nothing.)doc";

// Joins three fixed pieces of text with the caller's two notes, one inside the scene entry and one
// at the end of the Returns section, so the rest has a single wording. Nothing is reflowed: the
// notes bring their own line breaks and indentation. Both must be non-null, since += reads them up
// to the terminator; an empty string adds nothing. The caller owns the returned string, and a
// pointer taken from it with c_str() lasts only as long as the string does.
std::string joint_thermo_physiology_doc(const char* scene_note, const char* result_note) {
    // This piece ends inside the scene entry, right after four spaces, so the note starts already
    // indented; trimming that trailing space would turn the note into a new entry at column zero.
    std::string doc = R"doc(Solve the temperatures and the photosynthesis of leaves, surfaces and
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
    )doc";
    // A note of one line needs no indentation. Each further line has to start with four spaces,
    // and the last must not end in a line break, because the next piece opens with one.
    doc += scene_note;
    // The leading line break closes the scene note and puts request at column zero as the next
    // entry. The per-element arrays run in parallel, one row per element. Three elements with
    // mode_codes [3, 0, 3] can take dynamic [1, 0, 1] and farquhar_indices [0, 4294967295, 1]: the
    // held element gets the largest uint32 as its marker, and the other two name model rows 0 and
    // 1.
    doc += R"doc(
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
    "max_physiology_change", "mesh" and "turbid" ({"absorbed_longwave_mean"}).)doc";
    // Follows the final full stop of the Returns text with nothing in between, so a note that is
    // not empty has to begin with its own space or line break.
    doc += result_note;
    // Opens with a line break and a blank line, which sets the Raises heading apart whether or not
    // a result note came before. One consequence of the rules listed here: publication replaces
    // each domain's radiation state, and the solve refuses a domain whose current state is of
    // another stage, so a second solve needs the radiation stage run again first.
    doc += R"doc(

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
passes and inside the longwave re-traces.)doc";
    return doc;
}

namespace {

// `text` as the indented lines of a parameter entry, at most 76 columns.
std::string indented_entry(const std::string& text) {
    // Splitting on whitespace discards the note's own line breaks and runs of spaces, so a note
    // may be written as one long string or over several lines with the same result.
    std::istringstream words(text);
    // line starts with three spaces because the space put before each word supplies the fourth,
    // the depth that the search in turbid_device_sampling_doc takes as a continuation line.
    std::string word, out, line = "   ";
    while (words >> word) {
        // The 1 is the space before the word. A line of 70 columns still takes a 5-letter word, as
        // 70 + 1 + 5 = 76, but a 6-letter one makes 77 and starts the next line. Lengths are
        // counted in bytes.
        if (line.size() + 1 + word.size() > 76) {
            out += line + "\n";
            line = "   ";
        }
        line += " " + word;
    }
    // The last line is still pending when the words run out, so it is added here with its own line
    // break.
    return out + line + "\n";
}

}  // namespace

// Derives the text of a device variant from an existing one by adding a context entry at the head
// of Parameters and an artifact entry after scene. Given kTurbidDomainsDoc, it would list context,
// scene, artifact, then descriptions. It relies on layout: the underlined heading, an entry that
// starts with "scene : " at column zero, and continuation lines indented by four spaces. When the
// heading or the scene entry is not found, the note goes to the end of the text, so each path
// keeps it. Both arguments have to be non-null.
std::string turbid_device_sampling_doc(const char* doc, const char* artifact_note) {
    std::string text = doc;
    static const std::string kParameters = "Parameters\n----------\n";
    const std::size_t parameters = text.find(kParameters);
    // Without the heading there is nowhere to put an entry: the text gains no context line and
    // gets the note, unindented, as a closing paragraph.
    if (parameters == std::string::npos) return text + "\n\n" + artifact_note;
    // Has to come before the scene search: the insertion moves everything behind the heading, so a
    // position found earlier would point into the wrong text. parameters itself stays valid, as it
    // lies before the insertion.
    text.insert(parameters + kParameters.size(),
                "context : device context of this module\n    The context whose device draws the samples.\n");
    // The scene entry runs to the first line after it that is not indented.
    const std::size_t scene = text.find("\nscene : ", parameters);
    // The pattern begins with a line break, so scene + 1 skips it and finds the end of the scene
    // line itself. The loop then steps over the indented lines. end + 1 is at most the text's
    // length, which compare accepts, so a line break as the last character simply ends the loop.
    std::size_t end = scene == std::string::npos ? std::string::npos : text.find('\n', scene + 1);
    while (end != std::string::npos && text.compare(end + 1, 4, "    ") == 0) end = text.find('\n', end + 1);
    // Reached without a scene entry, or when that entry runs to the end of the text with no
    // closing line break. The context entry is already in place by now and stays.
    if (end == std::string::npos) return text + "\n\n" + artifact_note;
    // end is the line break that closes the scene entry, so the new entry begins on the next line.
    // indented_entry finishes with a line break, which keeps the following entry at column zero.
    return text.insert(end + 1, "artifact : str\n" + indented_entry(artifact_note));
}

}  // namespace vorn::binding
