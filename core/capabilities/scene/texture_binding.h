// A material property redirected to a texture of the scene's texture table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::scene {

enum TextureFallbackKind : std::int32_t {
    kTextureFallbackNone = 0,
    kTextureFallbackComponentDefault = 1,  // the field the material compile produced
    kTextureFallbackExplicit = 2,          // a constant given with the binding
};

struct TextureBinding {
    std::int32_t material;
    std::int32_t quantity;       // Property quantity code
    std::int32_t resource;       // texture resource index
    std::int32_t fallback_kind;  // TextureFallbackKind
    float fallback_value;
};
static_assert(sizeof(TextureBinding) == 20, "texture binding is 5 words");
static_assert(offsetof(TextureBinding, fallback_value) == 16);

}  // namespace vorn::scene
