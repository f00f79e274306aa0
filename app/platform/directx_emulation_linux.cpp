/*
 * Gives every interface object its reference count and a process-wide live count. It also provides
 * the single DxEmulation that records calls and hands out injected failures.
 */
#include "platform/directx_emulation.h"

#include <string.h>

namespace {

// Raised by each IUnknown constructor and lowered by each destructor, so liveObjects reads zero
// once every object is deleted.
std::atomic<long> liveInterfaceObjects{0};

}

IUnknown::IUnknown()
{
    liveInterfaceObjects++;
}

IUnknown::~IUnknown()
{
    liveInterfaceObjects--;
}

ULONG IUnknown::AddRef()
{
    return ++m_references;
}

ULONG IUnknown::Release()
{
    // Tests the value this decrement produced rather than a fresh read, so exactly one of several
    // racing Release calls sees zero and deletes.
    const ULONG left = --m_references;
    if (left == 0) {
        delete this;
    }
    return left;
}

namespace platform {

std::vector<float> DxCall::floats() const
{
    // Trailing bytes that do not make a whole float are dropped: 10 bytes give 2 floats.
    std::vector<float> values(data.size() / sizeof(float));
    if (!values.empty()) {
        memcpy(values.data(), data.data(), values.size() * sizeof(float));
    }
    return values;
}

DxEmulation& DxEmulation::get()
{
    // A function-local static: one instance, created on first use.
    static DxEmulation emulation;
    return emulation;
}

void DxEmulation::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = DxScript();
    m_calls.clear();
    m_failures.clear();
}

void DxEmulation::failCall(const std::string& name, HRESULT result, int skip, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back({name, result, skip, times});
}

std::vector<DxCall> DxEmulation::calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<DxCall> DxEmulation::callsNamed(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DxCall> found;
    for (const DxCall& call : m_calls) {
        if (call.name == name) {
            found.push_back(call);
        }
    }
    return found;
}

int DxEmulation::countCalls(const std::string& name)
{
    return (int)callsNamed(name).size();
}

void DxEmulation::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

long DxEmulation::liveObjects()
{
    return liveInterfaceObjects.load();
}

HRESULT DxEmulation::record(const std::string& name, std::vector<int64_t> args, std::vector<uint8_t> data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({name, std::move(args), std::move(data)});
    // Only the first entry with a matching name is consulted. For example, failCall(name, E_FAIL,
    // 1, 2) lets one call pass, fails the next two, then erases itself.
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->name != name) {
            continue;
        }
        if (it->skip > 0) {
            it->skip--;
            return S_OK;
        }
        const HRESULT result = it->result;
        if (--it->times <= 0) {
            m_failures.erase(it);
        }
        return result;
    }
    return S_OK;
}

}
