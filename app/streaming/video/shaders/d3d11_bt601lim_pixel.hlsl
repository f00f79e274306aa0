// 4:2:0 BT.601 limited-range video; the constants are built in.
static const float3x3 limitedMatrix = {
    1.1644, 0.0, 1.5960,
    1.1644, -0.3917, -0.8129,
    1.1644, 2.0172, 0.0,
};

#include "d3d11_limited_pixel.hlsli"
