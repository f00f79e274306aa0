#pragma once

// Collects the core's log lines (its listener's logLine slot) for a test.

#include <string>
#include <vector>

namespace coretest {

class LogCapture {
public:
    LogCapture();     // routes the core's log lines here
    ~LogCapture();    // restores the previous slot
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Whether some line contains `text`.
    bool contains(const std::string& text) const;
    // All lines joined, for failure messages.
    std::string joined() const;
};

} // namespace coretest
