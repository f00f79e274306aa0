#pragma once

// GPUs whose hardware decoders are known to fail on some formats, shared by
// the Direct3D 11 and DXVA2 renderers: older Intel generations and the
// NVIDIA generations before HEVC decoding in hardware.

#include <stdint.h>

// Whether the GPU's decoder is blocked for the video format (VFMT_*):
// HEVC (any HEVC bit) on the listed generations, HEVC Main10 exactly on the
// Intel generation with device ids 0x19xx.
bool gpuDecodingBlocked(uint32_t vendorId, uint32_t deviceId, int videoFormat);
