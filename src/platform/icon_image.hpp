#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvo::platform {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a PNG and scales it to `width` × `height` when its size differs; nothing when it cannot be
// decoded.
std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> png, std::uint32_t width, std::uint32_t height);

// The system's large-icon size. The desktop here has no such metric; 32 pixels is the usual size.
std::pair<int, int> system_large_icon_metrics();

}  // namespace talvo::platform
