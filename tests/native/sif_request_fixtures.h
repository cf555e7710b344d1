// Request fixtures of the fluorescence (SIF) process: each owns the arrays its
// request points into, filled with valid values from a fixed seed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/processes/sif_requests.h"
#include "tests/native/plant_request_fixtures.h"

namespace vorn::test {

// n elements over b bands, every other band selected, materials 0..2 and
// -1, with a selection where half the elements are valid.
struct SifProcessFixture {
    std::vector<float> top, bottom, selected_top, selected_bottom, material_phi_f;
    std::vector<std::uint8_t> valid;
    std::vector<std::int32_t> ids, bands;
    SifProcessRequest r;

    SifProcessFixture(const SifProcessFixture&) = delete;  // the request points into this object
    SifProcessFixture(int n, int b, unsigned seed = 1) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < n * b; ++i) {
            top.push_back(5.0f * u(rng));
            bottom.push_back(2.0f * u(rng));
            selected_top.push_back(top.back() * u(rng));
            selected_bottom.push_back(bottom.back() * u(rng));
        }
        for (int i = 0; i < n; ++i) {
            valid.push_back(static_cast<std::uint8_t>(i % 2));
            ids.push_back(i % 4 - 1);
        }
        for (int j = 0; j < b; j += 2) bands.push_back(j);
        material_phi_f = {0.011f, 0.0f, 0.027f};
        r.n_elements = n;
        r.n_bands = b;
        r.n_selected_bands = static_cast<std::int32_t>(bands.size());
        r.n_materials = 3;
        r.absorbed_top = view(top);
        r.absorbed_bottom = view(bottom);
        r.selected_absorbed_top = view(selected_top);
        r.selected_absorbed_bottom = view(selected_bottom);
        r.absorption_partition_valid = view(valid);
        r.material_ids = view(ids);
        r.material_phi_f = view(material_phi_f);
        r.selected_band_indices = view(bands);
    }
};

// `instances` unit boxes side by side along x, each with a 2 x 2 x 2 grid,
// and `samples` leaf samples spread over them (a few outside their box or
// without a normal).
struct SifAssemblyFixture {
    std::vector<float> positions, normals, source, direct, lo, hi;
    std::vector<std::int32_t> ids, grid;
    SifAssemblyRequest r;

    SifAssemblyFixture(const SifAssemblyFixture&) = delete;
    SifAssemblyFixture(int instances, int samples, int bands, int stride = 10, int theta = 3, int phi = 4,
                       unsigned seed = 2) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int k = 0; k < instances; ++k) {
            lo.insert(lo.end(), {static_cast<float>(2 * k), 0.0f, 0.0f});
            hi.insert(hi.end(), {static_cast<float>(2 * k + 1), 1.0f, 1.0f});
            grid.insert(grid.end(), {2, 2, 2});
        }
        for (int s = 0; s < samples; ++s) {
            const int k = static_cast<int>(rng() % static_cast<unsigned>(instances));
            ids.push_back(k);
            const float outside = s % 17 == 5 ? 3.0f : 0.0f;
            positions.insert(positions.end(), {2.0f * static_cast<float>(k) + u(rng), u(rng), u(rng) + outside});
            const float z = s % 13 == 4 ? 0.0f : 2.0f * u(rng) - 1.0f;
            const float scale = s % 13 == 4 ? 0.0f : 1.0f;
            normals.insert(normals.end(), {scale * (2.0f * u(rng) - 1.0f), scale * (2.0f * u(rng) - 1.0f), z});
        }
        for (int i = 0; i < bands * samples; ++i) {
            source.push_back(2.0f * u(rng));
            direct.push_back(source.back() * u(rng));
        }
        r.n_instances = instances;
        r.n_samples = samples;
        r.n_bands = bands;
        r.cell_stride = stride;
        r.theta_bins = theta;
        r.phi_bins = phi;
        r.positions = view(positions);
        r.normals = view(normals);
        r.instance_ids = view(ids);
        r.grid_dims = view(grid);
        r.source_band_major = view(source);
        r.direct_source_band_major = view(direct);
        r.bounds_min = view(lo);
        r.bounds_max = view(hi);
    }
};

// n mesh elements of 2 materials (every fourth without one), e emission and
// x excitation bands.
struct MeshSifFixture {
    std::vector<float> phi_f, top, bottom, forward, backward;
    std::vector<std::int32_t> slots;
    MeshSifRequest r;

    MeshSifFixture(const MeshSifFixture&) = delete;
    MeshSifFixture(int n, int e, int x, unsigned seed = 3) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            slots.push_back(i % 4 == 3 ? -1 : i % 2);
            phi_f.push_back(u(rng));
        }
        for (int i = 0; i < n * x; ++i) {
            top.push_back(50.0f * u(rng));
            bottom.push_back(10.0f * u(rng));
        }
        for (int i = 0; i < 2 * e * x; ++i) {
            forward.push_back(0.02f * u(rng));
            backward.push_back(0.03f * u(rng));
        }
        r.n_elements = n;
        r.n_materials = 2;
        r.n_excitation_bands = x;
        r.n_emission_bands = e;
        r.material_slots = view(slots);
        r.phi_f = view(phi_f);
        r.apar_top = view(top);
        r.apar_bottom = view(bottom);
        r.forward_matrices = view(forward);
        r.backward_matrices = view(backward);
    }
};

}  // namespace vorn::test
