#pragma once

// The contracts between the stream session, the video decoder, its renderers
// and the vertical-blank sources, with the records and numeric vocabularies
// that pass through them.

#include <SDL.h>

#include <QSize>

#include "core/corerecords.h"
#include "core/videoframeunit.h"

// 10-bit or 4:4:4 formats.
#define VFMT_MASK_10BIT_OR_YUV444 (VFMT_MASK_10BIT | VFMT_MASK_YUV444)

// The frame type of a frame unit that starts a new group of pictures.
#define FRAME_TYPE_IDR 1

#define VDS_AUTO 0
#define VDS_FORCE_HARDWARE 1
#define VDS_FORCE_SOFTWARE 2

#define COLORSPACE_BT601 0
#define COLORSPACE_BT709 1
#define COLORSPACE_BT2020 2

#define COLORRANGE_LIMITED 0
#define COLORRANGE_FULL 1

typedef struct _DECODER_PARAMETERS {
    SDL_Window* window;
    int videoDecoderSelection;
    int videoFormat;
    int width;
    int height;
    int frameRate;
    bool enableVsync;
    bool enableFramePacing;
    bool testOnly;
} DECODER_PARAMETERS, *PDECODER_PARAMETERS;

#define WINDOW_CHANGE_SIZE 0x1
#define WINDOW_CHANGE_DISPLAY 0x2

typedef struct _WINDOW_CHANGE_RECORD {
    SDL_Window* window;
    int flags;
    int width;
    int height;
    int displayIndex;
} WINDOW_CHANGE_RECORD, *PWINDOW_CHANGE_RECORD;

// The session's decoder. The session creates it, calls initialize once and
// destroys it through the virtual destructor.
class IVideoDecoder {
public:
    // Stops every decoding thread and frees every resource.
    virtual ~IVideoDecoder() {}
    // Session thread. Chooses and opens a decoder and renderers; false when none works.
    virtual bool initialize(PDECODER_PARAMETERS params) = 0;
    virtual bool usesHardwareDecoding() = 0;
    virtual bool requiresFullScreen() = 0;
    virtual bool supportsHdrOutput() = 0;
    virtual int capabilityFlags() = 0;
    virtual int preferredColorSpace() = 0;
    virtual int preferredColorRange() = 0;
    // Largest decodable size; 0x0 without a limit.
    virtual QSize resolutionLimit() = 0;
    // Decodes one frame unit: 0 accepted, -1 an IDR frame is needed.
    virtual int feedFrameUnit(VIDEO_FRAME_UNIT* unit) = 0;
    // Main thread, on the loop's user event 0: renders a waiting frame there.
    virtual void drawOnMainThread() = 0;
    virtual void applyHdrMode(bool enabled) = 0;
    // False makes the session re-create the decoder for the new window state.
    virtual bool handleWindowChange(PWINDOW_CHANGE_RECORD record) = 0;
};
