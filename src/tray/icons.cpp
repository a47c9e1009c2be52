/*
 * Turns the built-in PNG files into ARGB pixels for the tray host. DecodePNG walks the chunks,
 * joins the image data, has inflateZlib unpack it, then undoes the row filters and reorders the
 * channels. IconPixmap runs this for the five icons on first use and hands out references to the
 * kept results. Bad input comes back as a failed Result.
 */
#include "tray/icons.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/beast/zlib/inflate_stream.hpp>

namespace morvalin::tray {

namespace {

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Picks the neighbour closest to a + b - c; ties go to a, then b, and the decoder depends on that
// order. With a=10, b=20, c=15 the estimate is 15, so c wins at distance 0.
int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// inflateZlib undoes the zlib wrapping of the image data; Beast's inflater
// reads the raw deflate stream inside it.
base::Result<std::vector<uint8_t>> inflateZlib(const std::vector<uint8_t>& in, size_t want) {
    if (in.size() < 6) return base::Fail("png: image data too short");
    // The low four bits must name deflate, the two bytes read as one number must divide by 31, and
    // no preset dictionary is accepted. 0x78 0x9c passes: 30876 is 31 * 996.
    if ((in[0] & 0x0f) != 8 || ((in[0] << 8) | in[1]) % 31 != 0 || (in[1] & 0x20))
        return base::Fail("png: unsupported compression");
    std::vector<uint8_t> out(want);
    boost::beast::zlib::inflate_stream is;
    boost::beast::zlib::z_params zs;
    zs.next_in = in.data() + 2;
    zs.avail_in = in.size() - 2;
    zs.next_out = out.data();
    zs.avail_out = out.size();
    for (;;) {
        boost::system::error_code ec;
        is.write(zs, boost::beast::zlib::Flush::sync, ec);
        if (ec == boost::beast::zlib::error::end_of_stream) break;
        if (ec) return base::Fail("png: " + ec.message());
        if (zs.avail_out == 0 || zs.avail_in == 0) break;
    }
    // Output that stops short of want fails here, so the caller can index every row without
    // further checks.
    if (zs.total_out != want) return base::Fail("png: image data has the wrong size");
    return out;
}

}  // namespace

base::Result<Pixmap> DecodePNG(std::span<const unsigned char> png) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return base::Fail("png: not a PNG file");
    Pixmap pm;
    std::vector<uint8_t> idat;
    bool header = false;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        uint32_t len = be32(&png[pos]);
        // The loop condition keeps this subtraction from going below zero, and comparing this way
        // avoids adding an untested len to pos. The 12 bytes are length, type and checksum.
        if (len > png.size() - pos - 12) return base::Fail("png: truncated chunk");
        std::string kind(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        const unsigned char* data = &png[pos + 8];
        if (kind == "IHDR") {
            if (len != 13) return base::Fail("png: bad header");
            pm.width = int32_t(be32(data));
            pm.height = int32_t(be32(data + 4));
            if (data[8] != 8 || data[9] != 6 || data[12] != 0)
                return base::Fail("png: only 8-bit RGBA without interlacing is supported");
            // A size of 2^31 or more turns negative in int32_t and is caught here too. The cap
            // also bounds the buffers sized from these values.
            if (pm.width <= 0 || pm.height <= 0 || pm.width > 1024 || pm.height > 1024)
                return base::Fail("png: bad size");
            header = true;
        } else if (kind == "IDAT") {
            // One compressed stream may be split over several chunks, so the pieces are joined
            // before inflating.
            idat.insert(idat.end(), data, data + len);
        } else if (kind == "IEND") {
            break;
        }
        pos += 12 + len;
    }
    if (!header) return base::Fail("png: no header");
    const size_t stride = size_t(pm.width) * 4;
    // Each row carries one filter byte before its pixels: a 32x32 image needs 32 * 129 = 4128
    // bytes.
    auto raw = inflateZlib(idat, size_t(pm.height) * (stride + 1));
    if (!raw) return std::unexpected(raw.error());

    // Undo the per-row filters into RGBA, then reorder to ARGB.
    std::vector<uint8_t> rgba(size_t(pm.height) * stride);
    for (int y = 0; y < pm.height; ++y) {
        const uint8_t* src = &(*raw)[size_t(y) * (stride + 1)];
        uint8_t filter = src[0];
        ++src;
        uint8_t* row = &rgba[size_t(y) * stride];
        const uint8_t* up = y > 0 ? row - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // Neighbours come from bytes already restored, four back for the same channel; those
            // outside the image count as 0.
            int a = i >= 4 ? row[i - 4] : 0;
            int b = up ? up[i] : 0;
            int c = (up && i >= 4) ? up[i - 4] : 0;
            int v = src[i];
            switch (filter) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                case 3: v += (a + b) / 2; break;
                case 4: v += paeth(a, b, c); break;
                default: return base::Fail("png: bad row filter");
            }
            // The sum wraps modulo 256, as the filters require: 250 + 10 is stored as 4.
            row[i] = uint8_t(v);
        }
    }
    pm.argb.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        pm.argb[i] = rgba[i + 3];
        pm.argb[i + 1] = rgba[i];
        pm.argb[i + 2] = rgba[i + 1];
        pm.argb[i + 3] = rgba[i + 2];
    }
    return pm;
}

const Pixmap& IconPixmap(Icon icon) {
    // Built once, even with several threads calling, and kept until the program ends. The icon's
    // value is the index, so the array size must match the enum.
    static const std::array<Pixmap, 5> all = [] {
        std::array<Pixmap, 5> out;
        for (int i = 0; i < 5; ++i) {
            // The built-in files are checked by the tests; a failure here
            // leaves an empty pixmap rather than no program.
            if (auto pm = DecodePNG(IconPNG(Icon(i)))) out[size_t(i)] = std::move(*pm);
        }
        return out;
    }();
    return all[size_t(icon)];
}

}  // namespace morvalin::tray
