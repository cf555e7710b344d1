// Per-primitive and per-instance thermal and fluorescence state: the shared
// process state checks, publishes and stores; the CPU scene binds each
// publication at once and checks the instance SIF grids.
#include <stdexcept>
#include <utility>

#include "backends/cpu/scene/scene_manager.h"

namespace vorn::embree {

// The count handed over covers the triangles of the instances now in the scene tables, not those
// of the last build, so adding an instance changes it at once.
void EmbreeSceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    state_.set_primitive_temperatures(std::move(temperatures), n_primitives(), content_);
}

void EmbreeSceneManager::clear_primitive_temperatures() { state_.clear_primitive_temperatures(content_); }

void EmbreeSceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    state_.set_primitive_emissivities(std::move(emissivities), n_primitives());
}

// Gives both faces the same spectra by passing one vector twice, so the sided setter holds two
// references to the same object and must not move from either.
void EmbreeSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    set_primitive_sif_spectra_sided(spectra, spectra, n_sif_bands);
}

void EmbreeSceneManager::set_primitive_sif_spectra_sided(const std::vector<float>& normal_face,
                                                         const std::vector<float>& reverse_face,
                                                         std::int32_t n_sif_bands) {
    state_.set_primitive_sif_spectra_sided(normal_face, reverse_face, n_sif_bands, n_primitives(), content_);
}

// The vectors are taken by value and moved on, so a caller that passes them with std::move gives
// them up here.
void EmbreeSceneManager::set_primitive_fluorescence_state_sided(
    std::vector<float> normal_face, std::vector<float> reverse_face, std::int32_t n_sif_bands, std::vector<float> apar,
    std::int32_t n_apar_bands, std::vector<float> absorption_partition, std::vector<float> fluorescence_yield,
    std::int32_t matrix_set_id) {
    state_.set_primitive_fluorescence_state_sided(std::move(normal_face), std::move(reverse_face), n_sif_bands,
                                                  std::move(apar), n_apar_bands, std::move(absorption_partition),
                                                  std::move(fluorescence_yield), matrix_set_id, n_primitives(),
                                                  content_);
}

void EmbreeSceneManager::clear_primitive_sif_spectra() { state_.clear_primitive_sif_spectra(content_); }

// These arrays go with num_instances(), not n_primitives(): ten instances of a 500-triangle mesh
// give a count of 10 here and 5000 in the primitive setters.
void EmbreeSceneManager::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                           std::vector<float> temperature_shaded,
                                                           std::vector<float> sunlit_fraction,
                                                           std::vector<float> emissivity) {
    state_.set_instance_turbid_thermal_state(std::move(temperature_sunlit), std::move(temperature_shaded),
                                             std::move(sunlit_fraction), std::move(emissivity), num_instances());
}

void EmbreeSceneManager::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    state_.set_instance_sif_spectra(std::move(spectra), n_sif_bands, num_instances());
}

void EmbreeSceneManager::set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                                        std::int32_t stride, std::int32_t theta_bins,
                                                        std::int32_t phi_bins) {
    // The dimensions given as arguments overwrite whatever the struct carried. They must be in
    // place before the call below, because check_layout derives the expected array lengths and the
    // cell limit from them.
    fields.n_sif_bands = n_sif_bands;
    fields.spatial_cell_stride = stride;
    fields.orientation_theta_bins = theta_bins;
    fields.orientation_phi_bins = phi_bins;
    const auto check_layout = [](const InstanceSifSourceFields& f, std::uint64_t m) {
        // Lengths are compared before the loop, which indexes grid_dims from 3 * k to 3 * k + 2
        // without a bounds check of its own.
        if (!instance_sif_layout_matches(f, instance_sif_layout(f, m))) {
            throw std::invalid_argument("Embree instance SIF source fields: array length mismatch");
        }
        for (std::uint64_t k = 0; k < m; ++k) {
            // A grid may hold fewer cells than the stride but not more: with a stride of 64, a 4 x
            // 4 x 4 grid passes and 4 x 4 x 5, with 80 cells, is refused.
            const std::int64_t gx = f.grid_dims[3 * k], gy = f.grid_dims[3 * k + 1], gz = f.grid_dims[3 * k + 2];
            // gx * gy fits 64 bits; once it is within the stride, so does the product with gz.
            if (gx <= 0 || gy <= 0 || gz <= 0 || gx * gy > f.spatial_cell_stride ||
                gx * gy * gz > f.spatial_cell_stride) {
                throw std::invalid_argument("Embree instance SIF source fields: invalid instance grid");
            }
        }
    };
    // The lambda captures nothing and gets the fields as its argument, since the local struct is
    // moved from in this same call.
    state_.set_instance_sif_source_fields(std::move(fields), num_instances(), check_layout);
}

}  // namespace vorn::embree
