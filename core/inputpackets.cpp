// The input stream's post functions: each builds one packet in the host's
// wire format for its generation and queues it (inputstream.cpp sends; an
// idle stream's packet is sent on the posting thread where that cannot wait).
// Each runs admitted to the stream (PostAdmission), so a post racing the
// halt either finishes before the halt goes on or touches nothing.
// Multi-byte fields are little-endian unless written with a Be helper.

#include "core/connection.h"
#include "core/inputinternal.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

#include <string.h>

namespace {

// Writes the fields of one packet into its holder.
struct PacketWriter {
    // Points at the start of the packet, its big-endian size field, inside the holder. Every
    // offset below counts from there, so offset 8 is the first byte after the size field and the
    // 32-bit magic.
    uint8_t* bytes;

    void u8(int offset, uint8_t value) { bytes[offset] = value; }
    void le16(int offset, uint16_t value)
    {
        bytes[offset] = (uint8_t)value;
        bytes[offset + 1] = (uint8_t)(value >> 8);
    }
    // Writes the high byte first. For example, be16(8, 0x1234) stores 0x12 then 0x34, where le16
    // would store 0x34 then 0x12.
    void be16(int offset, uint16_t value)
    {
        bytes[offset] = (uint8_t)(value >> 8);
        bytes[offset + 1] = (uint8_t)value;
    }
    void le32(int offset, uint32_t value)
    {
        for (int i = 0; i < 4; i++) {
            bytes[offset + i] = (uint8_t)(value >> (8 * i));
        }
    }
    void be32(int offset, uint32_t value)
    {
        for (int i = 0; i < 4; i++) {
            bytes[offset + i] = (uint8_t)(value >> (24 - 8 * i));
        }
    }
    // Copies the float's bit pattern into an integer with memcpy, then stores it little-endian
    // like any other 32-bit field.
    void f32(int offset, float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, sizeof(bits));
        le32(offset, bits);
    }
};

// The first element of the host version. The magics and layouts below switch on it at 4 and at 5.
int generation(void)
{
    return hostVersionQuad[0];
}

// Mouse motion goes unsequenced only when that feature was negotiated; otherwise it goes reliably.
int motionSendFlags(void)
{
    return (negotiatedFeatures & NEGOTIATED_FEATURE_UNSEQUENCED_MOUSE) ? INPUT_SEND_UNSEQUENCED : INPUT_SEND_RELIABLE;
}

// Unreliable for the hover and move events, which the next one supersedes.
int touchSendFlags(uint8_t eventType)
{
    return eventType == TOUCH_EVENT_HOVER || eventType == TOUCH_EVENT_MOVE ? INPUT_SEND_UNRELIABLE
                                                                           : INPUT_SEND_RELIABLE;
}

// A holder for a packet of `sizeField` bytes after the size field, with its
// header written and the rest zeroed; null (after which the caller returns
// -1) when none can be had.
INPUT_PACKET_HOLDER* newPacket(uint32_t sizeField, uint32_t magic, uint8_t kind, uint8_t channel, int sendFlags,
                               PacketWriter* writer)
{
    // The room includes the size field itself, so sizeField 10 asks for a 14-byte packet.
    INPUT_PACKET_HOLDER* holder = takeInputHolder(sizeField + 4, kind, channel, sendFlags);
    if (holder == nullptr) {
        return nullptr;
    }
    writer->bytes = inputPacketBytes(holder);
    // Every byte a post leaves unwritten goes out as zero, even from a recycled holder. This
    // covers reserved bytes and the motion values the sender fills in later.
    memset(writer->bytes, 0, sizeField + 4);
    // The size field counts the bytes after itself. A post with sizeField 10 may therefore write
    // up to offset 13.
    writer->be32(0, sizeField);
    writer->le32(4, magic);
    return holder;
}

// A post's admission to the stream (enterInputPost), held until it returns.
struct PostAdmission {
    // Taken at construction, so the admission covers the whole post. False means the stream is not
    // running and the post must touch nothing.
    bool admitted = enterInputPost();

    PostAdmission() = default;
    // Not copyable, so leaveInputPost runs exactly once for each successful enterInputPost.
    PostAdmission(const PostAdmission&) = delete;
    PostAdmission& operator=(const PostAdmission&) = delete;
    ~PostAdmission()
    {
        if (admitted) {
            leaveInputPost();
        }
    }
};

// A post's way into the input queue. When the queue is idle the posting
// thread claims the send (claimInputSend) and sends its packet itself once
// it has queued it and released the input mutex (finish).
struct Submission {
    // Set once claimInputSend succeeded. This post then holds the send lock and the carrier until
    // finish releases them, even when its own put failed.
    bool claimed = false;
    // Set once any packet of this post reached the queue. finish passes it on, telling
    // sendClaimedInput whether the claimed head is there to take.
    bool queued = false;

    int put(INPUT_PACKET_HOLDER* holder, int extraBound, uint8_t* heldCounter, uint8_t newHeld)
    {
        // Only the first packet of a post is sent on its own thread; the
        // others queue behind it for "InputSend".
        if (!claimed && !queued && claimInputSend(holder)) {
            claimed = true;
            // The claimed packet is queued like any other, but this thread takes it back out and
            // sends it in finish.
            int err = blockingQueuePutQuiet(&inputState.inputQueue, holder, &holder->entry, extraBound, heldCounter,
                                            newHeld);
            queued = err == QUEUE_OK;
            return err;
        }
        int err = blockingQueuePutReserved(&inputState.inputQueue, holder, &holder->entry, extraBound, heldCounter,
                                           newHeld);
        // Stays true once set, so a later failed put cannot hide the claimed packet from finish.
        queued = queued || err == QUEUE_OK;
        return err;
    }

    // Sends the claimed packet; the caller must not hold the input mutex.
    void finish()
    {
        if (claimed) {
            // Releases the send lock and carrier that claimInputSend took. It must therefore run
            // on every path after a claim.
            sendClaimedInput(queued);
            claimed = false;
        }
    }
};

// Queues the packet through `submission` (the caller finishes it), or sends
// it at once on this thread when the stream is idle.
int queuePacket(INPUT_PACKET_HOLDER* holder, Submission* submission = nullptr)
{
    // A caller without its own Submission gets a local one, finished here. With a caller's
    // Submission, own is never claimed and its finish does nothing, so the caller finishes after
    // dropping the input mutex.
    Submission own;
    Submission* s = submission != nullptr ? submission : &own;
    int err = s->put(holder, 0, nullptr, 0);
    if (err != QUEUE_OK) {
        coreLog("Input queue reached maximum size limit\n");
        // On any failed put the holder is given back here. Callers must never touch it after a
        // non-zero return.
        returnInputHolder(holder);
    }
    own.finish();
    return err;
}

// Key and button packets: a press holds a slot for its release (see
// blockingQueuePutReserved), so releases get through a full queue.
int queueReservedPacket(INPUT_PACKET_HOLDER* holder, uint8_t* heldCounter, uint8_t newHeld)
{
    Submission submission;
    // The extra bound and held counter are passed together. A post that is not a down/up or
    // press/release passes a null counter.
    int err = submission.put(holder, INPUT_RESERVED_EXTRA_BOUND, heldCounter, newHeld);
    if (err != QUEUE_OK) {
        // Other errors, such as a queue shut by the halt, give the holder back without a log line.
        if (err == QUEUE_BOUND_EXCEEDED) {
            coreLog("Input queue reached maximum size limit (key or button)\n");
        }
        returnInputHolder(holder);
    }
    submission.finish();
    return err;
}

uint8_t controllerNumberOf(int controllerNumber)
{
    // Wraps the number to the host's controller range: 16 when hostIsSunshineProtocol() is true, 4
    // otherwise. For example, controller 5 stays 5 on the first kind of host and becomes 1 on the
    // other.
    return (uint8_t)(controllerNumber % (hostIsSunshineProtocol() ? 16 : 4));
}

// The modifier bit the key itself stands for, as older hosts expect it.
char fixUpModifiers(short keyCode, char modifiers)
{
    // Only the low byte selects the case, so 0x1A0 acts like 0xA0. 0xA0, 0xA2 and 0xA4 set the
    // shift, ctrl and alt bits, the odd code after each clears that bit, and 0x5B and 0x5C clear
    // meta.
    switch (keyCode & 0xFF) {
    case 0x5B:
    case 0x5C:
        return (char)(modifiers & ~MODIFIER_META);
    case 0xA0:
        return (char)(modifiers | MODIFIER_SHIFT);
    case 0xA1:
        return (char)(modifiers & ~MODIFIER_SHIFT);
    case 0xA2:
        return (char)(modifiers | MODIFIER_CTRL);
    case 0xA3:
        return (char)(modifiers & ~MODIFIER_CTRL);
    case 0xA4:
        return (char)(modifiers | MODIFIER_ALT);
    case 0xA5:
        return (char)(modifiers & ~MODIFIER_ALT);
    default:
        return modifiers;
    }
}

int sendScroll(short amount, Submission* submission = nullptr)
{
    PacketWriter w;
    // Plain kind on channel 3, so scroll is never merged or paced by the sender. Generation 5 and
    // later use magic 10, older hosts 9.
    INPUT_PACKET_HOLDER* holder =
        newPacket(10, generation() >= 5 ? 10 : 9, INPUT_KIND_PLAIN, 3, INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    // The same amount is written twice, at 8 and 10, both big-endian; bytes 12 and 13 stay zero.
    w.be16(8, (uint16_t)amount);
    w.be16(10, (uint16_t)amount);
    return queuePacket(holder, submission);
}

}   // namespace

int postKeyEventFlagged(short keyCode, char keyAction, char modifiers, char flags)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // hostIsSunshineProtocol() hosts get the flags byte and the modifiers as given. Other hosts
    // get a zero flags byte and modifiers fixed up for the key.
    bool sunshine = hostIsSunshineProtocol();
    if (!sunshine) {
        modifiers = fixUpModifiers(keyCode, modifiers);
    }
    PacketWriter w;
    INPUT_PACKET_HOLDER* holder =
        newPacket(10, (uint8_t)keyAction, INPUT_KIND_KEY_OR_BUTTON, 2, INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, sunshine ? (uint8_t)flags : 0);
    w.le16(9, (uint16_t)keyCode);
    w.u8(11, (uint8_t)modifiers);

    uint8_t* held = nullptr;
    uint8_t newHeld = 0;
    // Only down and up update a held counter, indexed by the key code's low byte, so a release can
    // use the slot its press reserved. Other actions pass no counter.
    if (keyAction == KEY_ACTION_DOWN || keyAction == KEY_ACTION_UP) {
        held = &inputState.keyHeld[keyCode & 0xFF];
        newHeld = keyAction == KEY_ACTION_DOWN ? 1 : 0;
    }
    return queueReservedPacket(holder, held, newHeld);
}

int postKeyEvent(short keyCode, char keyAction, char modifiers)
{
    return postKeyEventFlagged(keyCode, keyAction, modifiers, 0);
}

int postMouseButton(char action, int button)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // The magic is the action, raised by one on generation 5 and later hosts.
    uint32_t magic = (uint8_t)action + (generation() >= 5 ? 1 : 0);
    PacketWriter w;
    INPUT_PACKET_HOLDER* holder = newPacket(5, magic, INPUT_KIND_KEY_OR_BUTTON, 3, INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, (uint8_t)button);

    uint8_t* held = nullptr;
    uint8_t newHeld = 0;
    // Buttons outside BUTTON_LEFT..BUTTON_X2 are still sent but take no held slot. This also keeps
    // the buttonHeld index in range.
    if ((action == BUTTON_ACTION_PRESS || action == BUTTON_ACTION_RELEASE) && button >= BUTTON_LEFT &&
        button <= BUTTON_X2) {
        held = &inputState.buttonHeld[button];
        newHeld = action == BUTTON_ACTION_PRESS ? 1 : 0;
    }
    return queueReservedPacket(holder, held, newHeld);
}

int postMouseDelta(short deltaX, short deltaY)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // A zero motion is dropped without queuing anything.
    if (deltaX == 0 && deltaY == 0) {
        return 0;
    }
    Submission submission;
    lockMutex(&inputState.mutex);
    // Motion adds up in the shared accumulator; the queued packet carries no deltas of its own.
    // "InputSend" writes whatever has accumulated when it sends and clears relativePending. For
    // example, posts of (5,0), (3,-2) and (1,1) before the send go out as one packet of (9,-1).
    inputState.relativeDeltaX += deltaX;
    inputState.relativeDeltaY += deltaY;
    int err = 0;
    // At most one relative-motion packet waits in the queue; later posts only add to the
    // accumulator.
    if (!inputState.relativePending) {
        PacketWriter w;
        INPUT_PACKET_HOLDER* holder =
            newPacket(8, generation() >= 5 ? 7 : 6, INPUT_KIND_REL_MOUSE, 3, motionSendFlags(), &w);
        err = holder != nullptr ? queuePacket(holder, &submission) : -1;
        // A packet that never got queued leaves the motion for the next post.
        inputState.relativePending = err == 0;
    }
    unlockMutex(&inputState.mutex);
    // finish runs only after the unlock, as its rule requires, because the send reads the
    // accumulator under inputState.mutex.
    submission.finish();
    return err;
}

int postMousePosition(short x, short y, short referenceWidth, short referenceHeight)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    Submission submission;
    lockMutex(&inputState.mutex);
    // Each post overwrites the last position and reference size. The one pending packet is filled
    // from them at send time, so only the newest position reaches the host.
    inputState.absoluteX = x;
    inputState.absoluteY = y;
    inputState.absoluteWidth = referenceWidth;
    inputState.absoluteHeight = referenceHeight;
    int err = 0;
    if (!inputState.absolutePending) {
        PacketWriter w;
        // Magic 5 on every generation. The sender writes x, y and the reference size minus one
        // into this packet.
        INPUT_PACKET_HOLDER* holder = newPacket(14, 5, INPUT_KIND_ABS_MOUSE, 3, motionSendFlags(), &w);
        err = holder != nullptr ? queuePacket(holder, &submission) : -1;
        inputState.absolutePending = err == 0;
    }
    unlockMutex(&inputState.mutex);
    submission.finish();
    return err;
}

int postScrollAmount(short amount)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    if (amount == 0) {
        return 0;
    }
    // Without accumulation each amount goes out at once in its own packet, outside the input
    // mutex.
    if (!inputState.accumulateScroll) {
        return sendScroll(amount);
    }

    // These hosts take whole notches only: collect the amount and send each
    // notch once it is complete.
    Submission submission;
    lockMutex(&inputState.mutex);
    // A change of direction drops the partial notch. With 60 collected, a post of -30 leaves -30,
    // not 30.
    if ((inputState.scrollAccumulator < 0 && amount > 0) || (inputState.scrollAccumulator > 0 && amount < 0)) {
        inputState.scrollAccumulator = 0;
    }
    inputState.scrollAccumulator += amount;
    int err = 0;
    // For example, 250 collected sends two notches of 120 and keeps 10 for later posts. A failed
    // send ends the loop and keeps the unsent notches collected.
    while (err == 0 && (inputState.scrollAccumulator >= 120 || inputState.scrollAccumulator <= -120)) {
        short notch = inputState.scrollAccumulator > 0 ? 120 : -120;
        err = sendScroll(notch, &submission);
        if (err == 0) {
            inputState.scrollAccumulator -= notch;
        }
    }
    unlockMutex(&inputState.mutex);
    submission.finish();
    return err;
}

int postScrollClicks(signed char clicks)
{
    // 120 per click. The largest magnitude, -128 clicks, gives -15360, which still fits a short.
    return postScrollAmount((short)(clicks * 120));
}

int postHScrollAmount(short amount)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // Horizontal scrolling exists only for hostIsSunshineProtocol() hosts; others get
    // INPUT_ERROR_UNSUPPORTED.
    if (!hostIsSunshineProtocol()) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    if (amount == 0) {
        return 0;
    }
    PacketWriter w;
    // One big-endian amount at offset 8, with no notch accumulation.
    INPUT_PACKET_HOLDER* holder = newPacket(6, 0x55000001, INPUT_KIND_PLAIN, 3, INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    w.be16(8, (uint16_t)amount);
    return queuePacket(holder);
}

int postHScrollClicks(signed char clicks)
{
    return postHScrollAmount((short)(clicks * 120));
}

int postGamepadState(short controllerNumber, short activeGamepadMask, int buttonFlags, unsigned char leftTrigger,
                     unsigned char rightTrigger, short leftStickX, short leftStickY, short rightStickX,
                     short rightStickY)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    uint8_t controller = controllerNumberOf(controllerNumber);
    bool sunshine = hostIsSunshineProtocol();
    // Other hosts take four controllers and 16 button bits. The mask keeps its low four bits, bit
    // 0x200000 is also reported as 0x400, and a negative value keeps only its low half. For
    // example, 0x200000 becomes 0x200400, of which 0x0400 is sent.
    if (!sunshine) {
        activeGamepadMask &= 0xF;
        if (buttonFlags & 0x200000) {
            buttonFlags |= 0x400;
        }
        if (buttonFlags < 0) {
            buttonFlags &= 0xFFFF;
        }
    }

    PacketWriter w;
    INPUT_PACKET_HOLDER* holder;
    // Generation 4 and later get the gamepad-state kind on channel 0x10 plus the controller.
    // "InputSend" paces this kind per controller and merges it with later states that match it.
    if (generation() >= 4) {
        holder = newPacket(30, generation() >= 5 ? 0x0C : 0x0D, INPUT_KIND_GAMEPAD_STATE,
                           (uint8_t)(0x10 + controller), INPUT_SEND_RELIABLE, &w);
        if (holder == nullptr) {
            return -1;
        }
        w.le16(8, 0x1A);
        w.le16(10, controller);
        w.le16(12, (uint16_t)activeGamepadMask);
        w.le16(14, 0x14);
        // Low 16 button bits go here, the high 16 at offset 30 for hostIsSunshineProtocol() hosts
        // only. These bytes and bytes 10 to 13 decide whether a later state may replace this one's
        // triggers and sticks.
        w.le16(16, (uint16_t)buttonFlags);
        w.u8(18, leftTrigger);
        w.u8(19, rightTrigger);
        w.le16(20, (uint16_t)leftStickX);
        w.le16(22, (uint16_t)leftStickY);
        w.le16(24, (uint16_t)rightStickX);
        w.le16(26, (uint16_t)rightStickY);
        w.le16(28, 0x9C);
        w.le16(30, sunshine ? (uint16_t)((unsigned int)buttonFlags >> 16) : 0);
        w.le16(32, 0x55);
    } else {
        // Generation 3 sends these as they come: no pacing, no merging.
        holder = newPacket(24, 0x0A, INPUT_KIND_PLAIN, (uint8_t)(0x10 + controller), INPUT_SEND_RELIABLE, &w);
        if (holder == nullptr) {
            return -1;
        }
        w.le16(8, 0x1400);
        w.le16(10, (uint16_t)buttonFlags);
        w.u8(12, leftTrigger);
        w.u8(13, rightTrigger);
        w.le16(14, (uint16_t)leftStickX);
        w.le16(16, (uint16_t)leftStickY);
        w.le16(18, (uint16_t)rightStickX);
        w.le16(20, (uint16_t)rightStickY);
        // This layout has no controller or mask field; the controller shows only in the channel.
        w.le32(22, 0x9C);
        w.le16(26, 0x55);
    }
    return queuePacket(holder);
}

int postGamepadArrival(uint8_t controllerNumber, uint16_t activeGamepadMask, uint8_t type,
                       uint32_t supportedButtonFlags, uint16_t capabilities)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // hostIsSunshineProtocol() hosts first get an arrival packet with type, capabilities and
    // supported buttons. A failure there returns before the state is sent.
    if (hostIsSunshineProtocol()) {
        uint8_t controller = controllerNumberOf(controllerNumber);
        PacketWriter w;
        INPUT_PACKET_HOLDER* holder = newPacket(12, 0x55000004, INPUT_KIND_PLAIN, (uint8_t)(0x10 + controller),
                                                INPUT_SEND_RELIABLE, &w);
        if (holder == nullptr) {
            return -1;
        }
        w.u8(8, controller);
        w.u8(9, type);
        w.le16(10, capabilities);
        w.le32(12, supportedButtonFlags);
        int err = queuePacket(holder);
        if (err != 0) {
            return err;
        }
    }
    // Every host then gets a zeroed state carrying the mask. This nested post takes its own
    // admission, so a halt starting in between makes it return INPUT_ERROR_NOT_INITIALIZED after
    // the arrival packet was queued.
    return postGamepadState(controllerNumber, (short)activeGamepadMask, 0, 0, 0, 0, 0, 0, 0);
}

int postGamepadBattery(uint8_t controllerNumber, uint8_t batteryState, uint8_t batteryPercentage)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // Battery reports go only to hostIsSunshineProtocol() hosts.
    if (!hostIsSunshineProtocol()) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    uint8_t controller = controllerNumberOf(controllerNumber);
    PacketWriter w;
    INPUT_PACKET_HOLDER* holder =
        newPacket(8, 0x55000007, INPUT_KIND_PLAIN, (uint8_t)(0x10 + controller), INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, controller);
    w.u8(9, batteryState);
    w.u8(10, batteryPercentage);
    return queuePacket(holder);
}

int postGamepadMotion(uint8_t controllerNumber, uint8_t motionType, float x, float y, float z)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // The slot index below is motionType - 1, so only these two types get through.
    if (motionType != MOTION_TYPE_ACCEL && motionType != MOTION_TYPE_GYRO) {
        return INPUT_ERROR_BAD_ARGUMENT;
    }
    // Motion needs the host's controller-touch feature flag.
    if (!(hostFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH_EVENTS)) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    uint8_t controller = controllerNumberOf(controllerNumber);
    Submission submission;
    lockMutex(&inputState.mutex);
    INPUT_MOTION_SLOT* slot = &inputState.motion[controller][motionType - 1];
    // Only the newest sample is kept for each controller and type. The pending packet carries just
    // controller and type, and "InputSend" copies the slot's x, y and z into it when it sends.
    slot->x = x;
    slot->y = y;
    slot->z = z;
    int err = 0;
    if (!slot->pending) {
        PacketWriter w;
        INPUT_PACKET_HOLDER* holder = newPacket(20, 0x55000006, INPUT_KIND_GAMEPAD_MOTION,
                                                (uint8_t)(0x20 + controller), INPUT_SEND_UNRELIABLE, &w);
        if (holder != nullptr) {
            w.u8(8, controller);
            w.u8(9, motionType);
            err = queuePacket(holder, &submission);
        } else {
            err = -1;
        }
        // A failed queue leaves pending false, so the next sample tries again.
        slot->pending = err == 0;
    }
    unlockMutex(&inputState.mutex);
    submission.finish();
    return err;
}

int postGamepadTouch(uint8_t controllerNumber, uint8_t eventType, uint32_t pointerId, float x, float y,
                     float pressure)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    if (!(hostFeatureFlags & HOST_FEATURE_CONTROLLER_TOUCH_EVENTS)) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    uint8_t controller = controllerNumberOf(controllerNumber);
    PacketWriter w;
    // Hover and move go unreliably, the other events reliably; bytes 10 and 11 stay zero.
    INPUT_PACKET_HOLDER* holder = newPacket(24, 0x55000005, INPUT_KIND_PLAIN, (uint8_t)(0x10 + controller),
                                            touchSendFlags(eventType), &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, controller);
    w.u8(9, eventType);
    w.le32(12, pointerId);
    w.f32(16, x);
    w.f32(20, y);
    w.f32(24, pressure);
    return queuePacket(holder);
}

int postPenInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y,
                 float pressureOrDistance, float contactAreaMajor, float contactAreaMinor, uint16_t rotation,
                 uint8_t tilt)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    if (!(hostFeatureFlags & HOST_FEATURE_PEN_TOUCH_EVENTS)) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    // lastPenButtons is read and replaced under the mutex, so two posts never compare against the
    // same old value.
    lockMutex(&inputState.mutex);
    // Hover and move may go unreliably unless the buttons changed with them.
    int sendFlags = INPUT_SEND_RELIABLE;
    // For example, a move that changes the buttons goes reliably, and the next move with the same
    // buttons goes unreliably.
    if (penButtons == inputState.lastPenButtons) {
        sendFlags = touchSendFlags(eventType);
    }
    inputState.lastPenButtons = penButtons;
    unlockMutex(&inputState.mutex);

    PacketWriter w;
    // The pen kind lets "InputSend" pace hover and move events. Of a run with the same event type
    // and buttons (byte 10), it sends only the newest.
    INPUT_PACKET_HOLDER* holder = newPacket(32, 0x55000003, INPUT_KIND_PEN, 4, sendFlags, &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, eventType);
    w.u8(9, toolType);
    w.u8(10, penButtons);
    w.f32(12, x);
    w.f32(16, y);
    w.f32(20, pressureOrDistance);
    w.le16(24, rotation);
    w.u8(26, tilt);
    w.f32(28, contactAreaMajor);
    w.f32(32, contactAreaMinor);
    return queuePacket(holder);
}

int postTouchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressureOrDistance,
                   float contactAreaMajor, float contactAreaMinor, uint16_t rotation)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    if (!(hostFeatureFlags & HOST_FEATURE_PEN_TOUCH_EVENTS)) {
        return INPUT_ERROR_UNSUPPORTED;
    }
    PacketWriter w;
    // Plain kind on channel 5, so touch packets are neither merged nor paced by the sender.
    INPUT_PACKET_HOLDER* holder = newPacket(32, 0x55000002, INPUT_KIND_PLAIN, 5, touchSendFlags(eventType), &w);
    if (holder == nullptr) {
        return -1;
    }
    w.u8(8, eventType);
    w.le16(10, rotation);
    w.le32(12, pointerId);
    w.f32(16, x);
    w.f32(20, y);
    w.f32(24, pressureOrDistance);
    w.f32(28, contactAreaMajor);
    w.f32(32, contactAreaMinor);
    return queuePacket(holder);
}

int postUtf8Text(const char* text, unsigned int length)
{
    PostAdmission admission;
    if (!admission.admitted) {
        return INPUT_ERROR_NOT_INITIALIZED;
    }
    // The cap keeps both the size field (4 + length) and the holder room (8 + length) within 32
    // bits.
    if (length > 0x7FFFFFFFu - 64) {
        return INPUT_ERROR_BAD_ARGUMENT;
    }
    PacketWriter w;
    // A long text gets a holder of its own size, since takeInputHolder allocates beyond
    // INPUT_PACKET_ROOM. The sender splits it into one packet per UTF-8 sequence.
    INPUT_PACKET_HOLDER* holder = newPacket(4 + length, 0x17, INPUT_KIND_TEXT, 6, INPUT_SEND_RELIABLE, &w);
    if (holder == nullptr) {
        return -1;
    }
    // An empty text skips the copy, so text is never read, but a header-only packet is still
    // queued.
    if (length != 0) {
        memcpy(w.bytes + INPUT_HEADER_SIZE, text, length);
    }
    return queuePacket(holder);
}

void setMouseMovePacing(int intervalMs)
{
    // Negative intervals become 0, which turns mouse pacing off. "InputSend" reads the value for
    // each mouse packet it sends.
    inputMouseMovePacingMs = intervalMs < 0 ? 0 : intervalMs;
}
