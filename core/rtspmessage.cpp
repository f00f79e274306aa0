/*
 * Parses, writes and frees RTSP messages made of a first line, a singly linked list of header
 * options and an optional payload. readRtspText copies the input, cuts the copy into strings in
 * place with zero bytes, and points the message's fields and option nodes into it; the flags then
 * make the message own the copy and the nodes until freeRtspMessage. initRtspMessage instead fills
 * a request from the caller's pointers, and the flags passed in decide which of them
 * freeRtspMessage frees. writeRtspText sizes the whole wire text first, then fills one buffer
 * through a bounded writer. insertRtspOption keeps one node per name, so a repeated header keeps
 * its first place but takes the later value.
 */
#include "core/rtspmessage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void initRtspMessage(RTSP_MESSAGE* message, char* messageBuffer, uint8_t flags, char* command, char* target,
                     char* protocol, int sequenceNumber, RTSP_OPTION* options, char* payload, int payloadLength)
{
    // Zeroing first leaves the response fields, statusCode and statusText, empty in a request.
    memset(message, 0, sizeof(*message));
    message->type = RTSP_TYPE_REQUEST;
    message->flags = flags;
    message->messageBuffer = messageBuffer;
    message->command = command;
    message->target = target;
    message->protocol = protocol;
    message->sequenceNumber = sequenceNumber;
    message->options = options;
    message->payload = payload;
    message->payloadLength = payloadLength;
}

void freeRtspOption(RTSP_OPTION* option)
{
    // Option nodes made by the parser have no flags, since calloc zeroes them, and their texts
    // point into the message buffer, so only the node itself is freed.
    if (option->flags & RTSP_OPTION_OWN_TEXT) {
        free(option->name);
        free(option->value);
    }
    free(option);
}

static void freeRtspOptionList(RTSP_OPTION* option)
{
    while (option != nullptr) {
        RTSP_OPTION* next = option->next;
        freeRtspOption(option);
        option = next;
    }
}

void freeRtspMessage(RTSP_MESSAGE* message)
{
    if (message->flags & RTSP_FLAG_OWN_BUFFER) {
        free(message->messageBuffer);
        message->messageBuffer = nullptr;
    }
    if (message->flags & RTSP_FLAG_OWN_OPTIONS) {
        freeRtspOptionList(message->options);
        message->options = nullptr;
    }
    if (message->flags & RTSP_FLAG_OWN_PAYLOAD) {
        free(message->payload);
        message->payload = nullptr;
    }
    // With the flags cleared, a second call frees nothing again.
    message->flags = 0;
}

bool insertRtspOption(RTSP_OPTION** head, RTSP_OPTION* option)
{
    // The node is cleared first so that, once appended, it ends the list.
    option->next = nullptr;
    RTSP_OPTION** link = head;
    while (*link != nullptr) {
        RTSP_OPTION* existing = *link;
        // Names are compared case-sensitively, so "cseq" and "CSeq" are separate options.
        if (strcmp(existing->name, option->name) == 0) {
            // The values are swapped: the listed node keeps its place with the new value, and the
            // caller's node takes the old value and frees it by its own flag.
            char* replaced = existing->value;
            existing->value = option->value;
            option->value = replaced;
            return false;
        }
        link = &existing->next;
    }
    *link = option;
    return true;
}

char* getRtspOption(RTSP_OPTION* options, const char* name)
{
    for (RTSP_OPTION* option = options; option != nullptr; option = option->next) {
        if (strcmp(option->name, name) == 0) {
            return option->value;
        }
    }
    return nullptr;
}

// The value of a header line that ends right after its name.
static char emptyValue[] = "";

static bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Cuts the next space-separated token out of the first line; null when the
// line holds no more.
static char* nextLineToken(char** cursor)
{
    char* p = *cursor;
    while (*p == ' ') {
        p++;
    }
    if (*p == '\0') {
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && *p != ' ') {
        p++;
    }
    // Only a space is cut. At the line's terminating zero the cursor stays put, so every later
    // call returns null.
    if (*p == ' ') {
        *p++ = '\0';
    }
    *cursor = p;
    return token;
}

// Parses the first line, which the caller has cut off with a zero.
static bool parseFirstLine(RTSP_MESSAGE* message, char* line)
{
    char* cursor = line;
    char* first = nextLineToken(&cursor);
    if (first == nullptr) {
        return false;
    }
    // For example, "RTSP/1.0 200 OK" takes the response branch with statusCode 200 and statusText
    // "OK". Any other first token is read as a request command.
    if (strncmp(first, "RTSP", 4) != 0) {
        message->type = RTSP_TYPE_REQUEST;
        message->command = first;
        message->target = nextLineToken(&cursor);
        message->protocol = nextLineToken(&cursor);
        if (message->target == nullptr || message->protocol == nullptr) {
            return false;
        }
    } else {
        message->type = RTSP_TYPE_RESPONSE;
        message->protocol = first;
        char* code = nextLineToken(&cursor);
        if (code == nullptr) {
            return false;
        }
        // Without an end pointer, a code with no digits gives 0 rather than a failure.
        message->statusCode = (int)strtol(code, nullptr, 10);
        message->statusText = cursor;   // the rest of the line
    }
    // Both branches require the protocol text to be exactly "RTSP/1.0".
    return strcmp(message->protocol, "RTSP/1.0") == 0;
}

// Reads the header lines from `p` on. Returns the payload start (or `end`
// when there is none), or null when the text runs out before the header
// block ends or memory runs out (*outOfMemory tells which).
static char* parseHeaderLines(char* p, char* end, RTSP_OPTION** options, bool* outOfMemory)
{
    for (;;) {
        char* name = p;
        while (p < end && *p != ' ' && *p != ':' && !isLineEnd(*p) && *p != '\0') {
            p++;
        }
        // An empty name fails, which includes an empty line where the block has not ended
        // properly, and so does running past the text.
        if (p == name || p >= end) {
            return nullptr;
        }

        // The value starts one character after the name's end, so the space
        // after the colon is not part of it.
        char* value = emptyValue;
        char* valueEnd = p;
        if (!isLineEnd(*p)) {
            *p++ = '\0';
            char* valueStart = p;
            while (p < end && !isLineEnd(*p)) {
                p++;
            }
            valueEnd = p;
            // For "CSeq: 2\r\n" the colon is zeroed, valueStart is the space, and the value
            // becomes "2".
            value = valueEnd > valueStart ? valueStart + 1 : valueStart;
        }
        // Every header line must end with a CR. A line ended by a bare LF, or text that stops
        // inside a line, fails.
        if (valueEnd >= end || *valueEnd != '\r') {
            return nullptr;
        }
        char* afterCr = valueEnd + 1;
        *valueEnd = '\0';   // ends the value, or the name of a line without one

        RTSP_OPTION* option = (RTSP_OPTION*)calloc(1, sizeof(RTSP_OPTION));
        if (option == nullptr) {
            *outOfMemory = true;
            return nullptr;
        }
        option->name = name;
        option->value = value;
        if (!insertRtspOption(options, option)) {
            free(option);
        }

        // Text that ends right after a CR is an incomplete header block.
        if (afterCr >= end) {
            return nullptr;
        }
        if (*afterCr != '\n') {
            p = afterCr;
            continue;
        }
        char* afterLf = afterCr + 1;
        // The block ends with the empty line. "\r\n" or "\r\n\r" at the very end of the text means
        // there is no payload, so end is returned.
        if (afterLf == end || (afterLf[0] == '\r' && afterLf + 1 == end)) {
            return end;
        }
        // After "\r\n\r\n" the payload starts.
        if (afterLf[0] == '\r' && afterLf[1] == '\n') {
            return afterLf + 2;
        }
        p = afterLf;
    }
}

int readRtspText(RTSP_MESSAGE* message, const char* text, int length)
{
    if (length < 0) {
        return -2;
    }
    // The extra byte holds a terminating zero, so the string functions used while parsing stop at
    // the end of the copy.
    char* copy = (char*)malloc((size_t)length + 1);
    if (copy == nullptr) {
        return -1;
    }
    if (length > 0) {
        memcpy(copy, text, (size_t)length);
    }
    copy[length] = '\0';
    char* end = copy + length;

    RTSP_MESSAGE parsed;
    memset(&parsed, 0, sizeof(parsed));

    char* lineEnd = copy;
    while (lineEnd < end && !isLineEnd(*lineEnd)) {
        lineEnd++;
    }
    // Text without any line end cannot hold a complete message.
    if (lineEnd >= end) {
        free(copy);
        return -2;
    }
    char* headers = lineEnd + 1;
    // A first line may end with CRLF, or with a lone CR or LF.
    if (*lineEnd == '\r' && headers < end && *headers == '\n') {
        headers++;
    }
    *lineEnd = '\0';
    if (!parseFirstLine(&parsed, copy)) {
        free(copy);
        return -2;
    }

    RTSP_OPTION* options = nullptr;
    bool outOfMemory = false;
    char* payload = parseHeaderLines(headers, end, &options, &outOfMemory);
    if (payload == nullptr) {
        freeRtspOptionList(options);
        free(copy);
        return outOfMemory ? -1 : -2;
    }

    // The payload is not flagged as owned because it points into the copy, which is freed with the
    // buffer.
    parsed.flags = RTSP_FLAG_OWN_BUFFER | RTSP_FLAG_OWN_OPTIONS;
    parsed.messageBuffer = copy;
    parsed.options = options;
    char* cseq = getRtspOption(options, "CSeq");
    // A missing CSeq gives -1, and a value with no digits gives 0.
    parsed.sequenceNumber = cseq != nullptr ? (int)strtol(cseq, nullptr, 10) : -1;
    if (payload < end) {
        parsed.payload = payload;
        parsed.payloadLength = (int)(end - payload);
    }
    *message = parsed;
    return 0;
}

// A bounded writer over the text being built.
typedef struct TEXT_WRITER {
    char* data;
    size_t size;
    size_t used;
} TEXT_WRITER;

static bool appendBytes(TEXT_WRITER* writer, const char* bytes, size_t length)
{
    // Comparing against the remaining space avoids overflowing used plus length.
    if (length > writer->size - writer->used) {
        return false;
    }
    // Returning early means a null payload pointer never reaches memcpy.
    if (length == 0) {
        return true;
    }
    memcpy(writer->data + writer->used, bytes, length);
    writer->used += length;
    return true;
}

static bool appendText(TEXT_WRITER* writer, const char* text)
{
    return appendBytes(writer, text, strlen(text));
}

char* writeRtspText(const RTSP_MESSAGE* message, int* length)
{
    char statusCode[16];
    const char* parts[3];
    if (message->type == RTSP_TYPE_REQUEST) {
        parts[0] = message->command;
        parts[1] = message->target;
        parts[2] = message->protocol;
    } else {
        snprintf(statusCode, sizeof(statusCode), "%d", message->statusCode);
        parts[0] = message->protocol;
        parts[1] = statusCode;
        parts[2] = message->statusText != nullptr ? message->statusText : "";
    }
    // A missing part fails before anything is allocated.
    for (const char* part : parts) {
        if (part == nullptr) {
            return nullptr;
        }
    }

    // Sized beforehand: the first line's parts plus two spaces, its line end
    // and a terminating zero; every option's name and value plus ": " and the
    // line end; the empty line and the payload.
    int payloadLength = message->payload != nullptr && message->payloadLength > 0 ? message->payloadLength : 0;
    size_t size = strlen(parts[0]) + strlen(parts[1]) + strlen(parts[2]) + 5;
    for (RTSP_OPTION* option = message->options; option != nullptr; option = option->next) {
        // The 4 bytes are ": " and CRLF.
        size += strlen(option->name) + strlen(option->value) + 4;
    }
    // The 2 bytes are the empty line that ends the header block.
    size += (size_t)payloadLength + 2;

    TEXT_WRITER writer = {(char*)malloc(size), size, 0};
    if (writer.data == nullptr) {
        return nullptr;
    }
    bool fits = appendText(&writer, parts[0]) && appendText(&writer, " ") && appendText(&writer, parts[1]) &&
                appendText(&writer, " ") && appendText(&writer, parts[2]) && appendText(&writer, "\r\n");
    for (RTSP_OPTION* option = message->options; fits && option != nullptr; option = option->next) {
        fits = appendText(&writer, option->name) && appendText(&writer, ": ") &&
               appendText(&writer, option->value) && appendText(&writer, "\r\n");
    }
    fits = fits && appendText(&writer, "\r\n") && appendBytes(&writer, message->payload, (size_t)payloadLength);
    if (!fits) {
        free(writer.data);
        return nullptr;
    }
    // The zero is written only when room is left for it; it is not counted in the returned length.
    if (writer.used < writer.size) {
        writer.data[writer.used] = '\0';
    }
    *length = (int)writer.used;
    return writer.data;
}
