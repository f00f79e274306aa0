#pragma once

// What the input stream's post functions (inputpackets.cpp) and its send
// thread (inputstream.cpp) share: the packet holders, the queues and the
// coalescing state.

#include "core/platform.h"

#include <stdbool.h>
#include <stdint.h>

#include <atomic>

// Packet kinds, so the send thread need not tell packets apart by magics
// that differ between host generations.
enum INPUT_PACKET_KIND : uint8_t {
    INPUT_KIND_PLAIN,          // sent as it is
    INPUT_KIND_KEY_OR_BUTTON,  // sent as it is; queued with a reservation
    INPUT_KIND_REL_MOUSE,      // filled from the accumulators when sent
    INPUT_KIND_ABS_MOUSE,      // filled from the pending position when sent
    INPUT_KIND_GAMEPAD_STATE,  // paced and merged per controller
    INPUT_KIND_PEN,            // hover and move events paced and merged
    INPUT_KIND_GAMEPAD_MOTION, // filled from the motion slot when sent
    INPUT_KIND_TEXT,           // split into one packet per code point
};

#define INPUT_HEADER_SIZE 8
// The packet bytes of a standard holder: every packet but long text fits.
#define INPUT_PACKET_ROOM 72
// Room behind every packet for padding it in place to a cipher block.
#define INPUT_PAD_ROOM 16
// A holder goes back to the free list when its size field is at most this.
#define INPUT_MAX_RECYCLED_SIZE_FIELD (INPUT_PACKET_ROOM - 4)

typedef struct INPUT_PACKET_HOLDER {
    BLOCKING_QUEUE_ENTRY entry;
    int sendFlags;     // 0 unreliable, 1 reliable, 2 unsequenced
    uint8_t channel;
    uint8_t kind;      // INPUT_PACKET_KIND
    uint32_t packetRoom;
    // packetRoom + INPUT_PAD_ROOM bytes follow.
} INPUT_PACKET_HOLDER;

#define INPUT_SEND_UNRELIABLE 0
#define INPUT_SEND_RELIABLE 1
#define INPUT_SEND_UNSEQUENCED 2

#define INPUT_QUEUE_BOUND 150
#define INPUT_RESERVED_EXTRA_BOUND 32
#define INPUT_GAMEPADS 16
#define INPUT_MOTION_TYPES 2

inline uint8_t* inputPacketBytes(INPUT_PACKET_HOLDER* holder)
{
    return (uint8_t*)(holder + 1);
}

// The size field (bytes after it), read from the packet's first 4 bytes.
uint32_t inputPacketSizeField(INPUT_PACKET_HOLDER* holder);

typedef struct INPUT_MOTION_SLOT {
    float x, y, z;
    bool pending;
} INPUT_MOTION_SLOT;

// True between launch and halt; every post function refuses input while it
// is false.
extern std::atomic<bool> inputInitialized;

// A post's admission, taken before it reads the host's settings or touches
// the input state and left when it returns: false (take nothing, return -2)
// outside launch and halt. The halt waits until every admitted post has
// left, so no post overlaps the release or the next connection's set-up.
bool enterInputPost(void);
void leaveInputPost(void);
// The least time between two mouse motion or position packets, in ms.
extern std::atomic<int> inputMouseMovePacingMs;

// Zeroed by prepareInputStream.
typedef struct INPUT_STATE {
    bool sendPlainOverControl;
    bool accumulateScroll;
    uint8_t lastPenButtons;
    // Guarded by mutex.
    int relativeDeltaX;
    int relativeDeltaY;
    bool relativePending;
    short absoluteX, absoluteY, absoluteWidth, absoluteHeight;
    bool absolutePending;
    INPUT_MOTION_SLOT motion[INPUT_GAMEPADS][INPUT_MOTION_TYPES];
    int scrollAccumulator;
    // Reservations of the key and button packets.
    uint8_t keyHeld[256];
    uint8_t buttonHeld[6];
    uint8_t runningIv[16];
    CIPHER_CONTEXT* cipher;
    SOCKET tcpSocket;
    BLOCKING_QUEUE inputQueue;
    BLOCKING_QUEUE freeList;
    bool queuesCreated;
    CORE_MUTEX mutex;
    bool mutexCreated;
    // Held while a packet is taken from the input queue and sent, by
    // "InputSend" or by a post that sends on its own thread, so that packets
    // leave in queue order and the cipher state sees them in that order.
    // Guards what follows.
    CORE_MUTEX sendLock;
    bool sendLockCreated;
    bool sendStopped;          // a send failed, or the stream halted
    uint64_t lastMouseMs;      // pacing of motion and position packets
    uint64_t lastPenMs;        // pacing of pen hover and move packets
    uint64_t lastGamepadMs[INPUT_GAMEPADS];
} INPUT_STATE;

extern INPUT_STATE inputState;

// A holder with room for `packetRoom` packet bytes (standard ones from the
// free list), its kind, channel and send flags set; null when the free list
// is shut down or memory runs out.
INPUT_PACKET_HOLDER* takeInputHolder(uint32_t packetRoom, uint8_t kind, uint8_t channel, int sendFlags);
// Back to the free list, or freed.
void returnInputHolder(INPUT_PACKET_HOLDER* holder);

// Sending on the posting thread: a post whose packet would wait alone in an
// idle queue sends it itself instead of waking "InputSend", which saves the
// thread wake-up on every event that comes alone. The posting thread (the
// stream window's) must never wait on the network, so this is done only
// where the send cannot block: claimInputSend takes the send lock when it is
// free, nothing is queued, the packet can go out without waiting (pacing,
// text) and the reliable-UDP carrier's transport is free (claimInputCarrier;
// never for the TCP connection of older hosts). The caller then queues the
// packet with blockingQueuePutQuiet and, once it no longer holds the input
// mutex, calls sendClaimedInput, which sends the queue's head and releases
// the carrier and the lock.
bool claimInputSend(INPUT_PACKET_HOLDER* holder);
void sendClaimedInput(bool queued);
