#pragma once

// Shared by the Direct3D renderer tests: an SDL window on the offscreen
// video driver, the stand-in reset around every test (with the check that
// no interface object outlives its renderer), an overlay controller with a
// real font, and frames as the decoders hand them over.

#include "platform/directx_emulation.h"
#include "streaming/overlaycontroller.h"
#include "videotestutil.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace dxtest {

class DirectXTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Recreates the window with `flags` and the window size in units.
    void openWindow(int width, int height, uint32_t flags = 0);
    DECODER_PARAMETERS params(int videoFormat, int width = 1920, int height = 1080, bool vsync = true);

    platform::DxEmulation& emu() { return platform::DxEmulation::get(); }
    platform::DxScript& script() { return emu().script(); }

    // A 100 x 50 toolbar image of one colour, then statistics and notice texts,
    // in that order.
    void showAllOverlays(uint32_t toolbarArgb);

    // Events of type `type` now queued (and removed).
    int takeEvents(uint32_t type);

    SDL_Window* m_window = nullptr;
    std::unique_ptr<Overlay::OverlayController> m_overlay;
    videotest::SdlLogCapture m_log;
    QTemporaryDir m_dataDir;
    QString m_previousDir;
};

// A frame with the given colour description (caller frees it).
AVFrame* makeFrame(AVColorSpace space, AVColorRange range, AVColorTransferCharacteristic trc = AVCOL_TRC_BT709,
                   AVColorPrimaries primaries = AVCOL_PRI_BT709, AVChromaLocation chroma = AVCHROMA_LOC_LEFT);

// Equal within `tolerance`, element by element.
void expectFloatsNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                      const std::string& what);

// Argument `arg` of every call.
std::vector<int64_t> argsOf(const std::vector<platform::DxCall>& calls, size_t arg = 0);

// A surface of solid ARGB colour.
SDL_Surface* solidSurface(int width, int height, uint32_t argb);

// Environment variables set for one test and restored afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had;
    std::string m_previous;
};

}
