// The media regions that contain a path's current point: a fixed list of at
// most eight (medium, key) entries, the key being the instance whose boundary
// was crossed to enter the region. Crossing a boundary toggles its region;
// a ninth region does not fit and is reported, never dropped silently.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/medium_free_path.h"

namespace vorn::physics {

struct ActiveMediumList {
    int32_t count = 0;
    int32_t medium[kMaxOverlappingMedia] = {};
    int32_t instance[kMaxOverlappingMedia] = {};
    float value[kMaxOverlappingMedia] = {};  // per-entry value (a path length), 0 on entry
};

// Position of the entry with the key, -1 when not listed.
VORN_HD inline int find_active_medium(const ActiveMediumList& list, int32_t key) {
    for (int j = 0; j < list.count; ++j) {
        if (list.instance[j] == key) return j;
    }
    return -1;
}

// Appends (medium, key, value); false, leaving the list as it was, when full.
VORN_HD inline bool append_active_medium(ActiveMediumList& list, int32_t medium, int32_t key, float value = 0.0f) {
    if (list.count >= kMaxOverlappingMedia) return false;
    list.medium[list.count] = medium;
    list.instance[list.count] = key;
    list.value[list.count] = value;
    ++list.count;
    return true;
}

enum MediumToggleAction : int32_t { kMediumEntered = 0, kMediumLeft = 1, kMediumRejected = 2 };

struct MediumToggle {
    int32_t action;  // MediumToggleAction
    int32_t slot;    // position entered or left, -1 when rejected
    float value;     // the entry's value: at entry, or as held when it was left
};

// A boundary crossing: the entry with the key is removed (later entries move
// down one place), else (medium, key, value) is appended; a full list rejects.
VORN_HD inline MediumToggle toggle_medium_region(ActiveMediumList& list, int32_t medium, int32_t key,
                                                 float value = 0.0f) {
    const int found = find_active_medium(list, key);
    if (found >= 0) {
        const float held = list.value[found];
        for (int j = found; j + 1 < list.count; ++j) {
            list.medium[j] = list.medium[j + 1];
            list.instance[j] = list.instance[j + 1];
            list.value[j] = list.value[j + 1];
        }
        --list.count;
        return {kMediumLeft, found, held};
    }
    const int32_t slot = list.count;
    if (!append_active_medium(list, medium, key, value)) return {kMediumRejected, -1, 0.0f};
    return {kMediumEntered, slot, value};
}

// As toggle_medium_region; false when the list was full.
VORN_HD inline bool toggle_active_medium(ActiveMediumList& list, int32_t medium, int32_t key) {
    return toggle_medium_region(list, medium, key).action != kMediumRejected;
}

// Appends every entry of `from` whose key `into` does not hold yet (value 0).
// False when one does not fit; the entries that fitted stay appended.
VORN_HD inline bool merge_active_media(ActiveMediumList& into, const ActiveMediumList& from) {
    for (int j = 0; j < from.count; ++j) {
        if (find_active_medium(into, from.instance[j]) >= 0) continue;
        if (!append_active_medium(into, from.medium[j], from.instance[j])) return false;
    }
    return true;
}

// Adds `length` to the value of every entry of `camera` whose region is in
// `active` (the camera path's length inside each region it has crossed).
VORN_HD inline void add_length_in_active_regions(ActiveMediumList& camera, const ActiveMediumList& active,
                                                 float length) {
    for (int j = 0; j < camera.count; ++j) {
        if (find_active_medium(active, camera.instance[j]) >= 0) camera.value[j] += length;
    }
}

}  // namespace vorn::physics
