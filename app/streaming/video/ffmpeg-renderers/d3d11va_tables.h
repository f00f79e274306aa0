#pragma once

// The Direct3D 11 renderer's tables: decoder pool formats, decoder support
// checks with their messages.

#include "platform/directx.h"

// Formats of the decoder pool for a video format.
struct D3D11PoolFormat {
    AVPixelFormat softwareFormat;
    DXGI_FORMAT textureFormat;
    // Shader-resource view formats: luminance and chrominance (4:2:0), or
    // one packed view (4:4:4, second DXGI_FORMAT_UNKNOWN).
    DXGI_FORMAT viewFormats[2];
    DXGI_FORMAT swapChainFormat;
};

const D3D11PoolFormat& d3d11PoolFormat(int videoFormat);

// The decoder profile check of a video format; null for formats the
// renderer cannot decode.
struct D3D11DecoderSupport {
    int videoFormat;
    GUID profile;
    DXGI_FORMAT outputFormat;
    const char* checkFailedMessage;
    const char* unsupportedMessage;
};

const D3D11DecoderSupport* d3d11DecoderSupport(int videoFormat);
