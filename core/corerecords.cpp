/*
 * Gives the session's shared records their defaults: the names of the connection stages, zeroed
 * sink and settings records, and callback records with their gaps filled. fillDefaultCallbacks
 * points a null record pointer at a static default record. Otherwise it fills only the null slots
 * it names in the caller's own record, in place, so the caller's own entries stay.
 */
#include "core/corerecords.h"

#include <string.h>

// The program shows the stage names through its catalogues (context
// "ConnectionStage"); the marker only lets the catalogue tools find them.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

// Indexed by stage number. Entry 0 is a plain string outside the catalogue context.
static const char* const stageNames[CONNECT_STAGE_MAX] = {
    "none",
    QT_TRANSLATE_NOOP("ConnectionStage", "platform initialization"),
    QT_TRANSLATE_NOOP("ConnectionStage", "name resolution"),
    QT_TRANSLATE_NOOP("ConnectionStage", "audio stream initialization"),
    QT_TRANSLATE_NOOP("ConnectionStage", "RTSP handshake"),
    QT_TRANSLATE_NOOP("ConnectionStage", "control stream initialization"),
    QT_TRANSLATE_NOOP("ConnectionStage", "video stream initialization"),
    QT_TRANSLATE_NOOP("ConnectionStage", "input stream initialization"),
    QT_TRANSLATE_NOOP("ConnectionStage", "control stream establishment"),
    QT_TRANSLATE_NOOP("ConnectionStage", "video stream establishment"),
    QT_TRANSLATE_NOOP("ConnectionStage", "audio stream establishment"),
    QT_TRANSLATE_NOOP("ConnectionStage", "input stream establishment"),
};

const char* stageText(int stage)
{
    // The index is not checked, so stage must lie below CONNECT_STAGE_MAX.
    return stageNames[stage];
}

// The overloads by record type let one name zero either sink record, and returning the pointer
// allows use inline.
VIDEO_SINK_CALLBACKS* zeroSinkCallbacks(VIDEO_SINK_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
    return callbacks;
}

AUDIO_SINK_CALLBACKS* zeroSinkCallbacks(AUDIO_SINK_CALLBACKS* callbacks)
{
    memset(callbacks, 0, sizeof(*callbacks));
    return callbacks;
}

STREAM_SETTINGS* zeroStreamSettings(STREAM_SETTINGS* settings)
{
    memset(settings, 0, sizeof(*settings));
    return settings;
}

// The default entries. Each does nothing, or returns 0 where a result is due.
static int zeroVideoSetup(int, int, int, int, void*, int) { return 0; }
static int zeroSubmitDecodeUnit(struct VIDEO_FRAME_UNIT*) { return 0; }
static int zeroAudioInit(int, const OPUS_STREAM_LAYOUT*, void*, int) { return 0; }
static void noopAction(void) {}
static void noopPlayOpusPacket(const char*, int) {}
static void noopStage(int) {}
static void noopStageError(int, int) {}
static void noopLogLine(const char*, ...) {}
static void noopRumble(uint16_t, uint16_t, uint16_t) {}
static void noopLinkQualityChanged(int) {}
static void noopHdrToggled(bool) {}
static void noopMotionReportRate(uint16_t, uint8_t, uint16_t) {}
static void noopControllerLedColor(uint16_t, uint8_t, uint8_t, uint8_t) {}
static void noopAdaptiveTriggerEffect(uint16_t, uint8_t, uint8_t, uint8_t, const uint8_t*, const uint8_t*) {}

// Complete records for callers that pass none. They are only ever read:
// filling a complete record writes nothing.
static VIDEO_SINK_CALLBACKS defaultVideoCallbacks = {
    zeroVideoSetup, noopAction, noopAction, noopAction, zeroSubmitDecodeUnit, 0,
};
static AUDIO_SINK_CALLBACKS defaultAudioCallbacks = {
    zeroAudioInit, noopAction, noopAction, noopAction, noopPlayOpusPacket, 0,
};
// The last seven listener slots stay null here, and fillDefaultCallbacks does not fill them in a
// caller's record either.
static SESSION_EVENT_CALLBACKS defaultListenerCallbacks = {
    noopStage, noopStage, noopStageError, noopAction, noopStage, noopLogLine,
    noopRumble, noopLinkQualityChanged, noopHdrToggled, noopRumble,
    noopMotionReportRate, noopControllerLedColor, noopAdaptiveTriggerEffect,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

template <typename Fn>
static void fillSlot(Fn& slot, Fn fallback)
{
    // Only a null slot takes the fallback; a slot the caller set is never replaced.
    if (slot == nullptr) {
        slot = fallback;
    }
}

void fillDefaultCallbacks(VIDEO_SINK_CALLBACKS** video, AUDIO_SINK_CALLBACKS** audio,
                          SESSION_EVENT_CALLBACKS** listener)
{
    // A null record pointer is pointed at the shared static default instead of receiving a copy.
    if (*video == nullptr) {
        *video = &defaultVideoCallbacks;
    } else {
        // A caller's record is written in place, so it must stay writable and alive for as long as
        // the filled pointers are used.
        VIDEO_SINK_CALLBACKS* v = *video;
        fillSlot(v->setup, defaultVideoCallbacks.setup);
        fillSlot(v->start, defaultVideoCallbacks.start);
        fillSlot(v->stop, defaultVideoCallbacks.stop);
        fillSlot(v->cleanup, defaultVideoCallbacks.cleanup);
        fillSlot(v->submitDecodeUnit, defaultVideoCallbacks.submitDecodeUnit);
    }

    if (*audio == nullptr) {
        *audio = &defaultAudioCallbacks;
    } else {
        AUDIO_SINK_CALLBACKS* a = *audio;
        fillSlot(a->init, defaultAudioCallbacks.init);
        fillSlot(a->start, defaultAudioCallbacks.start);
        fillSlot(a->stop, defaultAudioCallbacks.stop);
        fillSlot(a->cleanup, defaultAudioCallbacks.cleanup);
        fillSlot(a->playOpusPacket, defaultAudioCallbacks.playOpusPacket);
    }

    if (*listener == nullptr) {
        *listener = &defaultListenerCallbacks;
    } else {
        SESSION_EVENT_CALLBACKS* l = *listener;
        const SESSION_EVENT_CALLBACKS& d = defaultListenerCallbacks;
        fillSlot(l->stageBegin, d.stageBegin);
        fillSlot(l->stageEnd, d.stageEnd);
        fillSlot(l->stageError, d.stageError);
        fillSlot(l->streamReady, d.streamReady);
        fillSlot(l->streamEnded, d.streamEnded);
        fillSlot(l->logLine, d.logLine);
        fillSlot(l->rumble, d.rumble);
        fillSlot(l->linkQualityChanged, d.linkQualityChanged);
        fillSlot(l->hdrToggled, d.hdrToggled);
        fillSlot(l->triggerRumble, d.triggerRumble);
        fillSlot(l->motionReportRate, d.motionReportRate);
        fillSlot(l->controllerLedColor, d.controllerLedColor);
        fillSlot(l->adaptiveTriggerEffect, d.adaptiveTriggerEffect);
    }
}
