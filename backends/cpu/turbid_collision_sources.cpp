/*
 * Flattens the resident fields of one source kind into tables that leaf collisions read by index.
 * The constructor looks up the field of each instance, packs a field the first time it is met, and
 * then resolves the instance's owner to a root cell and a bounding box. Instances name their field
 * by index, and the field views are set once the packing loop is over. view() then exposes the
 * instance and field tables without copying them.
 */
#include "backends/cpu/turbid_collision_sources.h"

#include <unordered_map>

namespace vorn::embree {

namespace {

template <class T>
transport::TableView<T> view_of(const std::vector<T>& v) {
    // An empty vector becomes a null pointer with count 0, so readers must go by the count.
    return {v.empty() ? nullptr : v.data(), static_cast<std::int64_t>(v.size())};
}

// Which owner of the field the scene instance belongs to: the scene owner
// of the instance's relation part, matched by identity.
std::uint32_t resolve_owner(const TurbidField& field, const TurbidSceneRelations& relations, std::int32_t instance,
                            transport::TurbidCollisionInstance& entry) {
    const TurbidScenePart* part = find_turbid_part_of_instance(relations, instance);
    const TurbidSceneOwner* owner = nullptr;
    for (const TurbidSceneOwner& o : relations.owners) {
        if (part != nullptr && o.owner_id == part->owner_id) {
            owner = &o;
            break;
        }
    }
    // A null part matches no owner, so it ends here too. The returned 0 is only a placeholder;
    // callers must test entry.error before using it as an index.
    if (owner == nullptr) {
        entry.error = transport::kTurbidSourceNoTransportPart;
        return 0;
    }
    for (std::size_t k = 0; k < field.owners.size(); ++k) {
        const TurbidFieldOwner& f = field.owners[k];
        if (f.instance_id != owner->instance_id || f.model_id != owner->model_id || f.medium_id != owner->medium_id)
            continue;
        // Owner k holds the cells from offsets[k] up to offsets[k + 1], hence one more offset than
        // owners. With offsets {0, 9, 9}, owner 0 has its root at cell 0 and owner 1 has no cells,
        // which is reported as no field owner. The size test must come first, as it guards the k +
        // 1 read.
        if (field.owner_cell_offsets.size() != field.owners.size() + 1 || k >= field.owner_bounds.size() ||
            field.owner_cell_offsets[k] >= field.owner_cell_offsets[k + 1]) {
            break;
        }
        return static_cast<std::uint32_t>(k);
    }
    entry.error = transport::kTurbidSourceNoFieldOwner;
    return 0;
}

}  // namespace

TurbidCollisionStore::TurbidCollisionStore(const TurbidResidency& residency, std::int32_t instances,
                                           std::uint8_t kind) {
    if (kind == static_cast<std::uint8_t>(TurbidFieldSourceKind::none)) return;
    std::unordered_map<std::uint64_t, std::int32_t> packed;  // field id -> index
    const TurbidSceneRelations& relations = residency.registry.relations;
    instances_.resize(static_cast<std::size_t>(instances > 0 ? instances : 0));
    for (std::int32_t i = 0; i < instances; ++i) {
        const TurbidField* field = find_resident_turbid_field_for_medium(residency.fields, residency.registry, i, kind);
        // An instance without a field keeps its default entry, with no error set here.
        if (field == nullptr) continue;
        transport::TurbidCollisionInstance& entry = instances_[static_cast<std::size_t>(i)];
        // Instances served by the same field share one packed copy: fields A, A, B give the
        // indices 0, 0, 1.
        const auto known = packed.find(field->token.field_id);
        if (known != packed.end()) {
            entry.field = known->second;
        } else {
            entry.field = static_cast<std::int32_t>(fields_.size());
            packed.emplace(field->token.field_id, entry.field);
            std::vector<transport::TurbidCollisionCell> cells(field->cells.size());
            std::vector<double> weights(field->cells.size() * kTurbidFieldBinCount);
            for (std::size_t c = 0; c < field->cells.size(); ++c) {
                const TurbidFieldCell& cell = field->cells[c];
                cells[c].parent = cell.parent_index;
                cells[c].depth = cell.depth;
                // The low three bits of the path pick the child slot, so path 13 (binary 1101)
                // fills slot 5. Cell indices count across the whole field, not from the owner's
                // root.
                if (cell.parent_index >= 0)
                    cells[static_cast<std::size_t>(cell.parent_index)].child[cell.path & 7u] = static_cast<std::int32_t>(c);
                for (int b = 0; b < kTurbidFieldBinCount; ++b) weights[c * kTurbidFieldBinCount + b] = cell.bins[b].weight;
            }
            cells_.push_back(std::move(cells));
            weights_.push_back(std::move(weights));
            front_.push_back(field->spectral_source_front);
            back_.push_back(field->spectral_source_back);
            transport::TurbidCollisionField f;
            f.bands = static_cast<std::int32_t>(field->wavelengths.size());
            fields_.push_back(f);
        }
        // Resolved per instance even when the field is already packed, since instances sharing a
        // field may have different owners. On an error the root and bounds keep their defaults,
        // although entry.field is set.
        const std::uint32_t k = resolve_owner(*field, relations, i, entry);
        if (entry.error != transport::kTurbidSourceOk) continue;
        entry.root = static_cast<std::int32_t>(field->owner_cell_offsets[k]);
        for (int a = 0; a < 3; ++a) {
            entry.lo[a] = field->owner_bounds[k].min[a];
            entry.hi[a] = field->owner_bounds[k].max[a];
        }
    }
    // The tables are complete: point the fields at them.
    for (std::size_t f = 0; f < fields_.size(); ++f) {
        // These views point into the inner vectors' buffers, which a move of the store hands over
        // intact; a copied store would still point into the original.
        fields_[f].cells = view_of(cells_[f]);
        fields_[f].weights = view_of(weights_[f]);
        fields_[f].front = view_of(front_[f]);
        fields_[f].back = view_of(back_[f]);
    }
}

transport::TurbidCollisionSources TurbidCollisionStore::view() const {
    transport::TurbidCollisionSources v;
    v.instances = view_of(instances_);
    v.fields = view_of(fields_);
    return v;
}

}  // namespace vorn::embree
