/*
 * Implements the Direct3D 9Ex and DXVA2 entry points of direct3d9.h on top of DxEmulation. Each
 * method first calls emu().record with the call's name, chosen arguments and sometimes a byte
 * blob, and passes on the HRESULT that record returns, so a failing result there reaches the
 * caller. Successful calls answer from the shared DxScript (adapters, decoder GUIDs and
 * configurations, processor caps, still-drawing presents) or from local objects. Direct3DCreate9Ex
 * yields StandInDirect3D9, whose CreateDeviceEx yields StandInDevice9. That device makes textures
 * and vertex buffers whose bytes are logged when bound. The DXVA2CreateVideoService overloads give
 * the services that make surfaces, decoders and processors.
 */
#include "platform/directx_emulation.h"

#include <stdlib.h>
#include <string.h>

using platform::DxEmulation;

namespace {

// Both helpers fetch the shared DxEmulation from DxEmulation::get() on each call; every method
// below logs through record and answers from script().
DxEmulation& emu()
{
    return DxEmulation::get();
}

platform::DxScript& script()
{
    return DxEmulation::get().script();
}

// Copies length bytes from data into a new vector, so data must point at that many readable bytes.
// CreateDeviceEx uses it to log the whole D3DPRESENT_PARAMETERS block.
std::vector<uint8_t> bytesOf(const void* data, size_t length)
{
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(begin, begin + length);
}

// memcpy reads the bit-field struct's storage as one uint32_t without pointer type punning. Where
// each field lands inside the word follows the compiler's bit-field layout.
uint32_t packed(const DXVA2_ExtendedFormat& format)
{
    uint32_t value;
    static_assert(sizeof(value) == sizeof(format), "DXVA2_ExtendedFormat is one 32-bit word");
    memcpy(&value, &format, sizeof(value));
    return value;
}

// Returns the HRESULT from record unchanged. On failure *out becomes nullptr and create never
// runs, so no object is made; on success *out is the new object create() returns.
template <class T, class Make>
HRESULT make(HRESULT hr, T** out, Make create)
{
    *out = FAILED(hr) ? nullptr : create();
    return hr;
}

// Keeps a copy of the descriptor it was built with; GetDesc hands it back without logging.
class StandInSurface : public IDirect3DSurface9 {
public:
    explicit StandInSurface(const D3DSURFACE_DESC& desc) : m_desc(desc) {}
    HRESULT GetDesc(D3DSURFACE_DESC* desc) override
    {
        *desc = m_desc;
        return S_OK;
    }

private:
    D3DSURFACE_DESC m_desc;
};

// Textures and vertex buffers keep their bytes; binding them records them.
class StandInTexture9 : public IDirect3DTexture9 {
public:
    // Allocates width*height*4 zero bytes, 4 per pixel whatever the format. The size_t cast keeps
    // the product out of UINT, so 1920x1080 gives 8,294,400 bytes.
    StandInTexture9(UINT width, UINT height) : width(width), height(height), pixels((size_t)width * height * 4) {}
    // Ignores rect and always exposes the whole buffer from its first byte, with Pitch width*4
    // (7680 for width 1920). On a failed record *locked is left untouched.
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT*, DWORD flags) override
    {
        const HRESULT hr = emu().record("IDirect3DTexture9::LockRect", {level, flags});
        if (SUCCEEDED(hr)) {
            locked->Pitch = (int)width * 4;
            locked->pBits = pixels.data();
        }
        return hr;
    }
    HRESULT UnlockRect(UINT level) override { return emu().record("IDirect3DTexture9::UnlockRect", {level}); }

    // Public so SetTexture can log the size and the current pixel bytes.
    const UINT width;
    const UINT height;
    std::vector<uint8_t> pixels;
};

class StandInVertexBuffer9 : public IDirect3DVertexBuffer9 {
public:
    explicit StandInVertexBuffer9(UINT length) : bytes(length) {}
    // Hands out bytes.data() + offset. offset and size are only logged, so the caller must keep
    // them within the length given to the constructor.
    HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) override
    {
        const HRESULT hr = emu().record("IDirect3DVertexBuffer9::Lock", {offset, size, flags});
        if (SUCCEEDED(hr)) {
            *data = bytes.data() + offset;
        }
        return hr;
    }
    HRESULT Unlock() override { return emu().record("IDirect3DVertexBuffer9::Unlock"); }

    std::vector<uint8_t> bytes;
};

class StandInDecoder : public IDirectXVideoDecoder {};

class StandInProcessor : public IDirectXVideoProcessor {
public:
    HRESULT VideoProcessBlt(IDirect3DSurface9*, const DXVA2_VideoProcessBltParams* params,
                            const DXVA2_VideoSample* samples, UINT count, void*) override
    {
        // Only samples[0] is read, so count must be at least 1 and samples non-null, and target is
        // not logged. Brightness and contrast are logged by their integer Value parts, so a change
        // only in Fraction leaves the log entry the same.
        const DXVA2_VideoSample& sample = samples[0];
        return emu().record("IDirectXVideoProcessor::VideoProcessBlt",
                            {count, params->TargetFrame, packed(params->DestFormat), packed(sample.SampleFormat),
                             sample.Start, sample.End, sample.SrcRect.left, sample.SrcRect.top, sample.SrcRect.right,
                             sample.SrcRect.bottom, sample.DstRect.left, sample.DstRect.top, sample.DstRect.right,
                             sample.DstRect.bottom, params->BackgroundColor.Alpha,
                             params->ProcAmpValues.Brightness.Value, params->ProcAmpValues.Contrast.Value});
    }
};

class StandInDecoderService : public IDirectXVideoDecoderService {
public:
    HRESULT GetDecoderDeviceGuids(UINT* count, GUID** guids) override
    {
        const HRESULT hr = emu().record("IDirectXVideoDecoderService::GetDecoderDeviceGuids");
        *count = 0;
        *guids = nullptr;
        // *count and *guids were cleared before this test, so a failed call hands back 0 and null,
        // never leftovers. The block gets list.size() + 1 zeroed entries, so an empty list still
        // yields a block for the caller's free(), and three GUIDs give four entries with the last
        // one zero.
        if (SUCCEEDED(hr)) {
            const std::vector<GUID>& list = script().decoderGuids;
            *count = (UINT)list.size();
            *guids = static_cast<GUID*>(calloc(list.size() + 1, sizeof(GUID)));
            std::copy(list.begin(), list.end(), *guids);
        }
        return hr;
    }
    HRESULT GetDecoderConfigurations(const GUID& guid, const DXVA2_VideoDesc* desc, void*, UINT* count,
                                     DXVA2_ConfigPictureDecode** configs) override
    {
        const HRESULT hr = emu().record("IDirectXVideoDecoderService::GetDecoderConfigurations",
                                        {guid.Data1, desc->SampleWidth, desc->SampleHeight, desc->Format});
        *count = 0;
        *configs = nullptr;
        // Same clearing and list.size() + 1 calloc as GetDecoderDeviceGuids. The configurations
        // come from the script whatever guid and desc are; those two are logged only by Data1,
        // sizes and format.
        if (SUCCEEDED(hr)) {
            const std::vector<DXVA2_ConfigPictureDecode>& list = script().decoderConfigs;
            *count = (UINT)list.size();
            *configs = static_cast<DXVA2_ConfigPictureDecode*>(calloc(list.size() + 1, sizeof(DXVA2_ConfigPictureDecode)));
            std::copy(list.begin(), list.end(), *configs);
        }
        return hr;
    }
    HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, UINT pool, DWORD usage,
                          DWORD type, IDirect3DSurface9** surfaces, void*) override
    {
        const HRESULT hr = emu().record("IDirectXVideoDecoderService::CreateSurface",
                                        {width, height, backBuffers, format, pool, usage, type});
        // Fills backBuffers + 1 slots, so backBuffers 15 writes 16 surfaces. Each surface
        // describes the requested size, format, pool and usage with Type 0, and on failure every
        // slot is set to nullptr.
        for (UINT i = 0; i <= backBuffers; i++) {
            surfaces[i] = FAILED(hr) ? nullptr : new StandInSurface(D3DSURFACE_DESC{format, 0, usage, pool, width, height});
        }
        return hr;
    }
    HRESULT CreateVideoDecoder(const GUID& guid, const DXVA2_VideoDesc* desc, const DXVA2_ConfigPictureDecode* config,
                               IDirect3DSurface9**, UINT count, IDirectXVideoDecoder** out) override
    {
        // The surfaces array is neither read nor logged. desc and config must be non-null, since
        // their fields are logged.
        const HRESULT hr = emu().record("IDirectXVideoDecoderService::CreateVideoDecoder",
                                        {guid.Data1, desc->SampleWidth, desc->SampleHeight, desc->Format,
                                         config->ConfigBitstreamRaw, count});
        return make(hr, out, [] { return new StandInDecoder(); });
    }
};

class StandInProcessorService : public IDirectXVideoProcessorService {
public:
    HRESULT GetVideoProcessorCaps(const GUID& device, const DXVA2_VideoDesc* desc, D3DFORMAT format,
                                  DXVA2_VideoProcessorCaps* caps) override
    {
        const HRESULT hr = emu().record("IDirectXVideoProcessorService::GetVideoProcessorCaps",
                                        {device.Data1, desc->Format, format});
        // Returns the script's caps whatever device, desc and format are.
        if (SUCCEEDED(hr)) {
            *caps = script().processorCaps;
        }
        return hr;
    }
    HRESULT GetProcAmpRange(const GUID&, const DXVA2_VideoDesc*, D3DFORMAT, UINT cap, DXVA2_ValueRange* range) override
    {
        const HRESULT hr = emu().record("IDirectXVideoProcessorService::GetProcAmpRange", {cap});
        // Every control gets the range -100 to 100 in steps of 1 with zero fractions; device, desc
        // and format don't affect it.
        if (SUCCEEDED(hr)) {
            // Distinct defaults per control: 1, 2, 4 or 8 as the default's integer part.
            *range = DXVA2_ValueRange{{0, -100}, {0, 100}, {0, (int16_t)cap}, {0, 1}};
        }
        return hr;
    }
    HRESULT CreateVideoProcessor(const GUID& device, const DXVA2_VideoDesc*, D3DFORMAT format, UINT maxSubStreams,
                                 IDirectXVideoProcessor** out) override
    {
        const HRESULT hr =
            emu().record("IDirectXVideoProcessorService::CreateVideoProcessor", {device.Data1, format, maxSubStreams});
        return make(hr, out, [] { return new StandInProcessor(); });
    }
};

class StandInDirect3D9 : public IDirect3D9Ex {
public:
    // record's result is dropped: the count is always the size of the script's adapter list.
    UINT GetAdapterCount() override
    {
        emu().record("IDirect3D9::GetAdapterCount");
        return (UINT)script().d3d9Adapters.size();
    }
    HRESULT GetDeviceCaps(UINT adapter, UINT deviceType, D3DCAPS9* caps) override
    {
        HRESULT hr = emu().record("IDirect3D9::GetDeviceCaps", {adapter, deviceType});
        // An adapter at or past the end of the list fails with D3DERR_INVALIDCALL, e.g. adapter 2
        // when two adapters are scripted. DevCaps carries only the hardware transform-and-light
        // bit.
        if (SUCCEEDED(hr) && adapter >= script().d3d9Adapters.size()) {
            hr = D3DERR_INVALIDCALL;
        }
        if (SUCCEEDED(hr)) {
            caps->DeviceType = deviceType;
            caps->AdapterOrdinal = adapter;
            caps->DevCaps = script().d3d9Adapters[adapter].hardwareTransformAndLight ? D3DDEVCAPS_HWTRANSFORMANDLIGHT : 0;
        }
        return hr;
    }
    HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier) override
    {
        // Three checks in order: record's result, the adapter range, then the adapter's scripted
        // identifierResult. That lets a script make one adapter's identifier fail while others
        // work.
        HRESULT hr = emu().record("IDirect3D9::GetAdapterIdentifier", {adapter, flags});
        if (SUCCEEDED(hr) && adapter >= script().d3d9Adapters.size()) {
            hr = D3DERR_INVALIDCALL;
        }
        if (SUCCEEDED(hr)) {
            hr = script().d3d9Adapters[adapter].identifierResult;
        }
        if (SUCCEEDED(hr)) {
            const platform::D3D9AdapterScript& script9 = script().d3d9Adapters[adapter];
            *identifier = D3DADAPTER_IDENTIFIER9{};
            // The struct was zeroed first and strncpy copies at most 511 bytes, so Driver and
            // Description stay nul-terminated even for longer strings.
            strncpy(identifier->Driver, script9.driver.c_str(), sizeof(identifier->Driver) - 1);
            strncpy(identifier->Description, script9.description.c_str(), sizeof(identifier->Description) - 1);
            // The four 16-bit parts go from most to least significant, so {1, 2, 3, 4} becomes
            // 0x0001000200030004.
            const uint16_t* v = script9.driverVersion;
            identifier->DriverVersion =
                (int64_t)(((uint64_t)v[0] << 48) | ((uint64_t)v[1] << 32) | ((uint64_t)v[2] << 16) | v[3]);
            identifier->VendorId = script9.vendorId;
            identifier->DeviceId = script9.deviceId;
        }
        return hr;
    }
    HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override
    {
        const HRESULT hr = emu().record("IDirect3D9::GetAdapterDisplayMode", {adapter});
        // adapter indexes the script list with no range test, so it must be below
        // GetAdapterCount().
        if (SUCCEEDED(hr)) {
            *mode = script().d3d9Adapters[adapter].mode;
        }
        return hr;
    }
    HRESULT CheckDeviceType(UINT adapter, UINT deviceType, D3DFORMAT displayFormat, D3DFORMAT backBufferFormat,
                            BOOL windowed) override
    {
        HRESULT hr =
            emu().record("IDirect3D9::CheckDeviceType", {adapter, deviceType, displayFormat, backBufferFormat, windowed});
        // Only D3DFMT_A2R10G10B10 back buffers can be refused, with D3DERR_NOTAVAILABLE, on
        // adapters whose script lacks tenBitBackBuffer. The adapter entry is read only for that
        // format, and every other pair passes when record succeeds.
        if (SUCCEEDED(hr) && backBufferFormat == D3DFMT_A2R10G10B10 && !script().d3d9Adapters[adapter].tenBitBackBuffer) {
            hr = D3DERR_NOTAVAILABLE;
        }
        return hr;
    }
    HRESULT CreateDeviceEx(UINT adapter, UINT deviceType, HWND focusWindow, DWORD behaviourFlags,
                           D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullScreenMode,
                           IDirect3DDevice9Ex** out) override;
};

class StandInDevice9 : public IDirect3DDevice9Ex {
public:
    // Keeps the adapter for GetDeviceCaps and a copy of the present parameters for GetBackBuffer.
    StandInDevice9(UINT adapter, const D3DPRESENT_PARAMETERS& parameters) : m_adapter(adapter), m_parameters(parameters)
    {
    }
    HRESULT GetDirect3D(IDirect3D9** out) override
    {
        const HRESULT hr = emu().record("IDirect3DDevice9::GetDirect3D");
        // Each call makes a new StandInDirect3D9 that reads the same script as the one that made
        // this device.
        return make(hr, out, [] { return new StandInDirect3D9(); });
    }
    HRESULT GetDeviceCaps(D3DCAPS9* caps) override
    {
        const HRESULT hr = emu().record("IDirect3DDevice9::GetDeviceCaps");
        // Unlike StandInDirect3D9::GetDeviceCaps, DevCaps is 0 here whatever the adapter's script
        // says.
        if (SUCCEEDED(hr)) {
            caps->DeviceType = D3DDEVTYPE_HAL;
            caps->AdapterOrdinal = m_adapter;
            caps->DevCaps = 0;
        }
        return hr;
    }
    HRESULT SetMaximumFrameLatency(UINT latency) override
    {
        return emu().record("IDirect3DDevice9Ex::SetMaximumFrameLatency", {latency});
    }
    HRESULT GetBackBuffer(UINT swapChain, UINT index, UINT type, IDirect3DSurface9** out) override
    {
        const HRESULT hr = emu().record("IDirect3DDevice9::GetBackBuffer", {swapChain, index, type});
        // The surface takes the back buffer size and format given to CreateDeviceEx; swapChain and
        // index are only logged.
        return make(hr, out, [this] {
            return new StandInSurface(D3DSURFACE_DESC{m_parameters.BackBufferFormat, 1, 0, D3DPOOL_DEFAULT,
                                                      m_parameters.BackBufferWidth, m_parameters.BackBufferHeight});
        });
    }
    HRESULT Clear(DWORD count, const void*, DWORD flags, DWORD colour, float, DWORD) override
    {
        return emu().record("IDirect3DDevice9::Clear", {count, flags, colour});
    }
    HRESULT BeginScene() override { return emu().record("IDirect3DDevice9::BeginScene"); }
    HRESULT EndScene() override { return emu().record("IDirect3DDevice9::EndScene"); }
    HRESULT StretchRect(IDirect3DSurface9*, const RECT* source, IDirect3DSurface9*, const RECT* destination,
                        UINT filter) override
    {
        // Both rects are dereferenced, so neither may be null; the surfaces are not logged.
        return emu().record("IDirect3DDevice9::StretchRect",
                            {source->left, source->top, source->right, source->bottom, destination->left,
                             destination->top, destination->right, destination->bottom, filter});
    }
    HRESULT PresentEx(const RECT*, const RECT*, HWND, const void*, DWORD flags) override
    {
        HRESULT hr = emu().record("IDirect3DDevice9Ex::PresentEx", {flags});
        // The first presentStillDrawing presents whose record succeeds return
        // D3DERR_WASSTILLDRAWING, and later ones return record's result. With presentStillDrawing
        // 2, calls one and two are still drawing and call three succeeds. The count is per device
        // and never reset.
        if (SUCCEEDED(hr) && m_stillDrawing < script().presentStillDrawing) {
            m_stillDrawing++;
            hr = D3DERR_WASSTILLDRAWING;
        }
        return hr;
    }
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, UINT pool,
                          IDirect3DTexture9** out, void*) override
    {
        const HRESULT hr = emu().record("IDirect3DDevice9::CreateTexture", {width, height, levels, usage, format, pool});
        // levels, usage, format and pool are only logged; the texture always has 4 bytes per
        // pixel.
        return make(hr, out, [&] { return new StandInTexture9(width, height); });
    }
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, UINT pool, IDirect3DVertexBuffer9** out,
                               void*) override
    {
        const HRESULT hr = emu().record("IDirect3DDevice9::CreateVertexBuffer", {length, usage, fvf, pool});
        return make(hr, out, [&] { return new StandInVertexBuffer9(length); });
    }
    HRESULT SetTexture(DWORD stage, IDirect3DTexture9* texture) override
    {
        // The static_cast assumes texture came from this device's CreateTexture, and null logs
        // size 0 and no bytes. Pixels are logged as they are at binding, so later writes show up
        // only at the next SetTexture.
        auto* standIn = static_cast<StandInTexture9*>(texture);
        return emu().record("IDirect3DDevice9::SetTexture",
                            {stage, standIn != nullptr ? standIn->width : 0, standIn != nullptr ? standIn->height : 0},
                            standIn != nullptr ? standIn->pixels : std::vector<uint8_t>());
    }
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) override
    {
        // Same cast rule as SetTexture; the whole buffer is logged, not just the part from offset.
        auto* standIn = static_cast<StandInVertexBuffer9*>(buffer);
        return emu().record("IDirect3DDevice9::SetStreamSource", {stream, offset, stride},
                            standIn != nullptr ? standIn->bytes : std::vector<uint8_t>());
    }
    HRESULT DrawPrimitive(UINT type, UINT startVertex, UINT count) override
    {
        return emu().record("IDirect3DDevice9::DrawPrimitive", {type, startVertex, count});
    }
    HRESULT SetRenderState(UINT state, DWORD value) override
    {
        return emu().record("IDirect3DDevice9::SetRenderState", {state, value});
    }
    HRESULT SetTextureStageState(DWORD stage, UINT type, DWORD value) override
    {
        return emu().record("IDirect3DDevice9::SetTextureStageState", {stage, type, value});
    }
    HRESULT SetSamplerState(DWORD sampler, UINT type, DWORD value) override
    {
        return emu().record("IDirect3DDevice9::SetSamplerState", {sampler, type, value});
    }
    HRESULT SetFVF(DWORD fvf) override { return emu().record("IDirect3DDevice9::SetFVF", {fvf}); }

private:
    UINT m_adapter;
    D3DPRESENT_PARAMETERS m_parameters;
    // How many presents on this device have been answered with D3DERR_WASSTILLDRAWING so far.
    int m_stillDrawing = 0;
};

HRESULT StandInDirect3D9::CreateDeviceEx(UINT adapter, UINT deviceType, HWND focusWindow, DWORD behaviourFlags,
                                         D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullScreenMode,
                                         IDirect3DDevice9Ex** out)
{
    // The present parameters are logged as raw bytes, the window only as present or absent, and
    // the full-screen mode by its refresh rate or 0. parameters must be non-null, since it is also
    // copied into the new device.
    std::vector<uint8_t> data = bytesOf(parameters, sizeof(*parameters));
    const HRESULT hr = emu().record("IDirect3D9Ex::CreateDeviceEx",
                                    {adapter, deviceType, focusWindow != nullptr, behaviourFlags,
                                     fullScreenMode != nullptr, fullScreenMode != nullptr ? fullScreenMode->RefreshRate : 0},
                                    data);
    return make(hr, out, [&] { return new StandInDevice9(adapter, *parameters); });
}

}

// sdkVersion is only logged; each successful call makes a new object.
HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** out)
{
    const HRESULT hr = emu().record("Direct3DCreate9Ex", {sdkVersion});
    return make(hr, out, [] { return new StandInDirect3D9(); });
}

// Both overloads ignore the device and only log. The type of the out parameter picks which service
// is made.
HRESULT DXVA2CreateVideoService(IDirect3DDevice9Ex*, IDirectXVideoDecoderService** out)
{
    const HRESULT hr = emu().record("DXVA2CreateVideoService(IDirectXVideoDecoderService)");
    return make(hr, out, [] { return new StandInDecoderService(); });
}

HRESULT DXVA2CreateVideoService(IDirect3DDevice9Ex*, IDirectXVideoProcessorService** out)
{
    const HRESULT hr = emu().record("DXVA2CreateVideoService(IDirectXVideoProcessorService)");
    return make(hr, out, [] { return new StandInProcessorService(); });
}
