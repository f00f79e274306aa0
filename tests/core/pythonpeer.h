#pragma once

// A module of the fake GameStream host (tests/fakes/gamestream_host) run as
// its own child process: arguments in, JSON lines out on its standard output,
// ended by closing its standard input.

#include <QJsonObject>

#include <string>
#include <vector>

class PythonPeer {
public:
    // Starts `python3 -m <module> <arguments>`. Throws std::runtime_error
    // when it cannot start.
    PythonPeer(const std::string& module, const std::vector<std::string>& arguments);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // The next JSON line, waiting at most timeoutMs; an empty object when
    // none came in time or the peer ended.
    QJsonObject readLine(int timeoutMs);
    // Lines until one has `key` (that one included), each waited for at
    // most timeoutMs.
    std::vector<QJsonObject> readUntil(const char* key, int timeoutMs);
    // Writes one line to the peer's standard input.
    void writeLine(const std::string& line);

private:
    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};
