/*
 * Declares Windows-shaped graphics types: descriptor structs and numeric constants, plus abstract
 * interfaces derived from IUnknown, whose atomic count deletes the object when the last Release
 * drops it to zero. Objects come from CreateDXGIFactory and D3D11CreateDevice. The factory
 * enumerates adapters and creates swap chains, the device creates resources, views, shaders and
 * states, and the context binds them and draws. Each interface out-pointer hands over one
 * reference, which ComPtr holds and drops. The FFmpeg contexts are reached through AVBufferRef
 * accessors and are filled in by the caller between the alloc and init functions.
 */
#pragma once

// Direct3D 11, DXGI, the Desktop Window Manager calls and FFmpeg's D3D11VA
// hardware contexts, as far as the Direct3D 11 video renderer uses them.
// Types, constants and method names follow the system headers with their
// numeric values (DXGI formats and colour spaces come from Debian's
// directx-headers-dev); interfaces hold a reference count and are released
// with Release. Interfaces that the system reaches with QueryInterface and an
// interface id are reached here with a typed QueryInterface overload.
//
// On Linux every call goes to the stand-in of directx_emulation.h, which
// records it and answers from a script; nothing is drawn.

#include <SDL.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
#include <libavutil/version.h>
}

// Packed 4:4:4 software formats of D3D11VA pools. FFmpeg releases before 6.0
// lack them; there they are numbered past the end of FFmpeg's list so that
// the two stay distinct (no decoder of those releases produces them).
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 36, 100)
#define KIVO_PIX_FMT_VUYX AV_PIX_FMT_VUYX
// With a new enough libavutil these names are FFmpeg's own enumerators, so they carry FFmpeg's
// values unchanged.
#define KIVO_PIX_FMT_XV30 AV_PIX_FMT_XV30
#else
// Both lie beyond AV_PIX_FMT_NB, the count of FFmpeg's formats, so neither equals any format
// FFmpeg defines, and the two differ from each other.
#define KIVO_PIX_FMT_VUYX ((AVPixelFormat)(AV_PIX_FMT_NB + 1))
#define KIVO_PIX_FMT_XV30 ((AVPixelFormat)(AV_PIX_FMT_NB + 2))
#endif

// Fixed-width typedefs give the Windows names their Windows sizes, so UINT, ULONG and DWORD fields
// in the descriptor structs stay 32 bits; WCHAR is the platform's wchar_t, which lets std::wstring
// and wcsncpy fill Description arrays directly.
typedef uint32_t UINT;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint64_t UINT64;
typedef int BOOL;
// Signed 32 bits, so the sign test of SUCCEEDED and FAILED works on every code.
typedef int32_t HRESULT;
typedef wchar_t WCHAR;
typedef void* HWND;
typedef size_t SIZE_T;
typedef float FLOAT;
typedef uint32_t DWORD;

#ifndef TRUE
// Guarded so that a TRUE and FALSE from an earlier header stay in force; BOOL values here are
// plain 1 and 0.
#define TRUE 1
#define FALSE 0
#endif

#include <directx/dxgicommon.h>
#include <directx/dxgiformat.h>

// Only the sign bit decides: 0x80004005 read as int32_t is negative and fails, while S_OK and any
// positive code succeed.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
// Every code from here down has its top bit set, so FAILED is true for each of them.
#define E_FAIL ((HRESULT)0x80004005)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005)

// Sixteen bytes in four parts: one 32-bit, two 16-bit and eight single-byte values.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b)
{
    // Compared part by part, so equality depends only on the values and not on how the struct sits
    // in memory.
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}

// Decoder profiles (the D3D11 profile GUIDs are the DXVA2 mode GUIDs).
inline constexpr GUID DXVA2_ModeH264_E = {0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
inline constexpr GUID DXVA2_ModeH264_F = {0x1b81be69, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
inline constexpr GUID DXVADDI_Intel_ModeH264_E = {
    0x604f8e68, 0x4951, 0x4c54, {0x88, 0xfe, 0xab, 0xd2, 0x5c, 0x15, 0xb3, 0xd6}};
inline constexpr GUID DXVA2_ModeHEVC_VLD_Main = {
    0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};
inline constexpr GUID DXVA2_ModeHEVC_VLD_Main10 = {
    0x107af0e0, 0xef1a, 0x4d19, {0xab, 0xa8, 0x67, 0xa1, 0x63, 0x07, 0x3d, 0x13}};
inline constexpr GUID DXVA_ModeHEVC_VLD_Main444 = {
    0x4008018f, 0xf537, 0x4b36, {0x98, 0xcf, 0x61, 0xaf, 0x8a, 0x2c, 0x1a, 0x33}};
inline constexpr GUID DXVA_ModeHEVC_VLD_Main10_444 = {
    0x0dabeffa, 0x4458, 0x4602, {0xbc, 0x03, 0x07, 0x95, 0x65, 0x9d, 0x61, 0x7c}};
inline constexpr GUID DXVA_ModeAV1_VLD_Profile0 = {
    0xb8be4ccb, 0xcf53, 0x46ba, {0x8d, 0x59, 0xd6, 0xb8, 0xa6, 0xda, 0x5d, 0x2a}};
inline constexpr GUID DXVA_ModeAV1_VLD_Profile1 = {
    0x6936ff0f, 0x45b1, 0x4163, {0x9c, 0xc1, 0x64, 0x6e, 0xf6, 0x94, 0x61, 0x08}};
inline constexpr GUID DXVA_NoEncrypt = {0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
inline constexpr GUID DXVA2_VideoProcProgressiveDevice = {
    0x5a54a0c9, 0xc7ec, 0x4bd9, {0x8e, 0xde, 0xf3, 0xc7, 0x5d, 0xc4, 0x39, 0x3b}};

// A 64-bit adapter identifier held as an unsigned low half and a signed high half.
struct LUID {
    uint32_t LowPart;
    int32_t HighPart;
};

// Reference-counted base of every interface. Objects start with one
// reference held by whoever created them.
class IUnknown {
public:
    // Defined with the implementation, where they also count every interface object alive.
    IUnknown();
    // Virtual so that the delete inside Release runs the destructor of the concrete object.
    virtual ~IUnknown();
    // Objects live only behind pointers and their count; copying one is not allowed.
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;
    // Both return the count after the change; once Release brings it to zero the object is
    // deleted, so the pointer must not be used after the release of the last reference.
    ULONG AddRef();
    ULONG Release();

private:
    // Atomic so that references may be added and dropped from several threads at once.
    std::atomic<ULONG> m_references{1};
};

// One counted reference to an interface.
template <class T>
class ComPtr {
public:
    // Empty by default: Get returns null and the bool conversion is false.
    ComPtr() = default;
    // A copy shares the object and takes its own reference, so each ComPtr releases exactly once.
    ComPtr(const ComPtr& other) : m_ptr(other.m_ptr)
    {
        if (m_ptr != nullptr) {
            m_ptr->AddRef();
        }
    }
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& other)
    {
        // Adding the new reference before Reset keeps self-assignment alive: with a count of 1, p
        // = p raises it to 2, Reset drops it to 1, and p holds the same object again.
        if (other.m_ptr != nullptr) {
            other.m_ptr->AddRef();
        }
        Reset();
        m_ptr = other.m_ptr;
        return *this;
    }
    // Borrowed pointer: no reference is added, so it is valid only while this ComPtr still holds
    // the object.
    T* Get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    // Releases the held reference and hands out the slot for a new one.
    T** ReleaseAndGetAddressOf()
    {
        // The callee's write into the slot becomes the held reference without an AddRef, matching
        // the one reference that creation functions hand out.
        Reset();
        return &m_ptr;
    }
    void Reset()
    {
        if (m_ptr != nullptr) {
            // The slot is cleared before Release so that, if Release deletes the object and its
            // destructor reaches this ComPtr again, it finds it empty.
            T* old = m_ptr;
            m_ptr = nullptr;
            old->Release();
        }
    }
    // Takes a reference that the caller already holds.
    void Attach(T* ptr)
    {
        // No AddRef is taken, because the caller's reference moves in. Attaching the pointer
        // already held here would release it first, so pass only a pointer not held by this
        // ComPtr.
        Reset();
        m_ptr = ptr;
    }
    T* Detach()
    {
        // Hands the reference to the caller without releasing it; the caller must release it
        // later.
        T* ptr = m_ptr;
        m_ptr = nullptr;
        return ptr;
    }

private:
    T* m_ptr = nullptr;
};

// ---- Direct3D 11 values ----

typedef enum D3D_FEATURE_LEVEL {
    // The major version sits in the high hex digit and the minor in the next: 0xb100 reads as
    // 11.1, since b is 11. The levels therefore order numerically and can be compared with < and
    // <=.
    D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
    D3D_FEATURE_LEVEL_12_0 = 0xc000,
} D3D_FEATURE_LEVEL;

// The driver type passed together with an explicit adapter, which Direct3D 11 requires to be
// unknown.
#define D3D_DRIVER_TYPE_UNKNOWN 0
// Device-creation flag that the video interfaces, such as decoder format checks, need.
#define D3D11_CREATE_DEVICE_VIDEO_SUPPORT 0x800
// The SDK version argument that D3D11CreateDevice takes.
#define D3D11_SDK_VERSION 7
#define D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST 4
#define D3D11_INPUT_PER_VERTEX_DATA 0
#define D3D11_FILTER_MIN_MAG_MIP_LINEAR 0x15
#define D3D11_TEXTURE_ADDRESS_CLAMP 3
#define D3D11_COMPARISON_ALWAYS 8
#define D3D11_FLOAT32_MAX 3.402823466e+38f
#define D3D11_USAGE_DEFAULT 0
#define D3D11_USAGE_IMMUTABLE 1
// Bind flags are single bits and are ORed together: decoder plus shader resource gives 0x200 | 0x8
// = 0x208.
#define D3D11_BIND_VERTEX_BUFFER 0x1
#define D3D11_BIND_INDEX_BUFFER 0x2
#define D3D11_BIND_CONSTANT_BUFFER 0x4
#define D3D11_BIND_SHADER_RESOURCE 0x8
#define D3D11_BIND_RENDER_TARGET 0x20
#define D3D11_BIND_DECODER 0x200
#define D3D11_BLEND_ZERO 1
#define D3D11_BLEND_ONE 2
#define D3D11_BLEND_SRC_ALPHA 5
#define D3D11_BLEND_INV_SRC_ALPHA 6
#define D3D11_BLEND_OP_ADD 1
#define D3D11_COLOR_WRITE_ENABLE_ALL 0xF
// View dimensions for CreateShaderResourceView: a single texture, or slices of an array texture
// such as a decoder pool.
#define D3D11_SRV_DIMENSION_TEXTURE2D 4
#define D3D11_SRV_DIMENSION_TEXTURE2DARRAY 5
// Creation flags for ID3D11Device5::CreateFence.
#define D3D11_FENCE_FLAG_NONE 0x0
#define D3D11_FENCE_FLAG_NON_MONITORED 0x8

// Set in an adapter's Flags when it is a software adapter.
#define DXGI_ADAPTER_FLAG_SOFTWARE 2
// Bits of DXGI_ADAPTER_DESC3::Flags telling which fence kinds the adapter supports.
#define DXGI_ADAPTER_FLAG3_SUPPORT_MONITORED_FENCES 8
#define DXGI_ADAPTER_FLAG3_SUPPORT_NON_MONITORED_FENCES 16
// Tearing has three distinct values: the feature id asked of CheckFeatureSupport (answered as a
// BOOL), the swap-chain creation flag, and the Present flag. Each belongs only in its own place.
#define DXGI_FEATURE_PRESENT_ALLOW_TEARING 0
#define DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING 2048
#define DXGI_PRESENT_ALLOW_TEARING 0x200
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x20
// Values for the UINT Scaling, SwapEffect and AlphaMode fields of DXGI_SWAP_CHAIN_DESC1.
#define DXGI_SCALING_STRETCH 0
#define DXGI_SWAP_EFFECT_FLIP_DISCARD 4
#define DXGI_ALPHA_MODE_UNSPECIFIED 0
// Flag for MakeWindowAssociation.
#define DXGI_MWA_NO_WINDOW_CHANGES 1

// Description holds up to 128 wide characters, terminator included.
struct DXGI_ADAPTER_DESC1 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
    UINT Flags;
};
// One structure serves GetDesc and GetDesc1, so both fill the same fields.
typedef DXGI_ADAPTER_DESC1 DXGI_ADAPTER_DESC;

// Holds only the identity fields and Flags, which carry the DXGI_ADAPTER_FLAG3 bits.
struct DXGI_ADAPTER_DESC3 {
    WCHAR Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT Flags;
};

// BufferUsage takes DXGI_USAGE_RENDER_TARGET_OUTPUT, and Flags may carry
// DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING.
struct DXGI_SWAP_CHAIN_DESC1 {
    UINT Width;
    UINT Height;
    DXGI_FORMAT Format;
    BOOL Stereo;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT BufferUsage;
    UINT BufferCount;
    UINT Scaling;
    UINT SwapEffect;
    UINT AlphaMode;
    UINT Flags;
};

// ByteWidth is the buffer size in bytes and also how many bytes of initial data are read.
struct D3D11_BUFFER_DESC {
    UINT ByteWidth;
    UINT Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
    UINT StructureByteStride;
};

// SysMemPitch is the byte distance between rows of a texture's initial data.
struct D3D11_SUBRESOURCE_DATA {
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
};

// An ArraySize above 1 makes one texture with several slices, each addressed by its subresource
// index.
struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};

struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    UINT ViewDimension;
    // Texture2D: MostDetailedMip, MipLevels; Texture2DArray adds
    // FirstArraySlice and ArraySize.
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
};

// AlignedByteOffset is the element's byte offset within one vertex of InputSlot.
struct D3D11_INPUT_ELEMENT_DESC {
    const char* SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    UINT InputSlotClass;
    UINT InstanceDataStepRate;
};

struct D3D11_SAMPLER_DESC {
    UINT Filter;
    UINT AddressU;
    UINT AddressV;
    UINT AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    UINT ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};

// RenderTargetWriteMask takes D3D11_COLOR_WRITE_ENABLE_ALL to write all four channels.
struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    UINT SrcBlend;
    UINT DestBlend;
    UINT BlendOp;
    UINT SrcBlendAlpha;
    UINT DestBlendAlpha;
    UINT BlendOpAlpha;
    uint8_t RenderTargetWriteMask;
};

// RenderTarget[0] applies to every target unless IndependentBlendEnable is set.
struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

struct D3D11_VIEWPORT {
    FLOAT TopLeftX;
    FLOAT TopLeftY;
    FLOAT Width;
    FLOAT Height;
    FLOAT MinDepth;
    FLOAT MaxDepth;
};

// A half-open box: left, top and front are included, while right, bottom and back are one past the
// end. A region 4 pixels wide starting at x 0 has right 4.
struct D3D11_BOX {
    UINT left;
    UINT top;
    UINT front;
    UINT right;
    UINT bottom;
    UINT back;
};

// ---- Direct3D 11 interfaces ----

class ID3D11Resource : public IUnknown {};

class ID3D11Buffer : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

class ID3D11Texture2D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class ID3D11ShaderResourceView : public IUnknown {};
class ID3D11RenderTargetView : public IUnknown {};
class ID3D11VertexShader : public IUnknown {};
class ID3D11PixelShader : public IUnknown {};
class ID3D11InputLayout : public IUnknown {};
class ID3D11SamplerState : public IUnknown {};
class ID3D11BlendState : public IUnknown {};
class ID3D11Fence : public IUnknown {};

// CheckVideoDecoderFormat writes TRUE into supported when the profile can decode into the format.
class ID3D11VideoDevice : public IUnknown {
public:
    virtual HRESULT CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) = 0;
};

// Forward declarations let each base interface declare a typed QueryInterface that returns its
// newer form.
class ID3D11DeviceContext4;

class ID3D11DeviceContext : public IUnknown {
public:
    virtual void IASetPrimitiveTopology(UINT topology) = 0;
    virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
    virtual void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) = 0;
    // Binds count buffers starting at slot, reading one stride and one offset per buffer.
    virtual void IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                    const UINT* offsets) = 0;
    virtual void VSSetShader(ID3D11VertexShader* shader, void* classInstances, UINT count) = 0;
    virtual void PSSetShader(ID3D11PixelShader* shader, void* classInstances, UINT count) = 0;
    virtual void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) = 0;
    virtual void PSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
    virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT* factor, UINT sampleMask) = 0;
    virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void* depthView) = 0;
    virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
    // colour is red, green, blue and alpha.
    virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT colour[4]) = 0;
    virtual void DrawIndexed(UINT indexCount, UINT startIndex, int baseVertex) = 0;
    // Copies the box of source into destination at x, y, z; with one mip level per slice, the
    // subresource index picks the array slice.
    virtual void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource, UINT x, UINT y,
                                       UINT z, ID3D11Resource* source, UINT sourceSubresource,
                                       const D3D11_BOX* box) = 0;
    // Unbinds everything bound, dropping the context's references to it.
    virtual void ClearState() = 0;
    virtual void Flush() = 0;
    // On success *out holds a new reference to the same context, which the caller must release; on
    // failure it is null.
    virtual HRESULT QueryInterface(ID3D11DeviceContext4** out) = 0;
};

class ID3D11DeviceContext4 : public ID3D11DeviceContext {
public:
    // Signal queues the fence value after the preceding work, and Wait makes later work on this
    // context wait until the fence reaches value.
    virtual HRESULT Signal(ID3D11Fence* fence, UINT64 value) = 0;
    virtual HRESULT Wait(ID3D11Fence* fence, UINT64 value) = 0;
};

class ID3D11Device5;

class ID3D11Device : public IUnknown {
public:
    virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                 ID3D11Buffer** out) = 0;
    virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                    ID3D11Texture2D** out) = 0;
    virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** out) = 0;
    virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const void* desc,
                                           ID3D11RenderTargetView** out) = 0;
    virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, void* linkage,
                                       ID3D11VertexShader** out) = 0;
    virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, void* linkage,
                                      ID3D11PixelShader** out) = 0;
    virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                      SIZE_T length, ID3D11InputLayout** out) = 0;
    virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) = 0;
    virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) = 0;
    // The type of the out-pointer selects which interface is asked for.
    virtual HRESULT QueryInterface(ID3D11VideoDevice** out) = 0;
    virtual HRESULT QueryInterface(ID3D11Device5** out) = 0;
};

class ID3D11Device5 : public ID3D11Device {
public:
    virtual HRESULT CreateFence(UINT64 initialValue, UINT flags, ID3D11Fence** out) = 0;
};

// ---- DXGI interfaces ----

class IDXGIAdapter4;

class IDXGIAdapter1 : public IUnknown {
public:
    virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
    virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
    virtual HRESULT QueryInterface(IDXGIAdapter4** out) = 0;
};
// An alias, so code written for IDXGIAdapter uses the same interface.
typedef IDXGIAdapter1 IDXGIAdapter;

class IDXGIAdapter4 : public IDXGIAdapter1 {
public:
    virtual HRESULT GetDesc3(DXGI_ADAPTER_DESC3* desc) = 0;
};

class IDXGISwapChain4;

class IDXGISwapChain1 : public IUnknown {
public:
    // GetBuffer hands out back buffer index as a resource with a new reference.
    virtual HRESULT GetBuffer(UINT index, ID3D11Resource** out) = 0;
    virtual HRESULT Present(UINT syncInterval, UINT flags) = 0;
    virtual HRESULT QueryInterface(IDXGISwapChain4** out) = 0;
};

class IDXGISwapChain4 : public IDXGISwapChain1 {
public:
    // Sets the colour space of the swap chain's output.
    virtual HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE colourSpace) = 0;
};

class IDXGIFactory5 : public IUnknown {
public:
    // Returns DXGI_ERROR_NOT_FOUND once index passes the last adapter, which ends an enumeration
    // loop.
    virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) = 0;
    // For DXGI_FEATURE_PRESENT_ALLOW_TEARING, data points to a BOOL and size must be sizeof(BOOL).
    virtual HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) = 0;
    virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                           const void* fullScreenDesc, void* restrictToOutput,
                                           IDXGISwapChain1** out) = 0;
    // With DXGI_MWA_NO_WINDOW_CHANGES, DXGI leaves the window alone, Alt+Enter included.
    virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
};

// The caller owns one reference to each object these entry points return.
HRESULT CreateDXGIFactory(IDXGIFactory5** out);
// The entries of featureLevels are tried in order, and the first one reached goes into
// obtainedLevel; the device and its immediate context are created together.
HRESULT D3D11CreateDevice(IDXGIAdapter1* adapter, UINT driverType, void* software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel, ID3D11DeviceContext** context);

// ---- Desktop Window Manager and system ----

HRESULT DwmEnableMMCSS(BOOL enable);
// enabled receives whether desktop composition is on.
HRESULT DwmIsCompositionEnabled(BOOL* enabled);

namespace platform {

// VerifyVersionInfoW with VER_GREATER_EQUAL on major, minor and service-pack major.
bool windowsVersionAtLeast(int major, int minor, int servicePackMajor);
// SDL_DXGIGetOutputInfo: the DXGI adapter and output of a display.
bool dxgiOutputInfo(int displayIndex, int* adapterIndex, int* outputIndex);
// SDL_Direct3D9GetAdapterIndex: the Direct3D 9 adapter of a display.
int direct3D9AdapterIndex(int displayIndex);
// The window's native handle (from SDL_GetWindowWMInfo); null when SDL has none.
HWND nativeWindowHandle(SDL_Window* window);
// The window's drawable size in pixels (SDL_GetWindowSizeInPixels).
void windowSizeInPixels(SDL_Window* window, int* width, int* height);
// Whether the Direct3D renderers can run here at all; the decoder does not
// offer them otherwise.
bool directXAvailable();

// ---- FFmpeg's D3D11VA hardware contexts ----

// AVD3D11VADeviceContext.
struct D3D11VADeviceContext {
    // lock and unlock receive lock_ctx; FFmpeg calls them around its use of the shared context.
    ID3D11Device* device;
    ID3D11DeviceContext* device_context;
    void (*lock)(void* lockContext);
    void (*unlock)(void* lockContext);
    void* lock_ctx;
};

// AVD3D11FrameDescriptor.
struct D3D11FrameDescriptor {
    // The texture array and the slice of it that holds one frame.
    ID3D11Texture2D* texture;
    intptr_t index;
};

// AVHWFramesContext with its AVD3D11VAFramesContext.
struct D3D11VAFrames {
    // format is the hardware format, and sw_format picks the texture format of the pool.
    AVPixelFormat format;
    AVPixelFormat sw_format;
    int width;
    int height;
    // The number of slices allocated when the pool is initialized.
    int initial_pool_size;
    UINT BindFlags;
    // texture and texture_infos are filled by initialization; texture_infos has one entry per
    // slice.
    ID3D11Texture2D* texture;
    D3D11FrameDescriptor* texture_infos;
};

// av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA) and av_hwdevice_ctx_init.
AVBufferRef* d3d11vaDeviceAlloc();
// Returns a pointer into the buffer's data, valid only while the buffer is referenced.
D3D11VADeviceContext* d3d11vaDeviceContext(AVBufferRef* device);
// Returns 0 or a negative AVERROR code, as FFmpeg does.
int d3d11vaDeviceInit(AVBufferRef* device);
// av_hwframe_ctx_alloc on a D3D11VA device and av_hwframe_ctx_init (which
// creates the pool's texture array).
AVBufferRef* d3d11vaFramesAlloc(AVBufferRef* device);
// Returns a pointer into the frames buffer's data, valid only while that buffer is referenced.
D3D11VAFrames* d3d11vaFrames(AVBufferRef* frames);
// Set format, sw_format, width, height, initial_pool_size and BindFlags on the frames before
// calling this.
int d3d11vaFramesInit(AVBufferRef* frames);

}
