#pragma once

// The Linux stand-in behind directx.h and direct3d9.h. Every call is
// recorded (name, numeric arguments, and the bytes it carries: buffer and
// vertex contents, shader byte code, bound constant buffers) and answered
// from a script: the adapters with their feature levels, decoder profiles
// and identities, the tearing and composition answers, the DXVA2 decoder
// GUIDs, configurations and processor capabilities, and failures injected
// by call name. Tests and benchmarks set the script and read the record;
// every interface object is counted while it lives.
//
// Threads: any; the record and the script are guarded by one mutex. Change
// the script only while no renderer is using the stand-in.

#include "platform/direct3d9.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct DxCall {
    std::string name;
    std::vector<int64_t> args;
    std::vector<uint8_t> data;

    int64_t arg(size_t index) const { return index < args.size() ? args[index] : -1; }
    // The data read as floats (buffer contents).
    std::vector<float> floats() const;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// One DXGI adapter as EnumAdapters1 reports it.
struct DxgiAdapterScript {
    std::wstring description = L"Stand-in GPU";
    UINT vendorId = 0x10DE;
    UINT deviceId = 0x2204;
    UINT flags = 0;
    // EnumAdapters1's answer for this index (a failure means no adapter).
    HRESULT enumResult = S_OK;
    HRESULT descResult = S_OK;
    // Highest feature level the adapter reaches; below 11.0 device creation fails.
    D3D_FEATURE_LEVEL featureLevel = D3D_FEATURE_LEVEL_11_1;
    HRESULT createDeviceResult = S_OK;
    bool answersAdapter4 = true;
    UINT flags3 = 0;
    // Decoder profiles with the output formats CheckVideoDecoderFormat accepts.
    std::vector<std::pair<GUID, DXGI_FORMAT>> decoderProfiles;
};

// One Direct3D 9 adapter.
struct D3D9AdapterScript {
    std::string description = "Stand-in GPU";
    std::string driver = "standin.dll";
    DWORD vendorId = 0x10DE;
    DWORD deviceId = 0x2204;
    // Four 16-bit parts, high first.
    uint16_t driverVersion[4] = {31, 0, 15, 3000};
    bool hardwareTransformAndLight = true;
    bool tenBitBackBuffer = true;
    HRESULT identifierResult = S_OK;
    D3DDISPLAYMODE mode{1920, 1080, 60, D3DFMT_X8R8G8B8};
};

struct DxScript {
    // Windows and SDL.
    bool windowsVersionMet = true;
    bool outputInfoAvailable = true;
    int displayAdapterIndex = 0;
    // Drawable pixels per 100 window units (display scaling).
    int displayScalePercent = 100;
    bool compositionEnabled = true;

    // DXGI and Direct3D 11.
    std::vector<DxgiAdapterScript> adapters{DxgiAdapterScript()};
    BOOL tearingSupported = TRUE;

    // FFmpeg's D3D11VA contexts.
    bool deviceContextAllocFails = false;
    int deviceContextInitResult = 0;
    bool framesContextAllocFails = false;
    int framesContextInitResult = 0;

    // Direct3D 9 and DXVA2.
    std::vector<D3D9AdapterScript> d3d9Adapters{D3D9AdapterScript()};
    std::vector<GUID> decoderGuids;
    std::vector<DXVA2_ConfigPictureDecode> decoderConfigs;
    DXVA2_VideoProcessorCaps processorCaps{DXVA2_VPDev_HardwareDevice, 0, 0, 0, 0, 0, 0xF,
                                           DXVA2_VideoProcess_YUV2RGB | DXVA2_VideoProcess_StretchX |
                                               DXVA2_VideoProcess_StretchY,
                                           0, 0};
    // PresentEx answers "still drawing" this many times before it succeeds.
    int presentStillDrawing = 0;
};

class DxEmulation {
public:
    static DxEmulation& get();

    // Default script, empty record, no injected failures.
    void reset();
    // The script; change it only between renderer lifetimes.
    DxScript& script() { return m_script; }

    // The next `times` calls of `name` (as "Interface::Method" or the
    // function name) after the first `skip` ones answer `result`.
    void failCall(const std::string& name, HRESULT result, int skip = 0, int times = 1);

    std::vector<DxCall> calls();
    std::vector<DxCall> callsNamed(const std::string& name);
    int countCalls(const std::string& name);
    void clearCalls();

    // Interface objects alive now.
    static long liveObjects();

    // Used by the stand-in objects: records the call and returns the scripted answer.
    HRESULT record(const std::string& name, std::vector<int64_t> args = {}, std::vector<uint8_t> data = {});

private:
    struct Failure {
        std::string name;
        HRESULT result;
        int skip;
        int times;
    };

    std::mutex m_mutex;
    DxScript m_script;
    std::vector<DxCall> m_calls;
    std::vector<Failure> m_failures;
};

}
