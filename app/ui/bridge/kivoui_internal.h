// Small helpers shared by the bridge's C++ wrapper files.
#pragma once

#include "kivoui.h"

#include <span>
#include <string_view>
#include <vector>

namespace kivo_ui {

// The bridge takes a null pointer for an empty text.
inline const char* data(std::string_view text)
{
    return text.empty() ? nullptr : text.data();
}

// The bridge's handles of `args`, in order.
inline std::vector<const KivoUiValue*> rawArguments(std::span<const Value> args)
{
    std::vector<const KivoUiValue*> raw;
    raw.reserve(args.size());
    for (const Value& arg : args) {
        raw.push_back(arg.raw());
    }
    return raw;
}

}  // namespace kivo_ui
