#pragma once
// The tray's five icons: one mark in five colours, built into the program as
// 32x32 PNG files, and their decoding into the raw pixels the desktop's tray
// host draws.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace morvalin::tray {

enum class Icon { Ready, Processing, Busy, Paused, Disconnected };

// IconPNG is the built-in PNG file of an icon.
std::span<const unsigned char> IconPNG(Icon icon);

// Pixmap is an image as the tray host wants it: ARGB32 pixels in network
// byte order (A, R, G, B bytes), rows top to bottom.
struct Pixmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> argb;
};

// DecodePNG reads an 8-bit RGBA, non-interlaced PNG (what IconPNG holds).
base::Result<Pixmap> DecodePNG(std::span<const unsigned char> png);

// IconPixmap is the decoded icon; the five decodings are done once.
const Pixmap& IconPixmap(Icon icon);

}  // namespace morvalin::tray
