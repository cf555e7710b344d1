// Where photon runs book what they find: the layered forward grid (points
// outside it land in its border cells) and the flux maps (points outside
// them land nowhere).
#include <gtest/gtest.h>

#include <vector>

#include "core/transport/photon_path.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::transport {
namespace {

TEST(PhotonPath, ForwardGridClampsIntoTheBorderCellsAndLayers) {
    const std::vector<float> heights = {0.0f, 1.0f, 3.0f};
    PhotonPathScene k;
    k.nx = 4, k.ny = 2;
    k.cell_w = 2.5f, k.cell_h = 5.0f;  // a 10 x 10 extent
    k.layer_heights = view_of(heights);
    struct Case {
        physics::Vec3 p;
        int ix, iy, layer;
    };
    const Case cases[] = {
        {{0.1f, 0.1f, 0.5f}, 0, 0, 0},  {{9.9f, 9.9f, 2.0f}, 3, 1, 1},   {{2.5f, 5.0f, 1.0f}, 1, 1, 1},
        {{-3.0f, 4.0f, 0.5f}, 0, 0, 0}, {{12.0f, 11.0f, 0.5f}, 3, 1, 0}, {{-0.5f, -0.5f, 0.5f}, 0, 0, 0},
        {{5.0f, 2.0f, -1.0f}, 2, 0, 0}, {{5.0f, 2.0f, 3.0f}, 2, 0, 1},   {{5.0f, 2.0f, 50.0f}, 2, 0, 1},
        {{1e30f, -1e30f, 0.5f}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(forward_grid_cell(k, c.p), c.ix + 4 * (c.iy + 2 * c.layer)) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
    // Two boundaries: every height is the one layer.
    const std::vector<float> one = {0.0f, 1.0f};
    k.layer_heights = view_of(one);
    EXPECT_EQ(forward_grid_cell(k, {5.0f, 2.0f, 7.0f}), 2);
    EXPECT_EQ(forward_grid_cell(k, {5.0f, 2.0f, -7.0f}), 2);
}

TEST(PhotonPath, FluxMapsHaveNoCellOutsideTheExtent) {
    PhotonPathScene k;
    k.nx = 4, k.ny = 2;
    k.cell_w = 2.5f, k.cell_h = 5.0f;
    EXPECT_EQ(flux_map_cell(k, {0.1f, 0.1f, 0.0f}), 0);
    EXPECT_EQ(flux_map_cell(k, {10.0f, 10.0f, 3.0f}), 7);  // the last boundary belongs to the last cell
    EXPECT_EQ(flux_map_cell(k, {2.5f, 5.0f, 0.0f}), 5);
    EXPECT_EQ(flux_map_cell(k, {-0.5f, 1.0f, 0.0f}), -1);
    EXPECT_EQ(flux_map_cell(k, {5.0f, 10.5f, 0.0f}), -1);
}

}  // namespace
}  // namespace vorn::transport
