#pragma once

// The records a stream session hands to the streaming core: the host, the
// requested stream, the video and audio sinks and the listener. All are plain
// structures of fixed-width fields; none owns heap memory.

#include <stdbool.h>
#include <stdint.h>

struct VIDEO_FRAME_UNIT;

typedef struct SERVER_INFORMATION {
    const char* address;           // host name or literal address
    const char* hostAppVersion;    // "a.b.c.d"; never null
    const char* hostGfeVersion;    // may be null; carried, not read
    const char* rtspTarget;        // RTSP session URL, may be null
    int serverCodecModeSupport;    // HOST_CODEC_* bits; must be non-zero
} SERVER_INFORMATION;

typedef struct STREAM_SETTINGS {
    int width;
    int height;
    int fps;
    int bitrate;                   // Kbps
    int packetSize;                // largest video packet in bytes
    int remoteMode;                // REMOTE_MODE_*
    int audioLayout;               // AUDIO_LAYOUT_* word
    int videoFormatMask;           // VFMT_* bits the client decodes
    int clientRefreshRateX100;
    int colorSpace;
    int colorRange;                // 0 limited, 1 full
    int encryptionFlags;           // ENCRYPT_* opt-in bits
    uint8_t inputAesKey[16];
    uint8_t inputAesIv[16];
    unsigned int clientFeatureFlags;
} STREAM_SETTINGS;

#define REMOTE_MODE_LOCAL 0
#define REMOTE_MODE_REMOTE 1
#define REMOTE_MODE_AUTO 2

// Audio configuration word: low byte 0xCA marks it valid, bits 8-15 hold the
// channel count, bits 16-31 the channel mask.
#define AUDIO_LAYOUT_STEREO 0x302CA
#define AUDIO_LAYOUT_5_1 0x3F06CA
#define AUDIO_LAYOUT_7_1 0x63F08CA
#define AUDIO_LAYOUT_MARKER 0xCA
#define AUDIO_LAYOUT_CHANNEL_COUNT(layout) (((layout) >> 8) & 0xFF)
#define AUDIO_LAYOUT_CHANNEL_MASK(layout) (((layout) >> 16) & 0xFFFF)

#define ENCRYPT_AUDIO 0x1
#define ENCRYPT_VIDEO 0x2

#define VFMT_H264 0x0001
#define VFMT_H264_444 0x0004
#define VFMT_HEVC 0x0100
#define VFMT_HEVC_10BIT 0x0200
#define VFMT_HEVC_444 0x0400
#define VFMT_HEVC_444_10BIT 0x0800
#define VFMT_AV1 0x1000
#define VFMT_AV1_10BIT 0x2000
#define VFMT_AV1_444 0x4000
#define VFMT_AV1_444_10BIT 0x8000
#define VFMT_MASK_H264 0x000F
#define VFMT_MASK_HEVC 0x0F00
#define VFMT_MASK_AV1 0xF000
#define VFMT_MASK_10BIT 0xAA00
#define VFMT_MASK_YUV444 0xCC04

#define HOST_CODEC_HEVC_10BIT 0x200
#define HOST_CODEC_AV1_10BIT 0x20000
#define HOST_CODEC_H264_444 0x40000
#define HOST_CODEC_HEVC_444 0x80000
#define HOST_CODEC_HEVC_444_10BIT 0x100000
#define HOST_CODEC_AV1_444 0x200000
#define HOST_CODEC_AV1_444_10BIT 0x400000

#define HOST_ENCRYPTION_CONTROL 0x1
#define HOST_ENCRYPTION_VIDEO 0x2
#define HOST_ENCRYPTION_AUDIO 0x4

// Video sink.
#define CAPABILITY_DIRECT_SUBMIT 0x1
#define CAPABILITY_RFI_H264 0x2
#define CAPABILITY_RFI_HEVC 0x4
#define CAPABILITY_PULL_RENDERER 0x20
#define CAPABILITY_RFI_AV1 0x40
#define CAPABILITY_SLICES_PER_FRAME(capabilities) (((unsigned int)(capabilities) >> 24) & 0xFF)

typedef int (*VideoSetupFn)(int videoFormat, int width, int height, int fps, void* context, int flags);
typedef void (*SinkActionFn)(void);
typedef int (*VideoSubmitDecodeUnitFn)(struct VIDEO_FRAME_UNIT* unit);

typedef struct VIDEO_SINK_CALLBACKS {
    VideoSetupFn setup;
    SinkActionFn start;
    SinkActionFn stop;
    SinkActionFn cleanup;
    VideoSubmitDecodeUnitFn submitDecodeUnit;
    int capabilities;
} VIDEO_SINK_CALLBACKS;

// Audio sink.
#define AUDIO_CAPABILITY_DIRECT_SUBMIT 0x1
#define AUDIO_CAPABILITY_SLOW_DECODER 0x8
#define AUDIO_CAPABILITY_ANY_DURATION 0x10

typedef struct OPUS_STREAM_LAYOUT {
    int sampleRate;
    int channelCount;
    int streams;
    int coupledStreams;
    int samplesPerFrame;
    uint8_t mapping[8];
} OPUS_STREAM_LAYOUT;

typedef int (*AudioInitFn)(int audioLayout, const OPUS_STREAM_LAYOUT* opusLayout, void* context, int flags);
typedef void (*AudioPlayOpusPacketFn)(const char* data, int length);

typedef struct AUDIO_SINK_CALLBACKS {
    AudioInitFn init;
    SinkActionFn start;
    SinkActionFn stop;
    SinkActionFn cleanup;
    AudioPlayOpusPacketFn playOpusPacket;
    int capabilities;
} AUDIO_SINK_CALLBACKS;

// Listener.
#define LINK_QUALITY_GOOD 0
#define LINK_QUALITY_POOR 1

typedef void (*StageBeginFn)(int stage);
typedef void (*StageEndFn)(int stage);
typedef void (*StageErrorFn)(int stage, int error);
typedef void (*StreamReadyFn)(void);
typedef void (*StreamEndedFn)(int error);
typedef void (*LogLineFn)(const char* format, ...);
typedef void (*RumbleFn)(uint16_t controller, uint16_t lowFreqMotor, uint16_t highFreqMotor);
typedef void (*LinkQualityChangedFn)(int status);
typedef void (*HdrToggledFn)(bool enabled);
typedef void (*TriggerRumbleFn)(uint16_t controller, uint16_t leftTrigger, uint16_t rightTrigger);
typedef void (*MotionReportRateFn)(uint16_t controller, uint8_t motionType, uint16_t reportRateHz);
typedef void (*ControllerLedColorFn)(uint16_t controller, uint8_t red, uint8_t green, uint8_t blue);
typedef void (*AdaptiveTriggerEffectFn)(uint16_t controller, uint8_t eventFlags, uint8_t leftType,
                                        uint8_t rightType, const uint8_t* leftData10,
                                        const uint8_t* rightData10);
typedef void (*BitrateAcknowledgedFn)(uint32_t targetKbps, uint32_t maximumKbps);
typedef void (*AudioStateChangedFn)(uint8_t state);
typedef void (*RemoteCursorStateFn)(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t flag);
typedef void (*RemoteCursorShapeFn)(uint8_t a, uint8_t b, uint16_t width, uint16_t height,
                                    uint16_t hotSpotX, uint16_t hotSpotY, const uint8_t* pixels,
                                    uint32_t length);
typedef void (*ClipboardReceivedFn)(const char* utf8Text, int length);
typedef void (*AudioResetRequestedFn)(void);
typedef void (*FrameFecStatisticsFn)(uint32_t neededPackets, uint32_t missingPackets, int completed);

// Slots 0-12 get a no-op default when empty; slots 13-19 stay empty and every
// caller of them tests for an empty slot.
typedef struct SESSION_EVENT_CALLBACKS {
    StageBeginFn stageBegin;                         // 0
    StageEndFn stageEnd;                             // 1
    StageErrorFn stageError;                         // 2
    StreamReadyFn streamReady;                       // 3
    StreamEndedFn streamEnded;                       // 4
    LogLineFn logLine;                               // 5
    RumbleFn rumble;                                 // 6
    LinkQualityChangedFn linkQualityChanged;         // 7
    HdrToggledFn hdrToggled;                         // 8
    TriggerRumbleFn triggerRumble;                   // 9
    MotionReportRateFn motionReportRate;             // 10
    ControllerLedColorFn controllerLedColor;         // 11
    AdaptiveTriggerEffectFn adaptiveTriggerEffect;   // 12
    BitrateAcknowledgedFn bitrateAcknowledged;       // 13
    AudioStateChangedFn audioStateChanged;           // 14
    RemoteCursorStateFn remoteCursorState;           // 15
    RemoteCursorShapeFn remoteCursorShape;           // 16
    ClipboardReceivedFn clipboardReceived;           // 17
    AudioResetRequestedFn audioResetRequested;       // 18
    FrameFecStatisticsFn frameFecStatistics;         // 19
} SESSION_EVENT_CALLBACKS;

// Thirteen values: primaries (x, y) x 3, white point (x, y), max and min
// display luminance, max content light level, max frame-average light level,
// max full-frame luminance.
typedef struct HOST_HDR_INFO {
    uint16_t displayPrimaries[3][2];
    uint16_t whitePoint[2];
    uint16_t maxDisplayLuminance;
    uint16_t minDisplayLuminance;
    uint16_t maxContentLightLevel;
    uint16_t maxFrameAverageLightLevel;
    uint16_t maxFullFrameLuminance;
} HOST_HDR_INFO;

// Connection stages, in the order a connection runs them.
#define CONNECT_STAGE_NONE 0
#define CONNECT_STAGE_PLATFORM 1
#define CONNECT_STAGE_NAME_LOOKUP 2
#define CONNECT_STAGE_AUDIO_SETUP 3
#define CONNECT_STAGE_RTSP 4
#define CONNECT_STAGE_CONTROL_SETUP 5
#define CONNECT_STAGE_VIDEO_SETUP 6
#define CONNECT_STAGE_INPUT_SETUP 7
#define CONNECT_STAGE_CONTROL_OPEN 8
#define CONNECT_STAGE_VIDEO_OPEN 9
#define CONNECT_STAGE_AUDIO_OPEN 10
#define CONNECT_STAGE_INPUT_OPEN 11
#define CONNECT_STAGE_MAX 12

// The stage's name, such as "RTSP handshake". `stage` must be 0-11.
const char* stageText(int stage);

// Sets all six entries of a sink record to zero and returns the record.
VIDEO_SINK_CALLBACKS* zeroSinkCallbacks(VIDEO_SINK_CALLBACKS* callbacks);
AUDIO_SINK_CALLBACKS* zeroSinkCallbacks(AUDIO_SINK_CALLBACKS* callbacks);

// Sets every field of the settings to zero and returns the record.
STREAM_SETTINGS* zeroStreamSettings(STREAM_SETTINGS* settings);

// For each reference: a null record pointer is pointed at a complete default
// record; otherwise the record is completed in place (empty video setup and
// submitDecodeUnit return 0, empty audio init returns 0, other empty sink
// entries and listener slots 0-12 become no-ops). Listener slots 13-19 and the
// capabilities are left as they are. Pass the core's own copies of the
// caller's records: the caller's records are never written.
void fillDefaultCallbacks(VIDEO_SINK_CALLBACKS** video, AUDIO_SINK_CALLBACKS** audio,
                          SESSION_EVENT_CALLBACKS** listener);
