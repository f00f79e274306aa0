#pragma once

// Presents decoded video with libplacebo on a Vulkan device created for the
// stream window. In hardware-decoding mode the same device is lent to
// FFmpeg's Vulkan decoder; otherwise frames in ordinary memory are uploaded
// into four reused plane textures. Draws the three overlay slots over every
// frame; overlay textures are built on the thread that changed the slot and
// handed over under a spin lock.
//
// Threads: initialize, configureCodecContext and the destructor on the
// decoder's owner; beginFrame, renderFrame and presentRenderedFrame on the
// pacer's render thread; onOverlayChanged on the overlay's writer.

#include "streaming/overlaycontroller.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <SDL.h>

#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include <functional>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace plvk {

// The present mode for the swap chain: FIFO with V-Sync; without it the
// first offered of IMMEDIATE, FIFO_RELAXED, MAILBOX, then FIFO. Logs the choice.
VkPresentModeKHR choosePresentMode(bool enableVsync, const std::function<bool(VkPresentModeKHR)>& offered);

// The order in which devices are tried: device 0, then integrated GPUs, then
// discrete GPUs, then every other device, each in index order, once.
std::vector<int> deviceTryOrder(const std::vector<VkPhysicalDeviceType>& types);

// Whether "PLVK_ALLOW_SOFTWARE" lets a CPU device be used (exactly "1").
bool softwareDevicesAllowed();

// Target-pixel rectangle of an overlay image of a slot. The statistics sit
// in the top-left corner, the notice on the bottom edge (never above the
// top), the toolbar at its window position scaled to the target.
struct OverlayPlacementInput {
    int textureWidth;
    int textureHeight;
    int targetWidth;
    int targetHeight;
    int windowWidth; // from SDL_GetWindowSize; <= 0 means unknown (scale 1)
    int windowHeight;
    int toolbarX; // window coordinates of the toolbar image's top-left corner
    int toolbarY;
};
SDL_Rect overlayPlacement(Overlay::OverlaySlot slot, const OverlayPlacementInput& in);

} // namespace plvk

class PlVkRenderer : public IFFmpegRenderer {
public:
    PlVkRenderer(bool hwDecoding, IFFmpegRenderer* backendRenderer, Overlay::OverlayController* overlay = nullptr);
    ~PlVkRenderer() override;
    PlVkRenderer(const PlVkRenderer&) = delete;
    PlVkRenderer& operator=(const PlVkRenderer&) = delete;

    void onOverlayChanged(Overlay::OverlaySlot slot) override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void renderFrame(AVFrame* frame) override;
    void beginFrame() override;
    void presentRenderedFrame() override;
    bool testRenderFrame(AVFrame* frame) override;
    bool wantsTrialFrame() override { return true; }
    int capabilityFlags() override;
    int attributeFlags() override { return ATTR_HDR_OUTPUT; }
    int preferredColorSpace() override { return COLORSPACE_BT709; }
    int preferredColorRange() override { return COLORRANGE_FULL; }
    bool canRenderOffMainThread() override { return true; }
    bool rendersDirectly() override { return true; }
    AVPixelFormat pixelFormatFor(int videoFormat) override;
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat format) override;
    void applyHdrMode(bool) override {}
    bool configureCodecInGetFormat(AVCodecContext*, AVPixelFormat) override { return true; }
    bool handleWindowChange(PWINDOW_CHANGE_RECORD record) override;
    void presentInitialFrame() override {}

    // For tests: the driver's present modes for the window surface are
    // replaced by `modes`.
    void overridePresentModes(std::vector<VkPresentModeKHR> modes) { m_presentModeOverride = std::move(modes); }
    // For tests and the benchmark: sees every swap-chain frame start (true)
    // and submit (false).
    void observeSwapchainFrames(std::function<void(bool started)> observer) { m_frameObserver = std::move(observer); }
    bool frameInProgress() const { return m_frameInProgress; }
    // Render thread: the colour space last hinted to the swap chain.
    const pl_color_space& hintedColorSpace() const { return m_hintedColorSpace; }

private:
    struct OverlaySlotRecord {
        bool hasShownOverlay = false;
        pl_overlay shownOverlay{};
        bool hasReadyOverlay = false;
        pl_overlay readyOverlay{};
    };

    bool pickPhysicalDevice(PDECODER_PARAMETERS params, bool hdrWanted);
    bool tryPhysicalDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                           PDECODER_PARAMETERS params, bool hdrWanted);
    bool hasPresentMode(VkPhysicalDevice device, VkPresentModeKHR mode);
    bool createHwDeviceContext();
    bool startSwapchainFrame();
    bool submitSwapchainFrame();
    void clearAndSubmitStartedFrame();

    static void lockDecodeQueue(AVHWDeviceContext* context, uint32_t queueFamily, uint32_t index);
    static void unlockDecodeQueue(AVHWDeviceContext* context, uint32_t queueFamily, uint32_t index);
    static void forwardLibplaceboLog(void* self, pl_log_level level, const char* message);
    static void releaseOverlaySurface(void* surface);

    IFFmpegRenderer* m_backendRenderer;
    bool m_hwDecoding;
    SDL_Window* m_sdlWindow = nullptr;
    pl_log m_placeboLog = nullptr;
    pl_vk_inst m_vkInstance = nullptr;
    VkSurfaceKHR m_windowSurface = VK_NULL_HANDLE;
    pl_vulkan m_vkDevice = nullptr;
    pl_swapchain m_placeboSwapchain = nullptr;
    pl_renderer m_placeboRenderer = nullptr;
    pl_tex m_uploadTextures[4] = {};
    pl_color_space m_hintedColorSpace{};
    pl_swapchain_frame m_startedFrame{};
    bool m_frameInProgress = false;
    SDL_SpinLock m_overlayLock = 0;
    OverlaySlotRecord m_overlaySlots[Overlay::SlotMax];
    AVBufferRef* m_hwDeviceRef = nullptr;

    PFN_vkDestroySurfaceKHR m_vkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 m_vkGetPhysicalDeviceQueueFamilyProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR m_vkGetPhysicalDeviceSurfacePresentModesKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR m_vkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkEnumeratePhysicalDevices m_vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties m_vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR m_vkGetPhysicalDeviceSurfaceSupportKHR = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties m_vkEnumerateDeviceExtensionProperties = nullptr;

    Overlay::OverlayController* m_overlay;
    int m_videoFormat = 0;
    std::optional<std::vector<VkPresentModeKHR>> m_presentModeOverride;
    std::function<void(bool)> m_frameObserver;
};
