#pragma once
// Binary constants generated at build time by orvia_gen_embed (tools/gen-embed):
// the window icon decoded from icons/32x32.png and the brotli-compressed
// placeholder page from src/config/assets/index.html.
#include <cstddef>
#include <cstdint>

namespace orvia::config::embedded {
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
extern const std::uint32_t window_icon_rgba_width;
extern const std::uint32_t window_icon_rgba_height;

extern const std::uint8_t index_html_br[];
extern const std::size_t index_html_br_size;
}  // namespace orvia::config::embedded
