// One element of the leaf physiology solver, for every backend's solver (a
// host loop, a CUDA thread, a shader invocation): the capacity formulation
// at the ambient pressure, alone or with the leaf energy balance (the leaf
// temperature solved, or the fluxes evaluated at the given temperature).
// The caller fills the leaf's per-element inputs and, in energy-balance
// mode, its environment; the Scope-only inputs and the aerodynamic
// resistance are set here, so that every backend solves the same leaf.
#ifndef VORN_SUBSET_PHYSIOLOGY_ELEMENT_GLSL
#define VORN_SUBSET_PHYSIOLOGY_ELEMENT_GLSL

struct PhysiologyElementOutputs {
    float an;
    float gs;
    float ci;
    float phi_f;
    VORN_UINT8 converged;
    // Energy-balance mode only (0 otherwise).
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

VORN_FN PhysiologyElementOutputs solve_physiology_leaf(LeafPhysiologyInput leaf, bool energy_balance,
                                                       bool solve_temperature, LeafEnergyEnvironment env) {
    // The capacity formulation reads none of the three Scope-only inputs,
    // which get neutral placeholders.
    leaf.formulation = kLeafFormulationCapacity;
    leaf.pressure = 101325.0f;
    leaf.oxygen = kCapacityOxygen;
    leaf.vapor_pressure = 0.0f;
    PhysiologyElementOutputs element;
    element.temperature = 0.0f;
    element.net_radiation = 0.0f;
    element.sensible_heat = 0.0f;
    element.latent_heat = 0.0f;
    if (!energy_balance) {
        const LeafPhysiologyOutput o = solve_capacity_leaf(leaf);
        element.an = o.an;
        element.gs = o.gs;
        element.ci = o.ci;
        element.phi_f = o.phi_f;
        element.converged = o.converged;
        return element;
    }
    env.aerodynamic_resistance = 0.0f;
    env.ground_heat = 0.0f;
    env.ground_heat_fraction = 0.0f;
    const CoupledLeafSolution s =
        solve_temperature ? solve_coupled_leaf(leaf, env) : evaluate_leaf_at_temperature(leaf, env);
    element.an = s.physiology.an;
    element.gs = s.physiology.gs;
    element.ci = s.physiology.ci;
    element.phi_f = s.physiology.phi_f;
    element.converged = s.physiology.converged;
    element.temperature = s.temperature;
    element.net_radiation = s.net_radiation;
    element.sensible_heat = s.sensible_heat;
    element.latent_heat = s.latent_heat;
    return element;
}

// The fixed-energy solve of one element of the energy-balance process: Newton
// steps at most `balance.max_iterations` (0: evaluated at the given
// temperature, converged 0). An inactive element keeps its temperature,
// with zero fluxes and converged 0.
VORN_FN LeafEnergyBalanceOutput solve_fixed_energy_leaf(bool solved, LeafEnergyBalanceInput balance) {
    if (!solved) {
        LeafEnergyBalanceOutput o;
        o.temperature = balance.temperature;
        o.net_radiation = 0.0f;
        o.sensible_heat = 0.0f;
        o.latent_heat = 0.0f;
        o.emitted_longwave = 0.0f;
        o.converged = VORN_UINT8(0);
        o.ground_heat = 0.0f;
        return o;
    }
    balance.ground_heat_fraction = 0.0f;
    return solve_leaf_energy_balance(balance);
}

#endif  // VORN_SUBSET_PHYSIOLOGY_ELEMENT_GLSL
