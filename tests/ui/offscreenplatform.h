#pragma once

// Test programs of the UI bridge draw on its offscreen platform: chosen once
// per program, before any window, by including this header.

#include "ui/bridge/kivoui.h"

#include <gtest/gtest.h>

namespace kivo_ui_test {

class OffscreenPlatform : public ::testing::Environment {
public:
    void SetUp() override
    {
        const kivo_ui::Status status = kivo_ui::useOffscreenPlatform();
        ASSERT_TRUE(status.ok()) << status.message();
    }
};

inline const auto* const kOffscreen = ::testing::AddGlobalTestEnvironment(new OffscreenPlatform);

}
