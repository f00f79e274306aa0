/*
 * Presents decoded frames through libplacebo on Vulkan and, in hardware-decoding mode, shares its
 * Vulkan device with FFmpeg's decoder. initialize runs a fixed order: it builds an instance from
 * the SDL window's extensions, looks up the Vulkan functions it needs, creates the window surface
 * and picks a device. It then builds the swap chain and renderer, and finally the FFmpeg device
 * context that configureCodecContext hands to codecs. FFmpeg's queue use is routed back through
 * libplacebo's queue locks via the renderer pointer stored in the device context. The destructor
 * tears these down in reverse, and the log lives longest.
 */
#include "streaming/video/ffmpeg-renderers/plvk/plvkrenderer.h"

#include "platform/graphicsdrivers.h"

#include <SDL_vulkan.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

extern "C" {
#include <libavutil/hwcontext_vulkan.h>
#include <libavutil/version.h>
}

// libplacebo before 6.338 has neither the swap chain's `disable_10bit_sdr`
// nor the device's `extra_queues`; FFmpeg before 7 describes the device's
// queues by a fixed set of family indices instead of a queue-family table
// with lock callbacks, and has no Vulkan video decoding to share them with.
#define PLVK_HAVE_NEW_PLACEBO_PARAMS (PL_API_VER >= 338)
#define PLVK_HAVE_QUEUE_FAMILY_TABLE (LIBAVUTIL_VERSION_MAJOR >= 59)

namespace {

// Passed as optional extensions, so libplacebo enables those the device offers and creates the
// device without the rest. The video ones let FFmpeg's Vulkan decoder use the same device.
const char* const kOptionalDeviceExtensions[] = {
    "VK_KHR_push_descriptor",
    "VK_KHR_sampler_ycbcr_conversion",
    "VK_EXT_descriptor_buffer",
    "VK_EXT_physical_device_drm",
    "VK_EXT_shader_atomic_float",
    "VK_KHR_cooperative_matrix",
    "VK_KHR_external_memory_fd",
    "VK_EXT_external_memory_dma_buf",
    "VK_EXT_image_drm_format_modifier",
    "VK_KHR_external_semaphore_fd",
    "VK_EXT_external_memory_host",
    "VK_KHR_external_memory_win32",
    "VK_KHR_external_semaphore_win32",
    "VK_KHR_video_queue",
    "VK_KHR_video_decode_queue",
    "VK_KHR_video_decode_h264",
    "VK_KHR_video_decode_h265",
    "VK_KHR_video_decode_av1",
};

// Integer value of an environment variable; false when unset or not a number.
bool readIntegerEnv(const char* name, int* value)
{
    const char* text = getenv(name);
    if (text == nullptr || *text == 0) {
        return false;
    }
    char* end = nullptr;
    // Decimal only, and the whole string must be a number: "12" gives 12, "12x" or "" gives false,
    // and *value is left untouched.
    const long parsed = strtol(text, &end, 10);
    if (end == text || *end != 0) {
        return false;
    }
    *value = (int)parsed;
    return true;
}

// Any nonzero integer turns the flag on: "2" or "-1" count, "yes" does not.
bool envFlag(const char* name)
{
    int value = 0;
    return readIntegerEnv(name, &value) && value != 0;
}

// The decode extension a stream's codec needs in hardware-decoding mode.
const char* decodeExtensionFor(int videoFormat)
{
    // Checked in the order H.264, HEVC, AV1. A format with none of these bits gives null, which
    // makes tryPhysicalDevice reject every device in hardware-decoding mode.
    if (videoFormat & VFMT_MASK_H264) {
        return "VK_KHR_video_decode_h264";
    }
    if (videoFormat & VFMT_MASK_HEVC) {
        return "VK_KHR_video_decode_h265";
    }
    if (videoFormat & VFMT_MASK_AV1) {
        return "VK_KHR_video_decode_av1";
    }
    return nullptr;
}

} // namespace

namespace plvk {

// With V-Sync on, FIFO is returned without asking the callback. Otherwise the order is Immediate,
// FIFO Relaxed, Mailbox, then FIFO as the unconditional fallback, which Vulkan requires every
// surface to offer.
VkPresentModeKHR choosePresentMode(bool enableVsync, const std::function<bool(VkPresentModeKHR)>& offered)
{
    if (enableVsync) {
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Immediate present mode with V-Sync disabled");
        return VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Immediate present mode is not supported by the Vulkan driver. "
                                              "Latency may be higher than normal with V-Sync disabled.");
    if (offered(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO Relaxed present mode with V-Sync disabled");
        return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    if (offered(VK_PRESENT_MODE_MAILBOX_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Mailbox present mode with V-Sync disabled");
        return VK_PRESENT_MODE_MAILBOX_KHR;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO present mode with V-Sync disabled");
    return VK_PRESENT_MODE_FIFO_KHR;
}

// The first enumerated device always goes first, then every integrated GPU, then every discrete
// GPU, then the rest in enumeration order. For example, types [discrete, integrated, cpu,
// integrated] give [0, 1, 3, 2]. Empty input gives an empty order.
std::vector<int> deviceTryOrder(const std::vector<VkPhysicalDeviceType>& types)
{
    std::vector<int> order;
    if (types.empty()) {
        return order;
    }
    std::vector<bool> taken(types.size(), false);
    order.push_back(0);
    taken[0] = true;
    const auto takeAll = [&](const std::function<bool(VkPhysicalDeviceType)>& wanted) {
        for (size_t i = 0; i < types.size(); i++) {
            if (!taken[i] && wanted(types[i])) {
                taken[i] = true;
                order.push_back((int)i);
            }
        }
    };
    takeAll([](VkPhysicalDeviceType t) { return t == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; });
    takeAll([](VkPhysicalDeviceType t) { return t == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU; });
    takeAll([](VkPhysicalDeviceType) { return true; });
    return order;
}

bool softwareDevicesAllowed()
{
    // Stricter than envFlag: only the exact string "1" allows software devices, so "2" does not.
    const char* text = getenv("PLVK_ALLOW_SOFTWARE");
    return text != nullptr && strcmp(text, "1") == 0;
}

// The rectangle keeps the texture's size. Statistics sit at the top left. Notices sit at the
// bottom left, with y clamped to 0 when taller than the target. The toolbar's window coordinates
// are scaled to target pixels: a 1280x720 window on a 2560x1440 target moves (100, 50) to (200,
// 100). A zero window dimension uses a scale of 1.
SDL_Rect overlayPlacement(Overlay::OverlaySlot slot, const OverlayPlacementInput& in)
{
    SDL_Rect rect{0, 0, in.textureWidth, in.textureHeight};
    switch (slot) {
    case Overlay::SlotStatistics:
        break;
    case Overlay::SlotNotice:
        rect.y = std::max(0, in.targetHeight - in.textureHeight);
        break;
    case Overlay::SlotToolbar: {
        const float sx = in.windowWidth > 0 ? (float)in.targetWidth / (float)in.windowWidth : 1.0f;
        const float sy = in.windowHeight > 0 ? (float)in.targetHeight / (float)in.windowHeight : 1.0f;
        rect.x = (int)((float)in.toolbarX * sx);
        rect.y = (int)((float)in.toolbarY * sy);
        break;
    }
    default:
        break;
    }
    return rect;
}

} // namespace plvk

PlVkRenderer::PlVkRenderer(bool hwDecoding, IFFmpegRenderer* backendRenderer, Overlay::OverlayController* overlay)
    : IFFmpegRenderer(RENDERER_VULKAN), m_backendRenderer(backendRenderer), m_hwDecoding(hwDecoding),
      m_overlay(overlay)
{
    // Log level is an integer from PLVK_LOG_LEVEL, defaulting to warnings. The log is created here
    // so it exists before initialize and outlives every object that logs through it.
    int level = PL_LOG_WARN;
    if (!readIntegerEnv("PLVK_LOG_LEVEL", &level)) {
        level = PL_LOG_WARN;
    }
    pl_log_params logParams = pl_log_default_params;
    logParams.log_cb = forwardLibplaceboLog;
    logParams.log_priv = this;
    logParams.log_level = (pl_log_level)level;
    m_placeboLog = pl_log_create(PL_API_VER, &logParams);
}

PlVkRenderer::~PlVkRenderer()
{
    // The overlay and upload textures belong to the device's GPU, so they are destroyed only when
    // a device was created, and before it.
    if (m_vkDevice != nullptr) {
        for (OverlaySlotRecord& slot : m_overlaySlots) {
            pl_tex_destroy(m_vkDevice->gpu, &slot.shownOverlay.tex);
            pl_tex_destroy(m_vkDevice->gpu, &slot.readyOverlay.tex);
        }
        for (pl_tex& texture : m_uploadTextures) {
            pl_tex_destroy(m_vkDevice->gpu, &texture);
        }
    }
    pl_renderer_destroy(&m_placeboRenderer);
    pl_swapchain_destroy(&m_placeboSwapchain);
    pl_vulkan_destroy(&m_vkDevice);
    // The surface needs the instance, so it is destroyed after the device and before
    // pl_vk_inst_destroy.
    if (m_vkDestroySurfaceKHR != nullptr && m_windowSurface != VK_NULL_HANDLE) {
        m_vkDestroySurfaceKHR(m_vkInstance->instance, m_windowSurface, nullptr);
    }
    // FFmpeg's device context refers to the libplacebo device and instance, and this drops the
    // renderer's reference before the instance goes.
    av_buffer_unref(&m_hwDeviceRef);
    pl_vk_inst_destroy(&m_vkInstance);
    pl_log_destroy(&m_placeboLog);
}

void PlVkRenderer::forwardLibplaceboLog(void*, pl_log_level level, const char* message)
{
    switch (level) {
    case PL_LOG_FATAL:
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_ERR:
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_WARN:
        // Feature-masking notes are expected on every driver.
        if (strncmp(message, "Masking `", 9) == 0) {
            return;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_INFO:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_DEBUG:
        SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_NONE:
    // PL_LOG_NONE and trace messages both go to verbose.
    case PL_LOG_TRACE:
        SDL_LogVerbose(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    default:
        break;
    }
}

bool PlVkRenderer::initialize(PDECODER_PARAMETERS params)
{
    m_sdlWindow = params->window;
    m_videoFormat = params->videoFormat;

    unsigned int extensionCount = 0;
    // Standard two-call pattern: the first call returns only the count, and the second fills the
    // array sized from it.
    if (!SDL_Vulkan_GetInstanceExtensions(params->window, &extensionCount, nullptr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #1 failed: %s",
                     SDL_GetError());
        // Failures at instance or surface level mark the renderer as never worth retrying. Later
        // failures leave initFailureCode as it was.
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }
    std::vector<const char*> extensions(extensionCount);
    if (!SDL_Vulkan_GetInstanceExtensions(params->window, &extensionCount, extensions.data())) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #2 failed: %s",
                     SDL_GetError());
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }

    pl_vk_inst_params instanceParams = pl_vk_inst_default_params;
    // PLVK_DEBUG_EXTRA implies PLVK_DEBUG.
    instanceParams.debug_extra = envFlag("PLVK_DEBUG_EXTRA");
    instanceParams.debug = instanceParams.debug_extra || envFlag("PLVK_DEBUG");
    instanceParams.get_proc_addr = (PFN_vkGetInstanceProcAddr)SDL_Vulkan_GetVkGetInstanceProcAddr();
    instanceParams.extensions = extensions.data();
    instanceParams.num_extensions = (int)extensionCount;
    m_vkInstance = pl_vk_inst_create(m_placeboLog, &instanceParams);
    if (m_vkInstance == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vk_inst_create() failed");
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }
    // The instance has the loader open its drivers and layers; without this
    // they are closed with it, and the window's loader with the window.
    platform::keepGraphicsDriversLoaded();

// Each entry point is resolved through the instance's own loader into a m_ member of the matching
// PFN_ type. A missing one aborts initialize.
#define PLVK_LOOKUP(name)                                                                                            \
    m_##name = (PFN_##name)m_vkInstance->get_proc_addr(m_vkInstance->instance, #name);                               \
    if (m_##name == nullptr) {                                                                                       \
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Missing required Vulkan function: " #name);                       \
        return false;                                                                                                \
    }
    PLVK_LOOKUP(vkDestroySurfaceKHR)
    PLVK_LOOKUP(vkGetPhysicalDeviceQueueFamilyProperties2)
    PLVK_LOOKUP(vkGetPhysicalDeviceSurfacePresentModesKHR)
    PLVK_LOOKUP(vkGetPhysicalDeviceSurfaceFormatsKHR)
    PLVK_LOOKUP(vkEnumeratePhysicalDevices)
    PLVK_LOOKUP(vkGetPhysicalDeviceProperties)
    PLVK_LOOKUP(vkGetPhysicalDeviceSurfaceSupportKHR)
    PLVK_LOOKUP(vkEnumerateDeviceExtensionProperties)
#undef PLVK_LOOKUP

    if (!SDL_Vulkan_CreateSurface(params->window, m_vkInstance->instance, &m_windowSurface)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_CreateSurface() failed: %s", SDL_GetError());
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }

    // A 10-bit stream first requires a device with an HDR10 surface format. If none qualifies, a
    // second pass accepts any device. Other streams make a single pass without the HDR check.
    const bool tenBit = (params->videoFormat & VFMT_MASK_10BIT) != 0;
    if (!pickPhysicalDevice(params, tenBit)) {
        if (!tenBit || !pickPhysicalDevice(params, false)) {
            return false;
        }
    }

    // Must follow device selection, because the present-mode query uses the chosen device.
    const VkPresentModeKHR presentMode = plvk::choosePresentMode(
        params->enableVsync, [this](VkPresentModeKHR mode) { return hasPresentMode(m_vkDevice->phys_device, mode); });

    pl_vulkan_swapchain_params swapchainParams{};
    swapchainParams.surface = m_windowSurface;
    swapchainParams.present_mode = presentMode;
    swapchainParams.swapchain_depth = 1;
#if PLVK_HAVE_NEW_PLACEBO_PARAMS
    swapchainParams.disable_10bit_sdr = true;
#endif
    m_placeboSwapchain = pl_vulkan_create_swapchain(m_vkDevice, &swapchainParams);
    if (m_placeboSwapchain == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create_swapchain() failed");
        return false;
    }

    m_placeboRenderer = pl_renderer_create(m_placeboLog, m_vkDevice->gpu);
    if (m_placeboRenderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_renderer_create() failed");
        return false;
    }

    // Only in hardware-decoding mode, and only once the libplacebo device exists, since the FFmpeg
    // context borrows it.
    if (m_hwDecoding && !createHwDeviceContext()) {
        return false;
    }
    return true;
}

// Allocates an empty FFmpeg Vulkan device context, fills it with libplacebo's instance, device,
// features, extensions and queues, then initialises it. FFmpeg therefore decodes on the same
// VkDevice that renders. A failed init leaves m_hwDeviceRef set, and the destructor releases it.
bool PlVkRenderer::createHwDeviceContext()
{
    m_hwDeviceRef = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN);
    if (m_hwDeviceRef == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN) failed");
        return false;
    }
    AVHWDeviceContext* deviceContext = reinterpret_cast<AVHWDeviceContext*>(m_hwDeviceRef->data);
    // The static lock callbacks recover the renderer from this pointer.
    deviceContext->user_opaque = this;
    AVVulkanDeviceContext* vkContext = static_cast<AVVulkanDeviceContext*>(deviceContext->hwctx);
    vkContext->get_proc_addr = m_vkInstance->get_proc_addr;
    vkContext->inst = m_vkInstance->instance;
    vkContext->phys_dev = m_vkDevice->phys_device;
    vkContext->act_dev = m_vkDevice->device;
    vkContext->device_features = *m_vkDevice->features;
    vkContext->enabled_inst_extensions = m_vkInstance->extensions;
    vkContext->nb_enabled_inst_extensions = m_vkInstance->num_extensions;
    vkContext->enabled_dev_extensions = m_vkDevice->extensions;
    vkContext->nb_enabled_dev_extensions = m_vkDevice->num_extensions;
#if PLVK_HAVE_QUEUE_FAMILY_TABLE
    uint32_t familyCount = 0;
    m_vkGetPhysicalDeviceQueueFamilyProperties2(m_vkDevice->phys_device, &familyCount, nullptr);
    // Families beyond the size of FFmpeg's qf table are left out of the table.
    familyCount = std::min<uint32_t>(familyCount, (uint32_t)(sizeof(vkContext->qf) / sizeof(vkContext->qf[0])));
    std::vector<VkQueueFamilyProperties2> families(familyCount);
    std::vector<VkQueueFamilyVideoPropertiesKHR> videoProperties(familyCount);
    for (uint32_t i = 0; i < familyCount; i++) {
        // Each family's video-properties struct is chained through pNext, so the second query also
        // fills the codec operations that family can decode.
        videoProperties[i] = {VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR};
        families[i] = {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2};
        families[i].pNext = &videoProperties[i];
    }
    m_vkGetPhysicalDeviceQueueFamilyProperties2(m_vkDevice->phys_device, &familyCount, families.data());
    for (uint32_t i = 0; i < familyCount; i++) {
        vkContext->qf[i].idx = (int)i;
        vkContext->qf[i].num = (int)families[i].queueFamilyProperties.queueCount;
        vkContext->qf[i].flags = (VkQueueFlagBits)families[i].queueFamilyProperties.queueFlags;
        vkContext->qf[i].video_caps = (VkVideoCodecOperationFlagBitsKHR)videoProperties[i].videoCodecOperations;
    }
    vkContext->nb_qf = (int)familyCount;
    // FFmpeg's queue locking goes through libplacebo's, so decoder and renderer submissions on a
    // shared queue are serialised.
    vkContext->lock_queue = lockDecodeQueue;
    vkContext->unlock_queue = unlockDecodeQueue;
#else
    // The fixed family indices of older FFmpeg, from libplacebo's queues.
    vkContext->queue_family_index = (int)m_vkDevice->queue_graphics.index;
    vkContext->nb_graphics_queues = (int)m_vkDevice->queue_graphics.count;
    vkContext->queue_family_tx_index = (int)m_vkDevice->queue_transfer.index;
    vkContext->nb_tx_queues = (int)m_vkDevice->queue_transfer.count;
    vkContext->queue_family_comp_index = (int)m_vkDevice->queue_compute.index;
    vkContext->nb_comp_queues = (int)m_vkDevice->queue_compute.count;
    vkContext->queue_family_encode_index = -1;
    vkContext->nb_encode_queues = 0;
    // Without a queue-family table, FFmpeg gets no decode or encode queues here.
    vkContext->queue_family_decode_index = -1;
    vkContext->nb_decode_queues = 0;
#endif
    const int result = av_hwdevice_ctx_init(m_hwDeviceRef);
    if (result < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_init() failed: %d", result);
        return false;
    }
    return true;
}

// FFmpeg calls this as a plain function, so the renderer comes from user_opaque set in
// createHwDeviceContext.
void PlVkRenderer::lockDecodeQueue(AVHWDeviceContext* context, uint32_t queueFamily, uint32_t index)
{
    PlVkRenderer* self = static_cast<PlVkRenderer*>(context->user_opaque);
    self->m_vkDevice->lock_queue(self->m_vkDevice, (int)queueFamily, (int)index);
}

void PlVkRenderer::unlockDecodeQueue(AVHWDeviceContext* context, uint32_t queueFamily, uint32_t index)
{
    PlVkRenderer* self = static_cast<PlVkRenderer*>(context->user_opaque);
    self->m_vkDevice->unlock_queue(self->m_vkDevice, (int)queueFamily, (int)index);
}

bool PlVkRenderer::pickPhysicalDevice(PDECODER_PARAMETERS params, bool hdrWanted)
{
    uint32_t count = 0;
    // Two-call enumeration. The resize covers a count that shrank between the calls.
    m_vkEnumeratePhysicalDevices(m_vkInstance->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count > 0) {
        m_vkEnumeratePhysicalDevices(m_vkInstance->instance, &count, devices.data());
        devices.resize(count);
    }
    if (devices.empty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No Vulkan devices found!");
        initFailureCode = FAILURE_NEVER_RETRY;
        return false;
    }

    std::vector<VkPhysicalDeviceProperties> properties(devices.size());
    std::vector<VkPhysicalDeviceType> types(devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
        m_vkGetPhysicalDeviceProperties(devices[i], &properties[i]);
        types[i] = properties[i].deviceType;
    }
    // The first device that passes every check wins and leaves m_vkDevice set. The rest are never
    // tried.
    for (int index : plvk::deviceTryOrder(types)) {
        if (tryPhysicalDevice(devices[index], properties[index], params, hdrWanted)) {
            return true;
        }
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No suitable %sVulkan devices found!", hdrWanted ? "HDR-capable " : "");
    return false;
}

// Rejects a device at the first failed check, in this order: Vulkan 1.2, vendor 0x8086 in
// hardware-decoding mode unless PLVK_ALLOW_INTEL is set, the stream's decode extension,
// presentation on the window surface, an HDR10 surface format when wanted, and a CPU device type
// unless allowed. Only after every check passes is a libplacebo device created, so a rejected
// device allocates nothing.
bool PlVkRenderer::tryPhysicalDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                                     PDECODER_PARAMETERS params, bool hdrWanted)
{
    const char* name = properties.deviceName;
    if (properties.apiVersion < VK_API_VERSION_1_2) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not meet minimum Vulkan version", name);
        return false;
    }
    if (m_hwDecoding && properties.vendorID == 0x8086 && !envFlag("PLVK_ALLOW_INTEL")) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Skipping Intel GPU for Vulkan Video due to broken drivers");
        return false;
    }
    if (m_hwDecoding) {
        const char* wanted = decodeExtensionFor(params->videoFormat);
        if (wanted == nullptr) {
            return false;
        }
        uint32_t count = 0;
        m_vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> extensions(count);
        if (count > 0) {
            m_vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
            extensions.resize(count);
        }
        const bool found = std::any_of(extensions.begin(), extensions.end(), [wanted](const VkExtensionProperties& e) {
            return strcmp(e.extensionName, wanted) == 0;
        });
        if (!found) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not support %s", name, wanted);
            return false;
        }
    }

    uint32_t familyCount = 0;
    m_vkGetPhysicalDeviceQueueFamilyProperties2(device, &familyCount, nullptr);
    bool canPresent = false;
    // Any one queue family that can present to the surface is enough, and the loop stops there. A
    // failed query counts as no support.
    for (uint32_t i = 0; i < familyCount && !canPresent; i++) {
        VkBool32 supported = VK_FALSE;
        canPresent = m_vkGetPhysicalDeviceSurfaceSupportKHR(device, i, m_windowSurface, &supported) == VK_SUCCESS &&
                     supported == VK_TRUE;
    }
    if (!canPresent) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not support presenting on window surface",
                    name);
        return false;
    }

    if (hdrWanted) {
        uint32_t formatCount = 0;
        m_vkGetPhysicalDeviceSurfaceFormatsKHR(device, m_windowSurface, &formatCount, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(formatCount);
        if (formatCount > 0) {
            m_vkGetPhysicalDeviceSurfaceFormatsKHR(device, m_windowSurface, &formatCount, formats.data());
            formats.resize(formatCount);
        }
        // Only the ST.2084 PQ colour space counts as HDR10. Other HDR colour spaces do not.
        const bool hdr = std::any_of(formats.begin(), formats.end(), [](const VkSurfaceFormatKHR& f) {
            return f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT;
        });
        if (!hdr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not support HDR10 (ST.2084 PQ)", name);
            return false;
        }
    }

    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && !plvk::softwareDevicesAllowed()) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Vulkan device '%s' is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to allow "
                    "using this device.",
                    name);
        return false;
    }

    pl_vulkan_params deviceParams = pl_vulkan_default_params;
    deviceParams.instance = m_vkInstance->instance;
    deviceParams.get_proc_addr = m_vkInstance->get_proc_addr;
    deviceParams.surface = m_windowSurface;
    deviceParams.device = device;
    deviceParams.opt_extensions = kOptionalDeviceExtensions;
    deviceParams.num_opt_extensions = (int)(sizeof(kOptionalDeviceExtensions) / sizeof(kOptionalDeviceExtensions[0]));
    // libplacebo refuses CPU devices unless told; the refusal above already
    // applied the user's switch.
    deviceParams.allow_software = true;
#if PLVK_HAVE_NEW_PLACEBO_PARAMS
    // In hardware-decoding mode libplacebo is asked for extra queues of every kind, so
    // decode-capable queues exist for FFmpeg to lock and use.
    deviceParams.extra_queues = m_hwDecoding ? VK_QUEUE_FLAG_BITS_MAX_ENUM : 0;
#endif
    m_vkDevice = pl_vulkan_create(m_placeboLog, &deviceParams);
    if (m_vkDevice == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create() failed for '%s'", name);
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Vulkan rendering device chosen: %s", name);
    return true;
}

bool PlVkRenderer::hasPresentMode(VkPhysicalDevice device, VkPresentModeKHR mode)
{
    // When an override list is set, it alone answers, and the driver is not queried.
    if (m_presentModeOverride.has_value()) {
        return std::find(m_presentModeOverride->begin(), m_presentModeOverride->end(), mode) !=
               m_presentModeOverride->end();
    }
    uint32_t count = 0;
    m_vkGetPhysicalDeviceSurfacePresentModesKHR(device, m_windowSurface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    if (count > 0) {
        m_vkGetPhysicalDeviceSurfacePresentModesKHR(device, m_windowSurface, &count, modes.data());
        modes.resize(count);
    }
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool PlVkRenderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    if (m_hwDecoding) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Vulkan video decoding");
        // The codec context gets its own reference. m_hwDeviceRef exists only if initialize ran
        // createHwDeviceContext in this mode.
        context->hw_device_ctx = av_buffer_ref(m_hwDeviceRef);
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Vulkan renderer");
    }
    return true;
}

int PlVkRenderer::capabilityFlags()
{
    return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1;
}

AVPixelFormat PlVkRenderer::pixelFormatFor(int videoFormat)
{
    // With a backend renderer, decoding uses the backend's format. Frames then reach this renderer
    // in whatever form the backend produces.
    if (m_backendRenderer != nullptr) {
        return m_backendRenderer->pixelFormatFor(videoFormat);
    }
    return AV_PIX_FMT_VULKAN;
}

// In hardware-decoding mode only Vulkan frames pass. With a backend, the backend decides.
// Otherwise Vulkan frames and software formats matching the stream's depth and chroma pass. For
// example, a 10-bit 4:2:0 stream takes YUV420P10 or P010 but not NV12.
bool PlVkRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat format)
{
    if (m_hwDecoding) {
        return format == AV_PIX_FMT_VULKAN;
    }
    if (m_backendRenderer != nullptr) {
        return m_backendRenderer->acceptsPixelFormat(videoFormat, format);
    }
    if (format == AV_PIX_FMT_VULKAN) {
        return true;
    }
    const bool tenBit = (videoFormat & VFMT_MASK_10BIT) != 0;
    const bool yuv444 = (videoFormat & VFMT_MASK_YUV444) != 0;
    if (yuv444) {
        if (tenBit) {
            return format == AV_PIX_FMT_YUV444P10 || format == AV_PIX_FMT_P410;
        }
        return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_NV24 ||
               format == AV_PIX_FMT_NV42;
    }
    if (tenBit) {
        return format == AV_PIX_FMT_YUV420P10 || format == AV_PIX_FMT_P010;
    }
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12 ||
           format == AV_PIX_FMT_NV21;
}

bool PlVkRenderer::handleWindowChange(PWINDOW_CHANGE_RECORD record)
{
    // Returns true only when no change flag other than size or display is set. SIZE|DISPLAY gives
    // true, while any other bit, alone or combined, gives false.
    return (record->flags & ~(WINDOW_CHANGE_SIZE | WINDOW_CHANGE_DISPLAY)) == 0;
}
