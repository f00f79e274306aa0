/*
 * Declares the slice of Direct3D 9Ex and DXVA2 used for video output: format, error and flag
 * constants, plain data structs, and abstract interfaces made only of pure virtual methods.
 * Direct3DCreate9Ex gives an IDirect3D9Ex, which reports adapters and creates an
 * IDirect3DDevice9Ex; that device draws textured vertex data and presents. The two
 * DXVA2CreateVideoService overloads are picked by the type of their out parameter. One turns the
 * device into a decoder service, which creates decoder surfaces and an IDirectXVideoDecoder. The
 * other gives a processor service, which creates the IDirectXVideoProcessor whose VideoProcessBlt
 * converts samples onto a target surface. platform::DxvaContext gathers a decoder, its
 * configuration and its surfaces in libavcodec's layout.
 */
#pragma once

// Direct3D 9Ex and DXVA2 (decoder service, decoder, video processor) and
// libavcodec's DXVA2 hardware context, as far as the DXVA2 video renderer
// uses them; the common types are those of directx.h. On Linux every call
// goes to the stand-in of directx_emulation.h.

#include "platform/directx.h"

typedef uint32_t D3DFORMAT;

// Packs four characters into a little-endian code: a goes to the lowest byte and d to the highest,
// so for D3DFMT_NV12 'N' fills bits 0-7 and '2' bits 24-31. Each argument is cast to uint8_t
// first, so only its low 8 bits count.
#define D3D_MAKEFOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

// The RGB formats are small enumerants, while the YUV surface formats NV12 and P010 are
// four-character codes built with D3D_MAKEFOURCC.
#define D3DFMT_UNKNOWN 0u
#define D3DFMT_A8R8G8B8 21u
#define D3DFMT_X8R8G8B8 22u
#define D3DFMT_A2R10G10B10 35u
#define D3DFMT_NV12 D3D_MAKEFOURCC('N', 'V', '1', '2')
#define D3DFMT_P010 D3D_MAKEFOURCC('P', '0', '1', '0')

// D3DERR_WASSTILLDRAWING is what PresentEx returns under D3DPRESENT_DONOTWAIT when the frame can't
// be queued yet, so the caller can retry instead of blocking.
#define D3DERR_WASSTILLDRAWING ((HRESULT)0x8876021C)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086A)
#define D3DERR_DEVICELOST ((HRESULT)0x88760868)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086C)

#define D3DDEVTYPE_HAL 1
#define D3DSWAPEFFECT_DISCARD 1
#define D3DSWAPEFFECT_FLIPEX 5
// PresentationInterval values: ONE waits for the vertical blank, IMMEDIATE presents without
// waiting.
#define D3DPRESENT_INTERVAL_ONE 0x1u
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000u
#define D3DPRESENTFLAG_VIDEO 0x10
#define D3DPRESENT_DONOTWAIT 0x1
// Behaviour flags for CreateDeviceEx, combined with |. The two vertex-processing flags are
// alternatives, and D3DDEVCAPS_HWTRANSFORMANDLIGHT in D3DCAPS9::DevCaps tells whether hardware
// processing is available.
#define D3DCREATE_MULTITHREADED 0x4
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x20
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x40
#define D3DDEVCAPS_HWTRANSFORMANDLIGHT 0x10000
#define D3DPOOL_DEFAULT 0
// A D3DUSAGE_DYNAMIC resource may be locked with D3DLOCK_DISCARD, which hands back fresh memory
// instead of waiting for the GPU to finish with the old contents.
#define D3DUSAGE_WRITEONLY 0x8
#define D3DUSAGE_DYNAMIC 0x200
#define D3DLOCK_DISCARD 0x2000
#define D3DBACKBUFFER_TYPE_MONO 0
#define D3DCLEAR_TARGET 0x1
#define D3DTEXF_NONE 0
#define D3DTEXF_LINEAR 2
// D3DPT_TRIANGLEFAN draws count triangles from count + 2 vertices, so a quad is one fan of 4
// vertices with count 2. D3DFVF_XYZRHW | D3DFVF_TEX1 describes pre-transformed screen-space
// vertices with one texture coordinate pair.
#define D3DPT_TRIANGLEFAN 6
#define D3DFVF_XYZRHW 0x4
#define D3DFVF_TEX1 0x100

// Render states, texture-stage states and sampler states used by the renderer.
#define D3DRS_ZENABLE 7
#define D3DRS_SRCBLEND 19
#define D3DRS_DESTBLEND 20
#define D3DRS_CULLMODE 22
#define D3DRS_ALPHABLENDENABLE 27
#define D3DRS_LIGHTING 137
#define D3DCULL_NONE 1
#define D3DBLEND_SRCALPHA 5
#define D3DBLEND_INVSRCALPHA 6
#define D3DTSS_COLOROP 1
#define D3DTSS_COLORARG1 2
#define D3DTSS_COLORARG2 3
#define D3DTOP_MODULATE 4
#define D3DTA_DIFFUSE 0
#define D3DTA_TEXTURE 2
#define D3DSAMP_MAGFILTER 5
#define D3DSAMP_MINFILTER 6

// Edges in pixels; right and bottom are exclusive, so the width is right - left.
struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct D3DCAPS9 {
    UINT DeviceType;
    UINT AdapterOrdinal;
    // Bit set tested against D3DDEVCAPS_* flags such as D3DDEVCAPS_HWTRANSFORMANDLIGHT.
    DWORD DevCaps;
};

struct D3DADAPTER_IDENTIFIER9 {
    // Nul-terminated; the Linux implementation copies at most 511 characters, so the final byte
    // stays zero.
    char Driver[512];
    char Description[512];
    // LARGE_INTEGER: the high 32 bits hold the product and version parts,
    // the low 32 bits the sub-version and build.
    int64_t DriverVersion;
    DWORD VendorId;
    DWORD DeviceId;
};

struct D3DDISPLAYMODE {
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
};

struct D3DDISPLAYMODEEX {
    // The caller sets Size to sizeof(D3DDISPLAYMODEEX) before passing the struct.
    UINT Size;
    UINT Width;
    UINT Height;
    UINT RefreshRate;
    D3DFORMAT Format;
    UINT ScanLineOrdering;
};

struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    UINT MultiSampleType;
    DWORD MultiSampleQuality;
    UINT SwapEffect;
    HWND hDeviceWindow;
    // For a windowed device FullScreen_RefreshRateInHz must be 0, and CreateDeviceEx gets a null
    // full-screen mode.
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};

struct D3DSURFACE_DESC {
    D3DFORMAT Format;
    UINT Type;
    DWORD Usage;
    UINT Pool;
    UINT Width;
    UINT Height;
};

struct D3DLOCKED_RECT {
    // Bytes from the start of one row to the next. It may exceed the width times the bytes per
    // pixel, so rows must be stepped by Pitch.
    int Pitch;
    void* pBits;
};

class IDirect3DSurface9 : public IUnknown {
public:
    virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;
};

class IDirect3DTexture9 : public IUnknown {
public:
    // LockRect gives a pointer and pitch for one level, or for the rect sub-area when rect is
    // non-null. Each successful lock needs a matching UnlockRect before the texture is drawn.
    virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect(UINT level) = 0;
};

class IDirect3DVertexBuffer9 : public IUnknown {
public:
    // Maps size bytes starting offset bytes into the buffer; offset 0 with size 0 maps the whole
    // buffer.
    virtual HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) = 0;
    virtual HRESULT Unlock() = 0;
};

class IDirect3D9 : public IUnknown {
public:
    virtual UINT GetAdapterCount() = 0;
    virtual HRESULT GetDeviceCaps(UINT adapter, UINT deviceType, D3DCAPS9* caps) = 0;
    virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier) = 0;
    virtual HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) = 0;
    // Tests whether a back buffer format can be used with a display format, e.g.
    // D3DFMT_A2R10G10B10 for 10-bit output.
    virtual HRESULT CheckDeviceType(UINT adapter, UINT deviceType, D3DFORMAT displayFormat,
                                    D3DFORMAT backBufferFormat, BOOL windowed) = 0;
};

class IDirect3DDevice9Ex;

class IDirect3D9Ex : public IDirect3D9 {
public:
    // fullScreenMode must be null for a windowed device. On success the caller holds one reference
    // to *out.
    virtual HRESULT CreateDeviceEx(UINT adapter, UINT deviceType, HWND focusWindow, DWORD behaviourFlags,
                                   D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullScreenMode,
                                   IDirect3DDevice9Ex** out) = 0;
};

class IDirect3DDevice9Ex : public IUnknown {
public:
    virtual HRESULT GetDirect3D(IDirect3D9** out) = 0;
    virtual HRESULT GetDeviceCaps(D3DCAPS9* caps) = 0;
    // Caps how many frames the device may queue ahead of presentation.
    virtual HRESULT SetMaximumFrameLatency(UINT latency) = 0;
    virtual HRESULT GetBackBuffer(UINT swapChain, UINT index, UINT type, IDirect3DSurface9** out) = 0;
    virtual HRESULT Clear(DWORD count, const void* rects, DWORD flags, DWORD colour, float z, DWORD stencil) = 0;
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    // Copies sourceRect of source into destinationRect of destination on the GPU, scaling with a
    // filter such as D3DTEXF_LINEAR.
    virtual HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* destination,
                                const RECT* destinationRect, UINT filter) = 0;
    // With D3DPRESENT_DONOTWAIT in flags, D3DERR_WASSTILLDRAWING means nothing was presented and
    // the call must be repeated.
    virtual HRESULT PresentEx(const RECT* source, const RECT* destination, HWND window, const void* dirty,
                              DWORD flags) = 0;
    virtual HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, UINT pool,
                                  IDirect3DTexture9** out, void* sharedHandle) = 0;
    virtual HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, UINT pool, IDirect3DVertexBuffer9** out,
                                       void* sharedHandle) = 0;
    virtual HRESULT SetTexture(DWORD stage, IDirect3DTexture9* texture) = 0;
    virtual HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) = 0;
    virtual HRESULT DrawPrimitive(UINT type, UINT startVertex, UINT count) = 0;
    virtual HRESULT SetRenderState(UINT state, DWORD value) = 0;
    virtual HRESULT SetTextureStageState(DWORD stage, UINT type, DWORD value) = 0;
    virtual HRESULT SetSamplerState(DWORD sampler, UINT type, DWORD value) = 0;
    virtual HRESULT SetFVF(DWORD fvf) = 0;
};

HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** out);
// Value passed as sdkVersion to Direct3DCreate9Ex.
#define D3D_SDK_VERSION 32

// ---- DXVA2 ----

#define DXVA2_SampleProgressiveFrame 2
// Values for the DXVA2_ExtendedFormat bit fields; each must fit its field, e.g. primaries in 5
// bits and nominal range in 3.
#define DXVA2_NominalRange_Unknown 0
#define DXVA2_NominalRange_0_255 1
#define DXVA2_NominalRange_16_235 2
#define DXVA2_VideoPrimaries_Unknown 0
#define DXVA2_VideoPrimaries_BT709 2
#define DXVA2_VideoPrimaries_BT470_2_SysM 3
#define DXVA2_VideoPrimaries_BT470_2_SysBG 4
#define DXVA2_VideoPrimaries_SMPTE170M 5
#define DXVA2_VideoPrimaries_SMPTE240M 6
#define DXVA2_VideoTransFunc_Unknown 0
#define DXVA2_VideoTransFunc_10 1
#define DXVA2_VideoTransFunc_22 4
#define DXVA2_VideoTransFunc_709 5
#define DXVA2_VideoTransFunc_240M 6
#define DXVA2_VideoTransFunc_sRGB 7
#define DXVA2_VideoTransFunc_28 8
#define DXVA2_VideoTransferMatrix_Unknown 0
#define DXVA2_VideoTransferMatrix_BT709 1
#define DXVA2_VideoTransferMatrix_BT601 2
#define DXVA2_VideoChromaSubsampling_Unknown 0
#define DXVA2_VideoChromaSubsampling_ProgressiveChroma 0x8
#define DXVA2_VideoChromaSubsampling_MPEG2 0x5
#define DXVA2_VideoChromaSubsampling_MPEG1 0x1
#define DXVA2_VideoChromaSubsampling_Cosited 0x7

// DXVA2_VideoProcess_* bits are tested against VideoProcessorOperations, DXVA2_VPDev_* against
// DeviceCaps and DXVA2_ProcAmp_* against ProcAmpControlCaps of DXVA2_VideoProcessorCaps. The
// ProcAmp bits are also the cap argument of GetProcAmpRange.
#define DXVA2_VideoProcess_YUV2RGB 0x1
#define DXVA2_VideoProcess_StretchX 0x2
#define DXVA2_VideoProcess_StretchY 0x4
#define DXVA2_VideoProcess_YUV2RGBExtended 0x400
#define DXVA2_VPDev_HardwareDevice 0x1
#define DXVA2_VPDev_EmulatedDXVA1 0x2
#define DXVA2_ProcAmp_Brightness 0x1
#define DXVA2_ProcAmp_Contrast 0x2
#define DXVA2_ProcAmp_Hue 0x4
#define DXVA2_ProcAmp_Saturation 0x8
// Values for CreateSurface's type: surfaces a decoder writes into, or inputs for a video
// processor.
#define DXVA2_VideoDecoderRenderTarget 0
#define DXVA2_VideoProcessorRenderTarget 1

// DXVA2_ExtendedFormat, its bit fields packed into one 32-bit value.
struct DXVA2_ExtendedFormat {
    // The widths add up to 8+4+3+3+4+5+5 = 32 bits, which the Linux code checks with a
    // static_assert before copying the struct as one word.
    UINT SampleFormat : 8;
    UINT VideoChromaSubsampling : 4;
    UINT NominalRange : 3;
    UINT VideoTransferMatrix : 3;
    UINT VideoLighting : 4;
    UINT VideoPrimaries : 5;
    UINT VideoTransferFunction : 5;
};

struct DXVA2_Frequency {
    UINT Numerator;
    UINT Denominator;
};

struct DXVA2_VideoDesc {
    UINT SampleWidth;
    UINT SampleHeight;
    DXVA2_ExtendedFormat SampleFormat;
    // Format of the decoded surfaces, such as D3DFMT_NV12 or D3DFMT_P010.
    D3DFORMAT Format;
    // Rates as fractions, e.g. 30000/1001 for 29.97 Hz.
    DXVA2_Frequency InputSampleFreq;
    DXVA2_Frequency OutputFrameFreq;
    UINT UABProtectionLevel;
    UINT Reserved;
};

struct DXVA2_ConfigPictureDecode {
    GUID guidConfigBitstreamEncryption;
    GUID guidConfigMBcontrolEncryption;
    GUID guidConfigResidDiffEncryption;
    UINT ConfigBitstreamRaw;
};

// DXVA2_Fixed32 as a plain value.
struct DXVA2_Fixed32 {
    // Together a signed 16.16 fixed-point number: Value is the integer part and Fraction adds
    // 1/65536ths to it, so -0.5 is Value -1 with Fraction 0x8000.
    USHORT Fraction;
    int16_t Value;
};

// Bounds, default and step of one ProcAmp control as GetProcAmpRange reports them.
struct DXVA2_ValueRange {
    DXVA2_Fixed32 MinValue;
    DXVA2_Fixed32 MaxValue;
    DXVA2_Fixed32 DefaultValue;
    DXVA2_Fixed32 StepSize;
};

struct DXVA2_ProcAmpValues {
    DXVA2_Fixed32 Brightness;
    DXVA2_Fixed32 Contrast;
    DXVA2_Fixed32 Hue;
    DXVA2_Fixed32 Saturation;
};

struct DXVA2_AYUVSample16 {
    USHORT Cr;
    USHORT Cb;
    USHORT Y;
    // Each channel is 16 bits; Alpha 0xFFFF is fully opaque.
    USHORT Alpha;
};

struct DXVA2_VideoProcessorCaps {
    UINT DeviceCaps;
    UINT InputPool;
    UINT NumForwardRefSamples;
    UINT NumBackwardRefSamples;
    UINT Reserved;
    UINT DeinterlaceTechnology;
    UINT ProcAmpControlCaps;
    UINT VideoProcessorOperations;
    UINT NoiseFilterTechnology;
    UINT DetailFilterTechnology;
};

struct DXVA2_VideoSample {
    // Start and End are the sample's presentation times in 100-nanosecond units.
    int64_t Start;
    int64_t End;
    DXVA2_ExtendedFormat SampleFormat;
    IDirect3DSurface9* SrcSurface;
    RECT SrcRect;
    RECT DstRect;
    DXVA2_Fixed32 PlanarAlpha;
    DWORD SampleData;
};

struct DXVA2_VideoProcessBltParams {
    // Time of the output frame, on the same scale as a sample's Start.
    int64_t TargetFrame;
    RECT TargetRect;
    DXVA2_AYUVSample16 BackgroundColor;
    DXVA2_ExtendedFormat DestFormat;
    DXVA2_ProcAmpValues ProcAmpValues;
    DXVA2_Fixed32 Alpha;
};

// Scales by 65536, truncates toward zero and splits the 32-bit two's-complement result. 1.5 gives
// 0x18000, so Value 1 and Fraction 0x8000; -0.5 gives 0xFFFF8000, so Value -1 and Fraction 0x8000.
// value times 65536 must fit in int32_t, so |value| must stay below 32768.
inline DXVA2_Fixed32 DXVA2FloatToFixed(float value)
{
    const int32_t scaled = (int32_t)(value * 0x10000);
    DXVA2_Fixed32 fixed;
    fixed.Fraction = (USHORT)(scaled & 0xFFFF);
    fixed.Value = (int16_t)(scaled >> 16);
    return fixed;
}

class IDirectXVideoDecoder : public IUnknown {};

class IDirectXVideoDecoderService : public IUnknown {
public:
    // The caller frees *guids with free().
    virtual HRESULT GetDecoderDeviceGuids(UINT* count, GUID** guids) = 0;
    // The caller frees *configs with free().
    virtual HRESULT GetDecoderConfigurations(const GUID& guid, const DXVA2_VideoDesc* desc, void* reserved,
                                             UINT* count, DXVA2_ConfigPictureDecode** configs) = 0;
    // surfaces must have room for backBuffers + 1 entries, since that many surfaces are created.
    virtual HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, UINT pool,
                                  DWORD usage, DWORD type, IDirect3DSurface9** surfaces, void* sharedHandle) = 0;
    // surfaces and count give the render targets the decoder will decode into.
    virtual HRESULT CreateVideoDecoder(const GUID& guid, const DXVA2_VideoDesc* desc,
                                       const DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** surfaces,
                                       UINT count, IDirectXVideoDecoder** out) = 0;
};

class IDirectXVideoProcessor : public IUnknown {
public:
    // Converts and scales count samples onto target in one call, with params giving the target
    // rect, background, output format and ProcAmp values.
    virtual HRESULT VideoProcessBlt(IDirect3DSurface9* target, const DXVA2_VideoProcessBltParams* params,
                                    const DXVA2_VideoSample* samples, UINT count, void* reserved) = 0;
};

class IDirectXVideoProcessorService : public IUnknown {
public:
    // Reports what the processor named by device can do for input desc and render-target format
    // format.
    virtual HRESULT GetVideoProcessorCaps(const GUID& device, const DXVA2_VideoDesc* desc, D3DFORMAT format,
                                          DXVA2_VideoProcessorCaps* caps) = 0;
    virtual HRESULT GetProcAmpRange(const GUID& device, const DXVA2_VideoDesc* desc, D3DFORMAT format, UINT cap,
                                    DXVA2_ValueRange* range) = 0;
    // maxSubStreams counts the extra substreams beyond the main video stream.
    virtual HRESULT CreateVideoProcessor(const GUID& device, const DXVA2_VideoDesc* desc, D3DFORMAT format,
                                         UINT maxSubStreams, IDirectXVideoProcessor** out) = 0;
};

// DXVA2CreateVideoService for IID_IDirectXVideoDecoderService and
// IID_IDirectXVideoProcessorService.
HRESULT DXVA2CreateVideoService(IDirect3DDevice9Ex* device, IDirectXVideoDecoderService** out);
HRESULT DXVA2CreateVideoService(IDirect3DDevice9Ex* device, IDirectXVideoProcessorService** out);

namespace platform {

// libavcodec's struct dxva_context.
struct DxvaContext {
    // Members keep the order and types of libavcodec's struct, so this struct can be read as one.
    IDirectXVideoDecoder* decoder;
    const DXVA2_ConfigPictureDecode* cfg;
    unsigned surface_count;
    // Array of surface_count decoder surfaces.
    IDirect3DSurface9** surface;
    // Bit set of FF_DXVA2_WORKAROUND_* flags.
    uint64_t workaround;
    unsigned report_id;
};

// FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO.
#define FF_DXVA2_WORKAROUND_INTEL_CLEARVIDEO 2

}
