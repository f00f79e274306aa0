#pragma once

// The client's SDP offers as hosts must receive them, byte for byte: one file
// per case under tests/core/golden/offers/ (CRLF line ends kept as they are).

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// The offer named `name` (file name without ".sdp"); throws when the file is
// missing, so a renamed case cannot compare against nothing.
inline std::string goldenOffer(const std::string& name)
{
    const std::string path = std::string(KIVO_GOLDEN_DIR) + "/offers/" + name + ".sdp";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("no golden offer " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
