#pragma once

// Modules of the fake GameStream host (tests/fakes/gamestream_host) run as
// child processes: arguments in, lines out on their standard output, ended
// by closing their standard input.

#include <QJsonObject>

#include <string>
#include <vector>

// A module's child process, its standard input and output on pipes.
struct FakeModuleProcess {
    int pid = -1;
    int input = -1;
    int output = -1;
};

// Starts `python3 -m <module> <arguments>` with the fakes on its module path.
// Throws std::runtime_error ("cannot start " + what) when it cannot start.
FakeModuleProcess startFakeModule(const std::string& module, const std::vector<std::string>& arguments,
                                  const std::string& what);

// Closes the module's standard input, which ends it, and waits for it to end,
// at most waitMs before it is killed. Its standard output stays open.
void endFakeModule(FakeModuleProcess& process, int waitMs);

// Writes `line` and its end to the module's standard input.
void writeFakeModuleLine(const FakeModuleProcess& process, const std::string& line);

// One line from `fd` within timeoutMs, without its end. Throws
// std::runtime_error when none comes in time or the module ends first.
std::string readFakeModuleLine(int fd, int timeoutMs, const std::string& what);

// A module that answers in JSON lines.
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
    FakeModuleProcess m_process;
    std::string m_buffer;
};
