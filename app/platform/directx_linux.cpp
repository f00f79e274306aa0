/*
 * Implements the calls of directx.h by recording each with DxEmulation::record and shaping the
 * answer from the script. Objects follow the system's chain: the factory hands out adapters by
 * script index, D3D11CreateDevice pairs a StandInDevice with a StandInContext, and the device's
 * objects keep the bytes they were made from so that bindings and draws can record them. Each call
 * is recorded before its answer is decided, so a failing call still appears in the record, and
 * interface out-pointers are left null on failure. The D3D11VA contexts live in boxes owned by
 * AVBufferRefs.
 */
#include "platform/directx_emulation.h"

#include <string.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

// Null data or a zero length gives an empty copy, which shader and input-layout creation then
// reject.
std::vector<uint8_t> bytesOf(const void* data, size_t length)
{
    if (data == nullptr || length == 0) {
        return {};
    }
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(begin, begin + length);
}

// The struct's raw bytes, padding included, so a test can read a recorded descriptor back by
// reinterpreting the data.
template <class T>
std::vector<uint8_t> bytesOfRecord(const T& record)
{
    return bytesOf(&record, sizeof(record));
}

// Adds the new reference before Attach releases the old one, so rebinding the object already in
// the slot keeps it alive; a null object just empties the slot.
template <class T>
void keep(ComPtr<T>* slot, T* object)
{
    if (object != nullptr) {
        object->AddRef();
    }
    slot->Attach(object);
}

}

using platform::DxEmulation;

namespace {

// Both reach the one DxEmulation instance; script() reads the script without taking the record's
// mutex.
DxEmulation& emu()
{
    return DxEmulation::get();
}

platform::DxScript& script()
{
    return DxEmulation::get().script();
}

// Keeps a copy of its initial data so that the context can attach it to the record when the buffer
// is bound.
class StandInBuffer : public ID3D11Buffer {
public:
    StandInBuffer(const D3D11_BUFFER_DESC& desc, std::vector<uint8_t> contents) : m_desc(desc), m_contents(contents) {}
    void GetDesc(D3D11_BUFFER_DESC* desc) override { *desc = m_desc; }
    const std::vector<uint8_t>& contents() const { return m_contents; }

private:
    D3D11_BUFFER_DESC m_desc;
    std::vector<uint8_t> m_contents;
};

// A swap chain's back buffer keeps its swap chain alive, as the system's does.
class StandInTexture : public ID3D11Texture2D {
public:
    // A texture made with an owner holds a reference to it. GetBuffer passes its swap chain, so
    // the swap chain is destroyed only after all its back buffers are.
    explicit StandInTexture(const D3D11_TEXTURE2D_DESC& desc, IUnknown* owner = nullptr) : m_desc(desc)
    {
        keep(&m_owner, owner);
    }
    void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = m_desc; }

private:
    D3D11_TEXTURE2D_DESC m_desc;
    ComPtr<IUnknown> m_owner;
};

class StandInView : public ID3D11ShaderResourceView {
public:
    // Holds a reference to the viewed resource; the public desc is what PSSetShaderResources
    // records.
    StandInView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc) : desc(desc)
    {
        keep(&m_resource, resource);
    }
    const D3D11_SHADER_RESOURCE_VIEW_DESC desc;

private:
    ComPtr<ID3D11Resource> m_resource;
};

class StandInTargetView : public ID3D11RenderTargetView {
public:
    explicit StandInTargetView(ID3D11Resource* resource) { keep(&m_resource, resource); }

private:
    ComPtr<ID3D11Resource> m_resource;
};

// Shaders remember their byte code so that a test can tell them apart.
template <class Interface>
class StandInShader : public Interface {
public:
    explicit StandInShader(std::vector<uint8_t> code) : code(std::move(code)) {}
    const std::vector<uint8_t> code;
};

class StandInInputLayout : public ID3D11InputLayout {};
class StandInSampler : public ID3D11SamplerState {};
class StandInBlendState : public ID3D11BlendState {};
class StandInFence : public ID3D11Fence {};

// Pixel shaders are tried first, then vertex shaders; null or any other object gives empty code.
std::vector<uint8_t> shaderCode(IUnknown* shader)
{
    if (auto* pixel = dynamic_cast<StandInShader<ID3D11PixelShader>*>(shader)) {
        return pixel->code;
    }
    if (auto* vertex = dynamic_cast<StandInShader<ID3D11VertexShader>*>(shader)) {
        return vertex->code;
    }
    return {};
}

class StandInVideoDevice : public ID3D11VideoDevice {
public:
    explicit StandInVideoDevice(int adapter) : m_adapter(adapter) {}
    HRESULT CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) override
    {
        // Only Data1 of the profile is recorded. Support needs an exact profile-and-format pair in
        // the adapter's decoderProfiles, and an injected failure returns before supported is
        // written.
        const HRESULT hr = emu().record("ID3D11VideoDevice::CheckVideoDecoderFormat", {(int64_t)profile->Data1, format});
        if (FAILED(hr)) {
            return hr;
        }
        *supported = FALSE;
        for (const auto& entry : script().adapters[m_adapter].decoderProfiles) {
            if (entry.first == *profile && entry.second == format) {
                *supported = TRUE;
            }
        }
        return S_OK;
    }

private:
    int m_adapter;
};

// The immediate context keeps a reference to everything bound to it, as
// the system's does, until ClearState or its own end.
class StandInContext : public ID3D11DeviceContext4 {
public:
    void IASetPrimitiveTopology(UINT topology) override
    {
        emu().record("ID3D11DeviceContext::IASetPrimitiveTopology", {topology});
    }
    void IASetInputLayout(ID3D11InputLayout* layout) override
    {
        // Records no argument; the layout is only kept.
        emu().record("ID3D11DeviceContext::IASetInputLayout");
        keep(&m_layout, layout);
    }
    void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) override
    {
        // Records the bytes the buffer was created with; a null buffer records none and clears the
        // binding.
        emu().record("ID3D11DeviceContext::IASetIndexBuffer", {format, offset}, contentsOf(buffer));
        keep(&m_indexBuffer, buffer);
    }
    void IASetVertexBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                            const UINT* offsets) override
    {
        // Only the first buffer, stride and offset are recorded and kept, whatever count is.
        emu().record("ID3D11DeviceContext::IASetVertexBuffers", {slot, count, strides[0], offsets[0]},
                     contentsOf(buffers[0]));
        keep(&m_vertexBuffer, buffers[0]);
    }
    void VSSetShader(ID3D11VertexShader* shader, void*, UINT) override
    {
        emu().record("ID3D11DeviceContext::VSSetShader", {}, shaderCode(shader));
        keep(&m_vertexShader, shader);
    }
    void PSSetShader(ID3D11PixelShader* shader, void*, UINT) override
    {
        emu().record("ID3D11DeviceContext::PSSetShader", {}, shaderCode(shader));
        keep(&m_pixelShader, shader);
    }
    void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) override
    {
        emu().record("ID3D11DeviceContext::PSSetSamplers", {slot, count});
        // Only the first sampler is held.
        keep(&m_sampler, samplers[0]);
    }
    void PSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) override
    {
        emu().record("ID3D11DeviceContext::PSSetConstantBuffers", {slot, count}, contentsOf(buffers[0]));
        // Only slots 0 and 1 are held; a binding to a higher slot is recorded but not kept.
        if (slot < 2) {
            keep(&m_constantBuffers[slot], buffers[0]);
        }
    }
    void PSSetShaderResources(UINT slot, UINT count, ID3D11ShaderResourceView* const* views) override
    {
        // Writes one record per slot, and only for slots 0 and 1: slot 1 with count 3 records and
        // binds slot 1 alone. The cast assumes the views came from StandInDevice; a null view
        // records -1 as its format and clears the slot.
        for (UINT i = 0; i < count && slot + i < 2; i++) {
            auto* view = static_cast<StandInView*>(views[i]);
            if (view != nullptr) {
                emu().record("ID3D11DeviceContext::PSSetShaderResources",
                             {slot + i, view->desc.Format, view->desc.ViewDimension, view->desc.FirstArraySlice});
            } else {
                emu().record("ID3D11DeviceContext::PSSetShaderResources", {slot + i, -1});
            }
            keep(&m_views[slot + i], views[i]);
        }
    }
    void OMSetBlendState(ID3D11BlendState* state, const FLOAT*, UINT sampleMask) override
    {
        emu().record("ID3D11DeviceContext::OMSetBlendState", {sampleMask});
        keep(&m_blendState, state);
    }
    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void*) override
    {
        emu().record("ID3D11DeviceContext::OMSetRenderTargets", {count});
        // A count of 0 unbinds the target.
        keep(&m_target, count > 0 ? views[0] : nullptr);
    }
    void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override
    {
        // Records the bytes of the first viewport.
        emu().record("ID3D11DeviceContext::RSSetViewports", {count}, bytesOfRecord(viewports[0]));
    }
    void ClearRenderTargetView(ID3D11RenderTargetView*, const FLOAT colour[4]) override
    {
        // Records the four colour floats; the target view is ignored.
        emu().record("ID3D11DeviceContext::ClearRenderTargetView", {}, bytesOf(colour, 4 * sizeof(FLOAT)));
    }
    void DrawIndexed(UINT indexCount, UINT startIndex, int baseVertex) override
    {
        // Records the bound pixel shader's byte code, so a test can tell which shader drew.
        emu().record("ID3D11DeviceContext::DrawIndexed", {indexCount, startIndex, baseVertex},
                     m_pixelShader ? shaderCode(m_pixelShader.Get()) : std::vector<uint8_t>());
    }
    void CopySubresourceRegion(ID3D11Resource*, UINT destinationSubresource, UINT x, UINT y, UINT z, ID3D11Resource*,
                               UINT sourceSubresource, const D3D11_BOX* box) override
    {
        // Records the subresources, the offsets and the six box bounds; the resources themselves
        // are ignored.
        emu().record("ID3D11DeviceContext::CopySubresourceRegion",
                     {destinationSubresource, x, y, z, sourceSubresource, box->left, box->top, box->front, box->right,
                      box->bottom, box->back});
    }
    void ClearState() override
    {
        // Drops every held binding, so objects bound only here are destroyed now rather than with
        // the context.
        emu().record("ID3D11DeviceContext::ClearState");
        m_layout.Reset();
        m_indexBuffer.Reset();
        m_vertexBuffer.Reset();
        m_vertexShader.Reset();
        m_pixelShader.Reset();
        m_sampler.Reset();
        m_constantBuffers[0].Reset();
        m_constantBuffers[1].Reset();
        m_views[0].Reset();
        m_views[1].Reset();
        m_blendState.Reset();
        m_target.Reset();
    }
    void Flush() override { emu().record("ID3D11DeviceContext::Flush"); }
    HRESULT QueryInterface(ID3D11DeviceContext4** out) override
    {
        const HRESULT hr = emu().record("ID3D11DeviceContext::QueryInterface(ID3D11DeviceContext4)");
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        // Hands out this same object with an added reference; the caller then releases both
        // references.
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT Signal(ID3D11Fence*, UINT64 value) override
    {
        // The fence calls return the recorded answer and keep no fence state.
        return emu().record("ID3D11DeviceContext4::Signal", {(int64_t)value});
    }
    HRESULT Wait(ID3D11Fence*, UINT64 value) override
    {
        return emu().record("ID3D11DeviceContext4::Wait", {(int64_t)value});
    }

private:
    static std::vector<uint8_t> contentsOf(ID3D11Buffer* buffer)
    {
        // The cast assumes the buffer came from StandInDevice.
        auto* standIn = static_cast<StandInBuffer*>(buffer);
        return standIn != nullptr ? standIn->contents() : std::vector<uint8_t>();
    }

    ComPtr<ID3D11InputLayout> m_layout;
    ComPtr<ID3D11Buffer> m_indexBuffer;
    ComPtr<ID3D11Buffer> m_vertexBuffer;
    ComPtr<ID3D11VertexShader> m_vertexShader;
    ComPtr<ID3D11PixelShader> m_pixelShader;
    ComPtr<ID3D11SamplerState> m_sampler;
    ComPtr<ID3D11Buffer> m_constantBuffers[2];
    ComPtr<ID3D11ShaderResourceView> m_views[2];
    ComPtr<ID3D11BlendState> m_blendState;
    ComPtr<ID3D11RenderTargetView> m_target;
};

class StandInDevice : public ID3D11Device5 {
public:
    explicit StandInDevice(int adapter) : m_adapter(adapter) {}
    int adapter() const { return m_adapter; }

    HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                         ID3D11Buffer** out) override
    {
        // Copies ByteWidth bytes of initial data when there is any; the same bytes go to the
        // record and into the buffer.
        std::vector<uint8_t> contents = data != nullptr ? bytesOf(data->pSysMem, desc->ByteWidth) : std::vector<uint8_t>();
        const HRESULT hr = emu().record("ID3D11Device::CreateBuffer",
                                        {desc->ByteWidth, desc->Usage, desc->BindFlags, desc->CPUAccessFlags,
                                         desc->StructureByteStride},
                                        contents);
        return make(hr, out, [&] { return new StandInBuffer(*desc, contents); });
    }
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                            ID3D11Texture2D** out) override
    {
        // The last argument is the row pitch of initial data, or -1 when there is none; the data
        // itself is not kept.
        const HRESULT hr = emu().record("ID3D11Device::CreateTexture2D",
                                        {desc->Width, desc->Height, desc->MipLevels, desc->ArraySize, desc->Format,
                                         desc->Usage, desc->BindFlags, data != nullptr ? (int64_t)data->SysMemPitch : -1});
        return make(hr, out, [&] { return new StandInTexture(*desc); });
    }
    HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                     ID3D11ShaderResourceView** out) override
    {
        D3D11_SHADER_RESOURCE_VIEW_DESC used{};
        // Without a desc, a Texture2D resource yields a whole-texture view with the texture's
        // format, TEXTURE2D and one mip. A resource that is not a texture gets a zeroed view desc.
        // The final argument records whether a desc was given.
        if (desc != nullptr) {
            used = *desc;
        } else if (auto* texture = dynamic_cast<ID3D11Texture2D*>(resource)) {
            D3D11_TEXTURE2D_DESC textureDesc;
            texture->GetDesc(&textureDesc);
            used.Format = textureDesc.Format;
            used.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            used.MipLevels = 1;
        }
        const HRESULT hr = emu().record("ID3D11Device::CreateShaderResourceView",
                                        {used.Format, used.ViewDimension, used.MostDetailedMip, used.MipLevels,
                                         used.FirstArraySlice, used.ArraySize, desc != nullptr});
        return make(hr, out, [&] { return new StandInView(resource, used); });
    }
    HRESULT CreateRenderTargetView(ID3D11Resource* resource, const void*, ID3D11RenderTargetView** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device::CreateRenderTargetView");
        return make(hr, out, [&] { return new StandInTargetView(resource); });
    }
    HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, void*, ID3D11VertexShader** out) override
    {
        std::vector<uint8_t> code = bytesOf(bytecode, length);
        HRESULT hr = emu().record("ID3D11Device::CreateVertexShader", {(int64_t)length}, code);
        // Empty byte code fails with E_INVALIDARG after being recorded; an injected failure takes
        // precedence.
        if (SUCCEEDED(hr) && code.empty()) {
            hr = E_INVALIDARG;
        }
        return make(hr, out, [&] { return new StandInShader<ID3D11VertexShader>(code); });
    }
    HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, void*, ID3D11PixelShader** out) override
    {
        std::vector<uint8_t> code = bytesOf(bytecode, length);
        HRESULT hr = emu().record("ID3D11Device::CreatePixelShader", {(int64_t)length}, code);
        if (SUCCEEDED(hr) && code.empty()) {
            hr = E_INVALIDARG;
        }
        return make(hr, out, [&] { return new StandInShader<ID3D11PixelShader>(code); });
    }
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                              SIZE_T length, ID3D11InputLayout** out) override
    {
        // The arguments are the count, then five values per element, so two elements give 11;
        // semantic names are not recorded.
        std::vector<int64_t> args{count};
        for (UINT i = 0; i < count; i++) {
            args.insert(args.end(), {elements[i].SemanticIndex, elements[i].Format, elements[i].InputSlot,
                                     elements[i].AlignedByteOffset, elements[i].InputSlotClass});
        }
        HRESULT hr = emu().record("ID3D11Device::CreateInputLayout", args, bytesOf(bytecode, length));
        // Checked after recording, like the empty-code rule for shaders.
        if (SUCCEEDED(hr) && (bytecode == nullptr || length == 0)) {
            hr = E_INVALIDARG;
        }
        return make(hr, out, [] { return new StandInInputLayout(); });
    }
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device::CreateSamplerState", {}, bytesOfRecord(*desc));
        return make(hr, out, [] { return new StandInSampler(); });
    }
    HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device::CreateBlendState", {}, bytesOfRecord(*desc));
        return make(hr, out, [] { return new StandInBlendState(); });
    }
    HRESULT QueryInterface(ID3D11VideoDevice** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device::QueryInterface(ID3D11VideoDevice)");
        // Each call creates a new video device tied to this device's adapter, not another
        // reference to this object.
        return make(hr, out, [this] { return new StandInVideoDevice(m_adapter); });
    }
    HRESULT QueryInterface(ID3D11Device5** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device::QueryInterface(ID3D11Device5)");
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        // Device5 is this same object with an added reference.
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT CreateFence(UINT64 initialValue, UINT flags, ID3D11Fence** out) override
    {
        const HRESULT hr = emu().record("ID3D11Device5::CreateFence", {(int64_t)initialValue, flags});
        return make(hr, out, [] { return new StandInFence(); });
    }

private:
    // create runs only when hr succeeds, so the new object's one initial reference goes to the
    // caller; on failure *out is null and hr passes through.
    template <class T, class Make>
    static HRESULT make(HRESULT hr, T** out, Make create)
    {
        *out = FAILED(hr) ? nullptr : create();
        return hr;
    }

    int m_adapter;
};

class StandInAdapter : public IDXGIAdapter4 {
public:
    explicit StandInAdapter(int index) : m_index(index) {}
    int index() const { return m_index; }

    HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override { return describe("IDXGIAdapter::GetDesc", desc); }
    HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override { return describe("IDXGIAdapter1::GetDesc1", desc); }
    HRESULT QueryInterface(IDXGIAdapter4** out) override
    {
        // A false answersAdapter4 turns a successful record into E_NOINTERFACE.
        HRESULT hr = emu().record("IDXGIAdapter::QueryInterface(IDXGIAdapter4)", {m_index});
        if (SUCCEEDED(hr) && !script().adapters[m_index].answersAdapter4) {
            hr = E_NOINTERFACE;
        }
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT GetDesc3(DXGI_ADAPTER_DESC3* desc) override
    {
        // Reports flags3, not the flags that GetDesc and GetDesc1 report.
        const HRESULT hr = emu().record("IDXGIAdapter4::GetDesc3", {m_index});
        if (SUCCEEDED(hr)) {
            const platform::DxgiAdapterScript& adapter = script().adapters[m_index];
            *desc = DXGI_ADAPTER_DESC3{};
            desc->VendorId = adapter.vendorId;
            desc->DeviceId = adapter.deviceId;
            desc->Flags = adapter.flags3;
        }
        return hr;
    }

private:
    HRESULT describe(const char* name, DXGI_ADAPTER_DESC1* desc)
    {
        // An injected failure comes first, then the adapter's descResult; on either failure desc
        // is left untouched.
        HRESULT hr = emu().record(name, {m_index});
        const platform::DxgiAdapterScript& adapter = script().adapters[m_index];
        if (SUCCEEDED(hr)) {
            hr = adapter.descResult;
        }
        if (SUCCEEDED(hr)) {
            *desc = DXGI_ADAPTER_DESC1{};
            // At most 127 wide characters are copied into the zeroed 128-character array, so the
            // last one stays a terminator.
            wcsncpy(desc->Description, adapter.description.c_str(), 127);
            desc->VendorId = adapter.vendorId;
            desc->DeviceId = adapter.deviceId;
            desc->Flags = adapter.flags;
        }
        return hr;
    }

    int m_index;
};

class StandInSwapChain : public IDXGISwapChain4 {
public:
    explicit StandInSwapChain(const DXGI_SWAP_CHAIN_DESC1& desc) : m_desc(desc) {}
    // Tests see when the window is let go.
    ~StandInSwapChain() override { emu().record("IDXGISwapChain destroyed"); }
    HRESULT GetBuffer(UINT index, ID3D11Resource** out) override
    {
        // Each call returns a new texture sized and formatted like the swap chain, bound as a
        // render target and holding the swap chain.
        const HRESULT hr = emu().record("IDXGISwapChain::GetBuffer", {index});
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = m_desc.Width;
        desc.Height = m_desc.Height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = m_desc.Format;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET;
        *out = new StandInTexture(desc, this);
        return S_OK;
    }
    HRESULT Present(UINT syncInterval, UINT flags) override
    {
        return emu().record("IDXGISwapChain::Present", {syncInterval, flags});
    }
    HRESULT QueryInterface(IDXGISwapChain4** out) override
    {
        const HRESULT hr = emu().record("IDXGISwapChain::QueryInterface(IDXGISwapChain4)");
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE colourSpace) override
    {
        return emu().record("IDXGISwapChain3::SetColorSpace1", {colourSpace});
    }

private:
    DXGI_SWAP_CHAIN_DESC1 m_desc;
};

class StandInFactory : public IDXGIFactory5 {
public:
    HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) override
    {
        // An injected failure wins; otherwise an index past the script's adapters answers
        // DXGI_ERROR_NOT_FOUND. With one adapter, index 0 gives an adapter and index 1 ends the
        // enumeration.
        HRESULT hr = emu().record("IDXGIFactory1::EnumAdapters1", {index});
        if (SUCCEEDED(hr)) {
            hr = index < script().adapters.size() ? script().adapters[index].enumResult : DXGI_ERROR_NOT_FOUND;
        }
        *out = SUCCEEDED(hr) ? new StandInAdapter((int)index) : nullptr;
        return hr;
    }
    HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) override
    {
        const HRESULT hr = emu().record("IDXGIFactory5::CheckFeatureSupport", {feature, size});
        // data is written only for the tearing feature with a BOOL-sized buffer; any other request
        // returns hr and leaves data unchanged.
        if (SUCCEEDED(hr) && feature == DXGI_FEATURE_PRESENT_ALLOW_TEARING && size == sizeof(BOOL)) {
            *static_cast<BOOL*>(data) = script().tearingSupported;
        }
        return hr;
    }
    HRESULT CreateSwapChainForHwnd(IUnknown*, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, const void* fullScreen,
                                   void* restrict, IDXGISwapChain1** out) override
    {
        // Records the window handle, whether full-screen and output arguments were given, and the
        // description's bytes; the device argument is ignored.
        const HRESULT hr = emu().record("IDXGIFactory2::CreateSwapChainForHwnd",
                                        {(int64_t)(intptr_t)window, fullScreen != nullptr, restrict != nullptr},
                                        bytesOfRecord(*desc));
        *out = SUCCEEDED(hr) ? new StandInSwapChain(*desc) : nullptr;
        return hr;
    }
    HRESULT MakeWindowAssociation(HWND window, UINT flags) override
    {
        return emu().record("IDXGIFactory::MakeWindowAssociation", {(int64_t)(intptr_t)window, flags});
    }
};

// Maps a pool's software format to its texture format; any other format gives DXGI_FORMAT_UNKNOWN,
// which makes d3d11vaFramesInit fail.
DXGI_FORMAT poolTextureFormat(AVPixelFormat format)
{
    if (format == AV_PIX_FMT_NV12) {
        return DXGI_FORMAT_NV12;
    }
    if (format == AV_PIX_FMT_P010) {
        return DXGI_FORMAT_P010;
    }
    if (format == KIVO_PIX_FMT_VUYX) {
        return DXGI_FORMAT_AYUV;
    }
    if (format == KIVO_PIX_FMT_XV30) {
        return DXGI_FORMAT_Y410;
    }
    return DXGI_FORMAT_UNKNOWN;
}

// Each box is the whole data of its AVBufferRef, so the buffer's data pointer is the box.
struct DeviceBox {
    platform::D3D11VADeviceContext context;
};

struct FramesBox {
    platform::D3D11VAFrames frames;
    // A reference to the device buffer, taken at allocation, so the device outlives the pool.
    AVBufferRef* device;
};

void freeDeviceBox(void*, uint8_t* data)
{
    auto* box = reinterpret_cast<DeviceBox*>(data);
    // The box releases the device and context stored in it, so storing them hands one reference of
    // each to the box; null fields are skipped.
    if (box->context.device != nullptr) {
        box->context.device->Release();
    }
    if (box->context.device_context != nullptr) {
        box->context.device_context->Release();
    }
    av_free(box);
}

void freeFramesBox(void*, uint8_t* data)
{
    auto* box = reinterpret_cast<FramesBox*>(data);
    // Releases the pool texture, frees its descriptors, then drops the device reference; av_free
    // of a null pointer does nothing.
    if (box->frames.texture != nullptr) {
        box->frames.texture->Release();
    }
    av_free(box->frames.texture_infos);
    av_buffer_unref(&box->device);
    av_free(box);
}

}

HRESULT CreateDXGIFactory(IDXGIFactory5** out)
{
    const HRESULT hr = emu().record("CreateDXGIFactory");
    *out = SUCCEEDED(hr) ? new StandInFactory() : nullptr;
    return hr;
}

HRESULT D3D11CreateDevice(IDXGIAdapter1* adapter, UINT driverType, void* software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel, ID3D11DeviceContext** context)
{
    // The cast assumes the adapter came from EnumAdapters1 here, and its index selects the script
    // entry. The arguments are index, driver type, whether software is set, flags and SDK version,
    // then each feature level.
    const int index = static_cast<StandInAdapter*>(adapter)->index();
    std::vector<int64_t> args{index, driverType, software != nullptr, flags, sdkVersion};
    for (UINT i = 0; i < levelCount; i++) {
        args.push_back(featureLevels[i]);
    }
    HRESULT hr = emu().record("D3D11CreateDevice", args);
    if (SUCCEEDED(hr)) {
        hr = script().adapters[index].createDeviceResult;
    }
    D3D_FEATURE_LEVEL level = (D3D_FEATURE_LEVEL)0;
    // The first listed level at or below the adapter's featureLevel is taken and ends the loop,
    // since 0 marks none found yet. The list {11_1, 11_0} on an 11_0 adapter skips 0xb100 and
    // takes 0xb000; an empty list, or one with only higher levels, fails.
    for (UINT i = 0; SUCCEEDED(hr) && i < levelCount && level == 0; i++) {
        if (featureLevels[i] <= script().adapters[index].featureLevel) {
            level = featureLevels[i];
        }
    }
    if (SUCCEEDED(hr) && level == 0) {
        hr = (HRESULT)0x887A0004; // DXGI_ERROR_UNSUPPORTED
    }
    *device = nullptr;
    *context = nullptr;
    // device and context were nulled first, so a failure leaves both null; obtainedLevel is
    // written only on success.
    if (FAILED(hr)) {
        return hr;
    }
    *device = new StandInDevice(index);
    *context = new StandInContext();
    *obtainedLevel = level;
    return S_OK;
}

HRESULT DwmEnableMMCSS(BOOL enable)
{
    return emu().record("DwmEnableMMCSS", {enable});
}

HRESULT DwmIsCompositionEnabled(BOOL* enabled)
{
    // enabled is written even on failure, as FALSE.
    const HRESULT hr = emu().record("DwmIsCompositionEnabled");
    *enabled = SUCCEEDED(hr) && script().compositionEnabled ? TRUE : FALSE;
    return hr;
}

namespace platform {

bool windowsVersionAtLeast(int major, int minor, int servicePackMajor)
{
    // Only the scripted flag decides the answer; failures injected by name do not change it.
    emu().record("VerifyVersionInfoW", {major, minor, servicePackMajor});
    return script().windowsVersionMet;
}

bool dxgiOutputInfo(int displayIndex, int* adapterIndex, int* outputIndex)
{
    // outputIndex is always 0 and the adapter index comes from the script; the false case sets an
    // SDL error for the caller to read.
    emu().record("SDL_DXGIGetOutputInfo", {displayIndex});
    if (!script().outputInfoAvailable) {
        SDL_SetError("DXGI output of display %d is unknown", displayIndex);
        return false;
    }
    *adapterIndex = script().displayAdapterIndex;
    *outputIndex = 0;
    return true;
}

int direct3D9AdapterIndex(int displayIndex)
{
    // Returns the same scripted adapter index as dxgiOutputInfo.
    emu().record("SDL_Direct3D9GetAdapterIndex", {displayIndex});
    return script().displayAdapterIndex;
}

HWND nativeWindowHandle(SDL_Window* window)
{
    // Any stable non-null value names the window.
    return window != nullptr ? (HWND)(uintptr_t)SDL_GetWindowID(window) : nullptr;
}

void windowSizeInPixels(SDL_Window* window, int* width, int* height)
{
    // Scales the window size by the percent with truncation: 1280 at 150 gives 1920, and 1001 at
    // 125 gives 1251.
    SDL_GetWindowSize(window, width, height);
    *width = *width * script().displayScalePercent / 100;
    *height = *height * script().displayScalePercent / 100;
}

bool directXAvailable()
{
    // Always false on this platform.
    return false;
}

AVBufferRef* d3d11vaDeviceAlloc()
{
    // The box is zero-filled, so the device, context and lock fields stay null until the caller
    // sets them, and freeDeviceBox skips any that stay null.
    emu().record("av_hwdevice_ctx_alloc");
    if (script().deviceContextAllocFails) {
        return nullptr;
    }
    auto* box = static_cast<DeviceBox*>(av_mallocz(sizeof(DeviceBox)));
    return av_buffer_create(reinterpret_cast<uint8_t*>(box), sizeof(DeviceBox), freeDeviceBox, nullptr, 0);
}

D3D11VADeviceContext* d3d11vaDeviceContext(AVBufferRef* device)
{
    return &reinterpret_cast<DeviceBox*>(device->data)->context;
}

int d3d11vaDeviceInit(AVBufferRef* device)
{
    const D3D11VADeviceContext* context = d3d11vaDeviceContext(device);
    // Records 1 or 0 for each field that is set, then returns the scripted result without checking
    // them.
    emu().record("av_hwdevice_ctx_init",
                 {context->device != nullptr, context->device_context != nullptr, context->lock != nullptr,
                  context->unlock != nullptr, context->lock_ctx != nullptr});
    return script().deviceContextInitResult;
}

AVBufferRef* d3d11vaFramesAlloc(AVBufferRef* device)
{
    emu().record("av_hwframe_ctx_alloc");
    if (script().framesContextAllocFails) {
        return nullptr;
    }
    auto* box = static_cast<FramesBox*>(av_mallocz(sizeof(FramesBox)));
    // Takes its own reference to the device buffer; the formats start as AV_PIX_FMT_NONE and every
    // other field as zero.
    box->device = av_buffer_ref(device);
    box->frames.format = AV_PIX_FMT_NONE;
    box->frames.sw_format = AV_PIX_FMT_NONE;
    return av_buffer_create(reinterpret_cast<uint8_t*>(box), sizeof(FramesBox), freeFramesBox, nullptr, 0);
}

D3D11VAFrames* d3d11vaFrames(AVBufferRef* frames)
{
    return &reinterpret_cast<FramesBox*>(frames->data)->frames;
}

int d3d11vaFramesInit(AVBufferRef* framesRef)
{
    auto* box = reinterpret_cast<FramesBox*>(framesRef->data);
    D3D11VAFrames& frames = box->frames;
    emu().record("av_hwframe_ctx_init", {frames.format, frames.sw_format, frames.width, frames.height,
                                         frames.initial_pool_size, frames.BindFlags});
    // A negative scripted result fails before anything is created; zero or positive results are
    // ignored.
    if (script().framesContextInitResult < 0) {
        return script().framesContextInitResult;
    }
    const DXGI_FORMAT format = poolTextureFormat(frames.sw_format);
    // An unknown software format or an empty pool gives EINVAL.
    if (format == DXGI_FORMAT_UNKNOWN || frames.initial_pool_size <= 0) {
        return AVERROR(EINVAL);
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = (UINT)frames.width;
    desc.Height = (UINT)frames.height;
    desc.MipLevels = 1;
    // One texture array, with a slice for each pool frame.
    desc.ArraySize = (UINT)frames.initial_pool_size;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = frames.BindFlags;
    // Created through the device stored in the device box, so the call is recorded as
    // ID3D11Device::CreateTexture2D, and failCall on that name makes initialization fail with
    // ENOMEM.
    ID3D11Device* device = d3d11vaDeviceContext(box->device)->device;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &frames.texture))) {
        return AVERROR(ENOMEM);
    }
    frames.texture_infos = static_cast<D3D11FrameDescriptor*>(
        av_calloc((size_t)frames.initial_pool_size, sizeof(D3D11FrameDescriptor)));
    // Each descriptor names the shared texture and its slice: a pool of 4 gives indices 0 to 3.
    for (int i = 0; i < frames.initial_pool_size; i++) {
        frames.texture_infos[i].texture = frames.texture;
        frames.texture_infos[i].index = i;
    }
    return 0;
}

}
