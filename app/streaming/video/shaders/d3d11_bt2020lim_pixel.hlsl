// 4:2:0 BT.2020 limited-range video; the constants are built in.
static const float3x3 limitedMatrix = {
    1.1644, 0.0, 1.6781,
    1.1644, -0.1874, -0.6505,
    1.1644, 2.1418, 0.0,
};

#include "d3d11_limited_pixel.hlsli"
