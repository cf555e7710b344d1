/*
 * Runs the radiation, energy-balance and static-physiology stages of a Turbid domain from Python
 * request dicts. Each shell takes the field program selection, finds the resident domain, parses
 * the request and validates it against that domain's descriptor, then calls a hook that computes a
 * staged transaction. The result dict is built from the transaction while it is still uncommitted,
 * and the commit is the last step that can change the scene's state through it. An exception from
 * parsing, the hook or packaging therefore leaves the commit uncalled. Radiation and energy
 * balance also check their owners' transport ids before the hook, while static physiology checks
 * convergence after it.
 */
#include "core/binding/turbid_stage_binding.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/binding/array_readers.h"
#include "core/binding/field_program_binding.h"
#include "core/binding/turbid_description.h"
#include "core/capabilities/input_checks.h"
#include "core/processes/turbid_owner_transport.h"
#include "core/processes/turbid_static_physiology_stage.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::binding {

namespace {

// A one-dimensional float32 array of exactly `n` values (any non-zero length
// when n is 0), appended to `out`.
// `owner` names the owner record the array belongs to, when it does.
void append_float_array(const py::handle& value, std::uint64_t n, const std::string& name, std::vector<float>& out,
                        const std::string& owner = "") {
    // ensure gives a null array when the value cannot be converted, so `array` has to be tested
    // before its dimensions are read.
    const auto array = CArray<float>::ensure(value);
    // An empty array is refused even when n is 0, so a caller that lets the array set its own
    // length gets at least one value.
    const bool shaped = array && array.ndim() == 1 && array.shape(0) > 0 &&
                        (n == 0 || static_cast<std::uint64_t>(array.shape(0)) == n);
    if (!shaped) {
        std::string detail;
        // A flat array of the wrong length is the usual slip: say which length.
        if (array && array.ndim() == 1 && n != 0)
            detail = ": " + (owner.empty() ? std::string("it") : owner) + " holds " + std::to_string(array.shape(0)) + " values, expected " + std::to_string(n) +
                     " (one per band of \"wavelengths\")";
        throw py::value_error(name + " must be a one-dimensional float array" + detail);
    }
    // Values go behind what `out` already holds, which is how the per-owner arrays become one flat
    // table. The shape test has passed by now, so a refused array adds nothing.
    out.insert(out.end(), array.data(), array.data() + array.shape(0));
}

// The default n of 0 accepts any non-zero length; pass the band count to tie an array to the
// wavelengths.
std::vector<float> read_float_array(const DictFields& d, const char* key, std::uint64_t n = 0) {
    std::vector<float> values;
    append_float_array(d.required(key, "array of float32"), n, key, values);
    return values;
}

// An integer, non-zero meaning true.
std::uint8_t read_flag(const DictFields& d, const char* key) {
    // The byte comes from a comparison and not from a narrowing cast: 256 gives 1, where a cast to
    // eight bits would give 0.
    return read_required<std::int64_t>(d, key) != 0 ? 1 : 0;
}

py::sequence read_sequence(const DictFields& d, const char* key) { return d.get<py::sequence>(key); }

TurbidStateToken read_token(const DictFields& d, const char* key) { return parse_turbid_state_token(d.nested(key)); }

// Python's own int, not a bool (an enum code, never a cast).
std::uint8_t read_formulation(const DictFields& d) {
    const py::object value = d.required("formulation", "int");
    // Python's bool is a subclass of int, so PyLong_Check alone would take True for code 1. A
    // float such as 1.0 fails the first test and is not rounded.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::value_error("formulation must contain exact integer enum values");
    // The cast is to 32 bits and the range test comes before the narrowing to a byte, so 256 is
    // refused instead of wrapping to formulation 0.
    const std::int32_t code = value.cast<std::int32_t>();
    if (code != 0 && code != 1) throw py::value_error("formulation enum is outside [0, 1]");
    return static_cast<std::uint8_t>(code);
}

// Each value is widened to double and becomes a Python float, so a float32 of 0.1 reads as
// 0.10000000149011612 in the list. An empty vector gives an empty list.
template <class T>
py::list float_list(const std::vector<T>& values) {
    py::list list;
    for (const T v : values) list.append(py::float_(static_cast<double>(v)));
    return list;
}

// The selection is taken before the domain is looked up, so an error from the field program is
// raised ahead of one about the domain id. The selection goes back through the out-parameter for
// publishing later; the domain is passed on by reference and not copied.
const TurbidDomain& stage_domain(const TurbidStageCall& call, std::uint64_t domain_id,
                                 FieldProgramSelection& selection) {
    selection = call.field_program();
    return find_resident_turbid_domain(call.domains, domain_id, call.backend_suffix);
}

// The keys every stage result starts with, after its "state_token" and "groups".
void add_stage_identity(py::dict& result, const TurbidStageCall& call, const char* workflow) {
    // The radiation shell does not call this. It writes the same five keys itself, with the
    // diagnostics ahead of the groups, so a change to these keys has to be made there too.
    result["diagnostics"] = py::str("components");
    result["backend"] = py::str(call.backend);
    result["workflow"] = py::str(workflow);
    result["executor"] = py::str(call.executor);
    result["native"] = py::bool_(true);
}

// The failure check comes after packaging, the commit last; Ctrl-C during
// the stage is raised before both.
py::dict finish(const TurbidStageCall& call, TurbidStageTransaction& staged, py::dict result) {
    // The result is complete when it arrives here, so no packaging is left that could fail after
    // the commit. If either check throws, the commit is not reached and the result is dropped.
    runtime::check_interrupt();
    call.check_injected_failure("state_packaging");
    staged.commit();
    return result;
}

}  // namespace

// Optical properties end up in four flat tables, owner after owner: with n bands, band b of owner
// j is at j * n + b. With 5 bands, band 2 of owner 3 is element 17.
TurbidRadiationRequest parse_turbid_radiation_request(const py::dict& request, const TurbidDomain& domain) {
    const DictFields d(request, "Turbid radiation request");
    // These keys match the reads below one for one, so a new request key has to be added in both
    // places.
    d.only({"contract_revision", "workflow_revision", "wavelengths", "band_widths", "direct_irradiance",
            "sky_radiance", "sun_direction", "rays_per_sample", "max_depth", "seed", "owners"});
    TurbidRadiationRequest r;
    r.contract_revision = read_required<std::uint32_t>(d, "contract_revision");
    r.workflow_revision = read_required<std::uint64_t>(d, "workflow_revision");
    r.wavelengths = read_float_array(d, "wavelengths");
    // The wavelengths set the band count for the whole request. They cannot be empty, so n is at
    // least 1 and the reads that pass it on never fall into the any-length meaning of 0.
    const std::uint64_t n = r.wavelengths.size();
    r.band_widths = read_float_array(d, "band_widths", n);
    r.direct_irradiance = read_float_array(d, "direct_irradiance", n);
    r.sky_radiance = read_float_array(d, "sky_radiance", n);
    // The length of exactly 3 is enforced here because the copy into the fixed array of the
    // request does no bounds check.
    const std::vector<float> sun = read_float_array(d, "sun_direction", 3);
    std::copy(sun.begin(), sun.end(), r.sun_direction);
    r.rays_per_sample = read_required<std::uint32_t>(d, "rays_per_sample");
    r.max_depth = read_required<std::uint32_t>(d, "max_depth");
    r.seed = read_required<std::uint64_t>(d, "seed");
    const py::sequence owners = read_sequence(d, "owners");
    const std::uint64_t m = py::len(owners);
    // The table size is owners times bands, for example 4 owners and 5 bands give 20 values in
    // each table. Both checks come before the reserves, so a size they refuse is never allocated.
    const std::uint64_t optics = checked_extent_product({m, n}, "Turbid radiation owner optics");
    check_device_index(optics, "Turbid radiation owner optics");
    r.owners.reserve(m);
    // Each table gets its final size up front, so the appends in the owner loop do not reallocate.
    for (std::vector<float>* table : {&r.reflectance, &r.back_reflectance, &r.transmittance,
                                      &r.absorption_driver_fraction})
        table->reserve(optics);
    for (std::uint64_t j = 0; j < m; ++j) {
        const DictFields o(as_dict(owners[j]), "Turbid radiation request owners[" + std::to_string(j) + "]");
        o.only({"instance_id", "model_id", "medium_id", "transport_medium_id", "transport_instance_id",
                "reflectance", "back_reflectance", "transmittance", "absorption_driver_fraction"});
        TurbidRadiationOwner owner;
        owner.instance_id = read_required<std::uint64_t>(o, "instance_id");
        owner.model_id = read_required<std::uint64_t>(o, "model_id");
        owner.medium_id = read_required<std::uint64_t>(o, "medium_id");
        owner.transport_medium_id = read_required<std::int32_t>(o, "transport_medium_id");
        owner.transport_instance_id = read_required<std::int32_t>(o, "transport_instance_id");
        const char* const floats = "array of float32";
        // This short label goes into the message for an array of the wrong length, so the caller
        // learns which owner record to correct.
        const std::string where = "owners[" + std::to_string(j) + "]";
        // Each of the four appends adds exactly n values or throws. That keeps the tables in step
        // with r.owners: once owner j is done, each one holds (j + 1) * n values.
        append_float_array(o.required("reflectance", floats), n, "owner reflectance", r.reflectance, where);
        append_float_array(o.required("back_reflectance", floats), n, "owner back_reflectance", r.back_reflectance,
                           where);
        append_float_array(o.required("transmittance", floats), n, "owner transmittance", r.transmittance, where);
        append_float_array(o.required("absorption_driver_fraction", floats), n, "absorption_driver_fraction",
                           r.absorption_driver_fraction, where);
        r.owners.push_back(owner);
    }
    // The reads above settle types and array lengths. Validation runs on the complete request,
    // since it needs all owners together with the domain's descriptor.
    validate_turbid_radiation_request(r, domain.descriptor.view());
    return r;
}

// Each owner here is a record of single values, so there are no band tables to size or keep
// aligned. The order of the owners in the request is kept.
TurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const py::dict& request, const TurbidDomain& domain) {
    const DictFields d(request, "Turbid energy-balance request");
    d.only({"contract_revision", "workflow_revision", "source_token", "air_temperature", "vapor_pressure",
            "pressure", "wind", "sky_lw_radiance", "rays_per_sample", "max_depth", "max_iterations",
            "convergence_tolerance", "damping", "newton_max_iterations", "newton_tolerance", "owners"});
    TurbidEnergyBalanceRequest r;
    r.contract_revision = read_required<std::uint32_t>(d, "contract_revision");
    r.workflow_revision = read_required<std::uint64_t>(d, "workflow_revision");
    // The token is only parsed here. Finding the state it names, and checking that the state
    // belongs to the stage's domain, is the work of turbid_stage_source_state.
    r.source_token = read_token(d, "source_token");
    r.air_temperature = read_required<float>(d, "air_temperature");
    r.vapor_pressure = read_required<float>(d, "vapor_pressure");
    r.pressure = read_required<float>(d, "pressure");
    r.wind = read_required<float>(d, "wind");
    r.sky_lw_radiance = read_required<float>(d, "sky_lw_radiance");
    r.rays_per_sample = read_required<std::uint32_t>(d, "rays_per_sample");
    r.max_depth = read_required<std::uint32_t>(d, "max_depth");
    r.max_iterations = read_required<std::uint32_t>(d, "max_iterations");
    r.convergence_tolerance = read_required<float>(d, "convergence_tolerance");
    r.damping = read_required<float>(d, "damping");
    r.newton_max_iterations = read_required<std::int32_t>(d, "newton_max_iterations");
    r.newton_tolerance = read_required<float>(d, "newton_tolerance");
    const py::sequence owners = read_sequence(d, "owners");
    for (const py::handle item : owners) {
        // The record is pushed at the end of the loop body, so the current size is the index of
        // the item being read: the third item is reported as owners[2].
        const DictFields o(as_dict(item),
                           "Turbid energy-balance request owners[" + std::to_string(r.owners.size()) + "]");
        o.only({"transport_medium_id", "transport_instance_id", "active", "emissivity", "sidedness", "leaf_width",
                "stomata_sides", "sensible_derivative", "latent_coefficient", "ground_heat",
                "ground_heat_fraction"});
        TurbidEnergyBalanceOwnerParameters p;
        p.transport_medium_id = read_required<std::int32_t>(o, "transport_medium_id");
        p.transport_instance_id = read_required<std::int32_t>(o, "transport_instance_id");
        p.active = read_flag(o, "active");
        p.emissivity = read_required<float>(o, "emissivity");
        p.sidedness = read_required<float>(o, "sidedness");
        p.leaf_width = read_required<float>(o, "leaf_width");
        p.stomata_sides = read_required<float>(o, "stomata_sides");
        p.sensible_derivative = read_required<float>(o, "sensible_derivative");
        p.latent_coefficient = read_required<float>(o, "latent_coefficient");
        p.ground_heat = read_required<float>(o, "ground_heat");
        p.ground_heat_fraction = read_required<float>(o, "ground_heat_fraction");
        r.owners.push_back(p);
    }
    validate_turbid_energy_balance_request(r, domain.descriptor.view());
    return r;
}

// An owner's data is split: leaf parameters go into r.owners, while the five environment values go
// into parallel vectors of the request. Index i means the same owner in all of them.
StaticPhysiologyRequest parse_static_physiology_request(const py::dict& request, const TurbidDomain& domain) {
    const DictFields d(request, "Turbid static physiology request");
    d.only({"contract_revision", "workflow_revision", "radiation_token", "max_iterations", "tolerance",
            "environment_fingerprint", "owners"});
    StaticPhysiologyRequest r;
    r.contract_revision = read_required<std::uint32_t>(d, "contract_revision");
    r.workflow_revision = read_required<std::uint64_t>(d, "workflow_revision");
    r.radiation_token = read_token(d, "radiation_token");
    r.max_iterations = read_required<std::uint32_t>(d, "max_iterations");
    r.tolerance = read_required<float>(d, "tolerance");
    r.environment_fingerprint = read_required<std::uint64_t>(d, "environment_fingerprint");
    const py::sequence owners = read_sequence(d, "owners");
    for (const py::handle item : owners) {
        const DictFields o(as_dict(item),
                           "Turbid static physiology request owners[" + std::to_string(r.owners.size()) + "]");
        o.only({"vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield", "active",
                "fluorescent", "temperature_sunlit", "temperature_shaded", "formulation", "co2",
                "relative_humidity", "pressure", "oxygen", "vapor_pressure"});
        StaticPhysiologyOwner p;
        p.vcmax25 = read_required<float>(o, "vcmax25");
        p.jmax25 = read_required<float>(o, "jmax25");
        p.rd25 = read_required<float>(o, "rd25");
        p.ball_berry_slope = read_required<float>(o, "ball_berry_slope");
        p.ball_berry_intercept = read_required<float>(o, "ball_berry_intercept");
        p.quantum_yield = read_required<float>(o, "quantum_yield");
        p.active = read_flag(o, "active");
        p.fluorescent = read_flag(o, "fluorescent");
        p.temperature_sunlit = read_required<float>(o, "temperature_sunlit");
        p.temperature_shaded = read_required<float>(o, "temperature_shaded");
        // This is read more strictly than the two flags above: a bool is refused, and so is an
        // integer other than 0 or 1.
        p.formulation = read_formulation(o);
        r.owners.push_back(p);
        // These five pushes belong with the owner push above. Leaving one out, or skipping an
        // owner in between, would shift the later entries against their owners.
        r.co2.push_back(read_required<float>(o, "co2"));
        r.relative_humidity.push_back(read_required<float>(o, "relative_humidity"));
        r.pressure.push_back(read_required<float>(o, "pressure"));
        r.oxygen.push_back(read_required<float>(o, "oxygen"));
        r.vapor_pressure.push_back(read_required<float>(o, "vapor_pressure"));
    }
    validate_static_physiology_request(r, domain.descriptor.view());
    return r;
}

// Resolves a stage's input token to a state and returns a copy of it, not a reference into the
// registry.
TurbidState turbid_stage_source_state(const TurbidStateRegistry& states, const TurbidDomainRegistry& domains,
                                      const TurbidStateToken& token, const TurbidDomain& domain) {
    const TurbidState& state = find_turbid_state(states, token, domains);
    // A token can name a state that is still resident but was made for another domain, for example
    // a state of domain 7 handed to a stage on domain 9. That is reported with the same
    // stale-state error.
    if (state.domain_id != domain.domain_id) raise_stale_turbid_state();
    return state;
}

// Gives one dict per group in the order of the vector. The three absorbed quantities are per-band
// Python lists, while the other values are single numbers.
py::list turbid_radiation_groups_list(const std::vector<TurbidRadiationGroup>& groups) {
    py::list list;
    for (const TurbidRadiationGroup& g : groups) {
        py::dict item;
        item["instance_id"] = py::int_(g.instance_id);
        item["model_id"] = py::int_(g.model_id);
        item["leaf_area"] = py::float_(g.leaf_area);
        item["support"] = py::int_(g.support);
        item["p_sun"] = py::float_(g.p_sun);
        item["absorbed_sw_direct"] = float_list(g.absorbed_sw_direct);
        item["absorbed_sw_diffuse"] = float_list(g.absorbed_sw_diffuse);
        item["absorbed_sw_expected"] = float_list(g.absorbed_sw_expected);
        list.append(item);
    }
    return list;
}

py::dict run_turbid_radiation_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const TurbidRadiationRequest&)>& hook) {
    FieldProgramSelection selection;
    const TurbidDomain& domain = stage_domain(call, domain_id, selection);
    // Parsing needs the domain because validation compares the request with its descriptor, so the
    // lookup has to come first.
    const TurbidRadiationRequest r = parse_turbid_radiation_request(request, domain);
    std::vector<TurbidOwnerTransport> transport;
    for (const TurbidRadiationOwner& o : r.owners) transport.push_back({o.transport_medium_id, o.transport_instance_id});
    // The transport pairs are collected in owner order and checked before the hook runs, so a
    // request refused here costs no stage computation.
    check_turbid_owner_transport("Turbid radiation", transport, domain, call.domains.relations, call.content);
    TurbidStageTransaction staged = hook(domain, r);

    // What Python receives is copied out of the staged transaction before finish is called,
    // because the commit there acts on that same object.
    py::list groups = turbid_radiation_groups_list(staged.radiation_groups);
    // The wavelengths come back as a new float32 array copied from the parsed request, in the band
    // order of the groups' absorbed lists.
    py::array_t<float> wavelengths(static_cast<py::ssize_t>(r.wavelengths.size()));
    std::copy(r.wavelengths.begin(), r.wavelengths.end(), wavelengths.mutable_data());
    py::dict result;
    result["state_token"] =
        turbid_stage_token_dict(staged.token, call.backend, "turbid_radiation_field", call.executor);
    result["wavelengths"] = wavelengths;
    result["units"] = py::str("W m-2 leaf area");
    result["diagnostics"] = py::str("components");
    result["groups"] = groups;
    result["backend"] = py::str(call.backend);
    result["workflow"] = py::str("turbid_radiation_field");
    result["executor"] = py::str(call.executor);
    result["native"] = py::bool_(true);
    publish_field_program(result, selection);
    return finish(call, staged, std::move(result));
}

// Follows the same steps as the radiation shell, but packages the groups as a dict and adds the
// solver's outcome.
py::dict run_turbid_energy_balance_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const TurbidEnergyBalanceRequest&)>& hook) {
    FieldProgramSelection selection;
    const TurbidDomain& domain = stage_domain(call, domain_id, selection);
    const TurbidEnergyBalanceRequest r = parse_turbid_energy_balance_request(request, domain);
    std::vector<TurbidOwnerTransport> transport;
    for (const TurbidEnergyBalanceOwnerParameters& o : r.owners)
        transport.push_back({o.transport_medium_id, o.transport_instance_id});
    check_turbid_owner_transport("Turbid energy-balance", transport, domain, call.domains.relations, call.content);
    TurbidStageTransaction staged = hook(domain, r);

    py::dict result;
    result["state_token"] = turbid_stage_token_dict(staged.token, call.backend, "turbid_energy_balance", call.executor);
    result["groups"] = turbid_owner_groups_dict(staged.groups);
    add_stage_identity(result, call, "turbid_energy_balance");
    // The shell reports the convergence flag without acting on it: when the hook returns a
    // transaction with the flag false, the stage still goes on to commit, and the caller has to
    // look at this key.
    result["converged"] = py::bool_(staged.converged);
    result["iterations"] = py::int_(staged.iterations);
    publish_field_program(result, selection);
    return finish(call, staged, std::move(result));
}

py::dict run_turbid_static_physiology_shell(
    const TurbidStageCall& call, std::uint64_t domain_id, const py::dict& request,
    const std::function<TurbidStageTransaction(const TurbidDomain&, const StaticPhysiologyRequest&)>& hook) {
    FieldProgramSelection selection;
    const TurbidDomain& domain = stage_domain(call, domain_id, selection);
    const StaticPhysiologyRequest r = parse_static_physiology_request(request, domain);
    // There is no owner transport check before this hook, since the owner records of this request
    // carry no transport ids.
    TurbidStageTransaction staged = hook(domain, r);
    // Convergence is judged under the setting held by the call, before packaging and commit. If
    // the check throws, the staged state is not committed.
    check_static_physiology_convergence(staged.groups, call.static_physiology_convergence);

    py::array_t<std::uint8_t> formulation(static_cast<py::ssize_t>(staged.formulations.size()));
    std::copy(staged.formulations.begin(), staged.formulations.end(), formulation.mutable_data());
    py::dict result;
    result["state_token"] =
        turbid_stage_token_dict(staged.token, call.backend, "turbid_static_physiology", call.executor);
    result["groups"] = turbid_owner_groups_dict(staged.groups);
    add_stage_identity(result, call, "turbid_static_physiology");
    result["formulation"] = formulation;
    // The fingerprint is read from the staged token and not from the request, so the result shows
    // the value the state itself carries. The schema number beside it is a constant.
    result["environment_fingerprint"] = py::int_(staged.token.scientific_fingerprint);
    result["fingerprint_schema_version"] = py::int_(kStaticPhysiologyFingerprintSchema);
    publish_field_program(result, selection);
    return finish(call, staged, std::move(result));
}

}  // namespace vorn::binding
