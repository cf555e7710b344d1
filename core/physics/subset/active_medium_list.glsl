// The media regions that contain a path's current point, in the common subset
// of C++ and GLSL: a fixed list of at most eight (medium, key) entries, the
// key being the instance whose boundary was crossed to enter the region.
// Crossing a boundary toggles its region; a ninth region does not fit and is
// reported, never dropped silently. Needs subset/medium_free_path.glsl.
#ifndef VORN_SUBSET_ACTIVE_MEDIUM_LIST_GLSL
#define VORN_SUBSET_ACTIVE_MEDIUM_LIST_GLSL

struct ActiveMediumList {
    int32_t count VORN_DEFAULT_ZERO;
    int32_t medium[kMaxOverlappingMedia] VORN_DEFAULT_ZEROS;
    int32_t instance[kMaxOverlappingMedia] VORN_DEFAULT_ZEROS;
    float value[kMaxOverlappingMedia] VORN_DEFAULT_ZEROS;  // per-entry value (a path length), 0 on entry
};

// Position of the entry with the key, -1 when not listed.
VORN_FN int32_t find_active_medium(VORN_IN(ActiveMediumList) list, int32_t key) {
    for (int32_t j = 0; j < list.count; ++j) {
        if (list.instance[j] == key) return j;
    }
    return -1;
}

// Appends (medium, key, value); false, leaving the list as it was, when full.
VORN_FN bool append_active_medium(VORN_INOUT(ActiveMediumList) list, int32_t medium, int32_t key, float value) {
    if (list.count >= kMaxOverlappingMedia) return false;
    list.medium[list.count] = medium;
    list.instance[list.count] = key;
    list.value[list.count] = value;
    ++list.count;
    return true;
}

// Appends (medium, key) with the value 0.
VORN_FN bool append_active_medium(VORN_INOUT(ActiveMediumList) list, int32_t medium, int32_t key) {
    return append_active_medium(list, medium, key, 0.0f);
}

// What a boundary crossing did to the list.
VORN_CONST int32_t kMediumEntered = 0;
VORN_CONST int32_t kMediumLeft = 1;
VORN_CONST int32_t kMediumRejected = 2;

struct MediumToggle {
    int32_t action;  // kMediumEntered, kMediumLeft or kMediumRejected
    int32_t slot;    // position entered or left, -1 when rejected
    float value;     // the entry's value: at entry, or as held when it was left
};

// A boundary crossing: the entry with the key is removed (later entries move
// down one place), else (medium, key, value) is appended; a full list rejects.
VORN_FN MediumToggle toggle_medium_region(VORN_INOUT(ActiveMediumList) list, int32_t medium, int32_t key,
                                          float value) {
    MediumToggle t;
    const int32_t found = find_active_medium(list, key);
    if (found >= 0) {
        t.action = kMediumLeft;
        t.slot = found;
        t.value = list.value[found];
        for (int32_t j = found; j + 1 < list.count; ++j) {
            list.medium[j] = list.medium[j + 1];
            list.instance[j] = list.instance[j + 1];
            list.value[j] = list.value[j + 1];
        }
        --list.count;
        return t;
    }
    t.slot = list.count;
    t.value = value;
    t.action = kMediumEntered;
    if (!append_active_medium(list, medium, key, value)) {
        t.action = kMediumRejected;
        t.slot = -1;
        t.value = 0.0f;
    }
    return t;
}

// As toggle_medium_region with the value 0; false when the list was full.
VORN_FN bool toggle_active_medium(VORN_INOUT(ActiveMediumList) list, int32_t medium, int32_t key) {
    return toggle_medium_region(list, medium, key, 0.0f).action != kMediumRejected;
}

// Adds `length` to the value of every entry of `camera` whose region is in
// `current` (the camera path's length inside each region it has crossed).
VORN_FN void add_length_in_active_regions(VORN_INOUT(ActiveMediumList) camera, VORN_IN(ActiveMediumList) current,
                                          float length) {
    for (int32_t j = 0; j < camera.count; ++j) {
        if (find_active_medium(current, camera.instance[j]) >= 0) camera.value[j] += length;
    }
}

#endif
