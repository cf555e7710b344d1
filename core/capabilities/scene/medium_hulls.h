// The winding of the closed meshes that bound optical turbid media, held
// against each medium's orientation. A medium whose orientation says the
// other side of its hull is inside is walked inside out: light that enters
// the box is taken as leaving it, with no error anywhere downstream.
#pragma once

#include <cstdint>
#include <string>

#include "core/capabilities/scene/scene_geometry.h"

namespace vorn::scene {

struct SceneContent;

// Which way a closed mesh winds its triangles: +1 when the winding normals
// (B - A) x (C - A) point outwards (positive enclosed volume), -1 inwards,
// 0 when the mesh is not closed and consistently wound (vertices are joined
// by equal positions) or encloses no volume.
std::int32_t closed_mesh_winding(const SceneMesh& mesh);

// Refuses (std::invalid_argument) the first medium with a closed hull instance
// whose world winding contradicts the medium's orientation, naming the
// medium, the instance and the orientation the hull needs. Open hulls are
// not judged. A scene without instances is taken as one identity instance
// per mesh, as the device builds make it. Reads only.
void check_medium_hull_orientations(const SceneContent& content);

struct RepetitionSettings;

// Why a medium hull whose world bounds span [lo[0], hi[0]] m along x and
// [lo[1], hi[1]] m along y is one the repetitive `tile` cannot model, with
// the fix, or an empty string: the one rule of the optical media and the
// microwave vegetation hulls.
std::string medium_hull_tile_refusal(const RepetitionSettings& tile, const double lo[2], const double hi[2]);

// Refuses (std::invalid_argument) the first medium hull of a repetitive
// scene that the tile's repetitions cannot model, naming the medium, the
// instance, its span and the fix: one at least as wide as the tile (or
// within a millimetre of it) along an axis must lie on the tile [0, size]
// along it; one crossing a wall there would meet its own repetitions face to
// face (the fix: cut it at the wall and move the parts by whole tiles into
// the tile), and one wider would overlap them. A scene that does not repeat
// passes. Reads only.
void check_medium_hull_tiles(const SceneContent& content);

// Both checks of a build: check_medium_hull_orientations and
// check_medium_hull_tiles.
void check_medium_hulls(const SceneContent& content);

// What every run of a built CPU or Vulkan scene checks first, as those runs
// read the host tables as they stand: the refusal of its last build
// (build_refusal.h, std::runtime_error), then its media against their hulls
// as the build checks them, for media set since the build.
void require_runnable_content(const SceneContent& content);

}  // namespace vorn::scene
