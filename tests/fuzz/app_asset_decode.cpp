// Feeds arbitrary bytes to the box-art decoder, as a host's "appasset" reply
// would, and checks what it promises: a null image, or one within the
// decoding limit.

#include "backend/nvhttp.h"

#include <QByteArray>
#include <QImage>

#include <stddef.h>
#include <stdint.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QImage image = NvHTTP::decodeAppAsset(body);
    if (!image.isNull()) {
        check(image.width() > 0 && image.height() > 0);
        check(image.sizeInBytes() <= qsizetype(64) * 1024 * 1024);
        // Every pixel is readable.
        (void)image.pixel(image.width() - 1, image.height() - 1);
    }
    return 0;
}
