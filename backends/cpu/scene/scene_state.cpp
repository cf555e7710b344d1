// Per-primitive and per-instance thermal and fluorescence state. Every setter
// checks, then stages what it publishes, and only then commits with
// operations that cannot fail, so a refused call changes nothing.
#include <stdexcept>
#include <utility>

#include "backends/cpu/scene/scene_manager.h"

namespace vorn::embree {

namespace {

std::int32_t primitive_count(std::uint64_t n) {
    if (n > kMaxGlobalPrimitives) throw std::overflow_error("Embree primitive count exceeds int range");
    return static_cast<std::int32_t>(n);
}

void check_sif_bands(std::int32_t bands) {
    if (bands <= 0) throw std::invalid_argument("Embree SIF band count must be positive");
}

void check_sided_length(std::size_t length, std::int32_t bands, std::uint64_t n) {
    if (length != static_cast<std::uint64_t>(bands) * n) {
        throw std::invalid_argument("Embree sided primitive SIF spectra must each equal bands * n_primitives()");
    }
}

}  // namespace

// Each publishing setter publishes first (the publication stages its change
// and installs it only when complete), then stores its arrays with swaps.
void EmbreeSceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    if (temperatures.size() != n_primitives()) {
        throw std::invalid_argument("Embree primitive temperature count must equal n_primitives()");
    }
    const std::int32_t n = primitive_count(temperatures.size());
    std::vector<float> published(temperatures);
    publish_primitive_temperatures(process_fields_, content_, n, std::move(published));
    primitive_temperatures_.swap(temperatures);
}

void EmbreeSceneManager::clear_primitive_temperatures() {
    ::vorn::embree::clear_primitive_temperatures(process_fields_, content_);
    primitive_temperatures_.clear();
}

void EmbreeSceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    if (emissivities.size() != n_primitives()) {
        throw std::invalid_argument("Embree primitive emissivity count must equal n_primitives()");
    }
    primitive_emissivities_.swap(emissivities);
}

void EmbreeSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, std::int32_t n_sif_bands) {
    set_primitive_sif_spectra_sided(spectra, spectra, n_sif_bands);
}

void EmbreeSceneManager::set_primitive_sif_spectra_sided(const std::vector<float>& normal_face,
                                                         const std::vector<float>& reverse_face,
                                                         std::int32_t n_sif_bands) {
    check_sif_bands(n_sif_bands);
    const std::uint64_t n = n_primitives();
    check_sided_length(normal_face.size(), n_sif_bands, n);
    check_sided_length(reverse_face.size(), n_sif_bands, n);
    std::vector<float> both;
    both.reserve(normal_face.size() + reverse_face.size());
    both.insert(both.end(), normal_face.begin(), normal_face.end());
    both.insert(both.end(), reverse_face.begin(), reverse_face.end());
    publish_sided_sif_sources(process_fields_, content_, primitive_count(n), n_sif_bands,
                              std::vector<float>(normal_face), std::vector<float>(reverse_face));
    primitive_sif_spectra_.swap(both);
    sif_band_count_ = n_sif_bands;
    fluorescence_matrix_set_id_ = 0;
    sif_spectra_direct_ = 1;
}

void EmbreeSceneManager::set_primitive_fluorescence_state_sided(
    std::vector<float> normal_face, std::vector<float> reverse_face, std::int32_t n_sif_bands, std::vector<float> apar,
    std::int32_t n_apar_bands, std::vector<float> absorption_partition, std::vector<float> fluorescence_yield,
    std::int32_t matrix_set_id) {
    PrimitiveFluorescencePublication publication;
    publication.n_primitives = primitive_count(n_primitives());
    publication.n_apar_bands = n_apar_bands;
    publication.n_sif_bands = n_sif_bands;
    publication.matrix_set_id = matrix_set_id;
    publication.apar = std::move(apar);
    publication.absorption_partition = std::move(absorption_partition);
    publication.fluorescence_yield = std::move(fluorescence_yield);
    publication.normal_face = std::move(normal_face);
    publication.reverse_face = std::move(reverse_face);
    publish_primitive_fluorescence(process_fields_, content_, std::move(publication));
    // The StateFields now carry the source: directly given spectra are dropped.
    primitive_sif_spectra_.clear();
    sif_band_count_ = n_sif_bands;
    fluorescence_matrix_set_id_ = matrix_set_id;
    sif_spectra_direct_ = 0;
}

void EmbreeSceneManager::clear_primitive_sif_spectra() {
    clear_primitive_fluorescence(process_fields_, content_);
    primitive_sif_spectra_.clear();
    sif_band_count_ = 0;
    fluorescence_matrix_set_id_ = -1;
    sif_spectra_direct_ = 0;
}

void EmbreeSceneManager::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                           std::vector<float> temperature_shaded,
                                                           std::vector<float> sunlit_fraction,
                                                           std::vector<float> emissivity) {
    const std::size_t m = num_instances();
    if (temperature_sunlit.size() != m || temperature_shaded.size() != m || sunlit_fraction.size() != m ||
        emissivity.size() != m) {
        throw std::invalid_argument(
            "Embree instance turbid thermal state: every array length must equal num_instances()");
    }
    instance_temperature_sunlit_.swap(temperature_sunlit);
    instance_temperature_shaded_.swap(temperature_shaded);
    instance_sunlit_fraction_.swap(sunlit_fraction);
    instance_emissivity_.swap(emissivity);
}

void EmbreeSceneManager::clear_instance_turbid_thermal_state() {
    instance_temperature_sunlit_.clear();
    instance_temperature_shaded_.clear();
    instance_sunlit_fraction_.clear();
    instance_emissivity_.clear();
}

void EmbreeSceneManager::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    if (n_sif_bands <= 0) throw std::invalid_argument("Embree instance SIF band count must be positive");
    if (spectra.size() != static_cast<std::uint64_t>(n_sif_bands) * num_instances()) {
        throw std::invalid_argument("Embree instance SIF spectrum size must equal bands * num_instances()");
    }
    instance_sif_spectra_.swap(spectra);
    sif_band_count_ = n_sif_bands;
}

void EmbreeSceneManager::clear_instance_sif_spectra() {
    instance_sif_spectra_.clear();
    sif_band_count_ = 0;
}

void EmbreeSceneManager::set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                                        std::int32_t stride, std::int32_t theta_bins,
                                                        std::int32_t phi_bins) {
    if (n_sif_bands < 1 || stride < 1 || theta_bins < 1 || phi_bins < 1) {
        throw std::invalid_argument("Embree instance SIF source fields: dimensions must be positive");
    }
    const std::uint64_t m = num_instances();
    const std::uint64_t bands = static_cast<std::uint64_t>(n_sif_bands);
    const std::uint64_t cells = static_cast<std::uint64_t>(stride);
    const std::uint64_t bins = static_cast<std::uint64_t>(theta_bins) * static_cast<std::uint64_t>(phi_bins);
    if (fields.spatial_spectra.size() != bands * cells * m ||
        fields.orientation_spectra.size() != bins * bands * m ||
        fields.joint_spectra.size() != bins * bands * cells * m ||
        fields.direct_joint_spectra.size() != bins * bands * cells * m || fields.bounds_min.size() != 3 * m ||
        fields.bounds_max.size() != 3 * m || fields.grid_dims.size() != 3 * m) {
        throw std::invalid_argument("Embree instance SIF source fields: array length mismatch");
    }
    for (std::uint64_t k = 0; k < m; ++k) {
        const std::int64_t gx = fields.grid_dims[3 * k], gy = fields.grid_dims[3 * k + 1],
                           gz = fields.grid_dims[3 * k + 2];
        // gx * gy fits 64 bits; once it is within the stride, so does the product with gz.
        if (gx <= 0 || gy <= 0 || gz <= 0 || gx * gy > stride || gx * gy * gz > stride) {
            throw std::invalid_argument("Embree instance SIF source fields: invalid instance grid");
        }
    }
    instance_sif_fields_ = std::move(fields);
    sif_spatial_cell_stride_ = stride;
    sif_theta_bins_ = theta_bins;
    sif_phi_bins_ = phi_bins;
}

void EmbreeSceneManager::clear_instance_sif_source_fields() {
    instance_sif_fields_ = InstanceSifSourceFields{};
    sif_spatial_cell_stride_ = 0;
    sif_theta_bins_ = 0;
    sif_phi_bins_ = 0;
}

}  // namespace vorn::embree
