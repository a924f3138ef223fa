// fb2png: saves a framebuffer image as a PNG file, so that a run on the
// virtual display can be looked at.
//
//   fb2png FRAMEBUFFER-FILE WIDTH HEIGHT LINE-LENGTH OUT.png
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "png.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: fb2png FRAMEBUFFER-FILE WIDTH HEIGHT LINE-LENGTH OUT.png\n");
        return 2;
    }
    auto number = [](const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); };
    uint32_t width = number(argv[2]), height = number(argv[3]), stride = number(argv[4]);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (width == 0 || stride < width * 4 || raw.size() < size_t{stride} * height) {
        std::fprintf(stderr, "fb2png: %s is not a %ux%u framebuffer of line length %u\n", argv[1], width,
                     height, stride);
        return 1;
    }
    std::vector<uint32_t> pixels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&pixels[size_t{y} * width], &raw[size_t{y} * stride], size_t{width} * 4);
    if (!drapen::vdisplay::write_png(argv[5], width, height, pixels)) {
        std::fprintf(stderr, "fb2png: cannot write %s\n", argv[5]);
        return 1;
    }
    return 0;
}
