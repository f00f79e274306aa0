#include "platform/fonts.h"

namespace platform {

QStringList extraKoreanFontFiles()
{
    // Debian's Noto Sans CJK (a collection; its first face covers Hangul) and Nanum Gothic.
    return {
        QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
        QStringLiteral("/usr/share/fonts/truetype/nanum/NanumGothic.ttf"),
    };
}

}
