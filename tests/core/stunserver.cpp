/*
 * Runs two kinds of UDP test peer. CoturnServer writes a STUN-only config into a fresh temporary
 * folder and spawns turnserver with its output sent to a log there. It then sends binding requests
 * until one gets an answer, and stop ends the child and deletes the folder. UdpResponder binds a
 * socket and answers from a worker thread that polls the socket together with an eventfd. stop
 * signals that eventfd, joins the thread and closes both descriptors. Both destructors call stop,
 * which also tolerates being called again.
 */
#include "stunserver.h"

#include "nettestutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

extern char** environ;

Datagram stunBindingRequest(const uint8_t transactionId[12])
{
    Datagram request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    request.insert(request.end(), transactionId, transactionId + 12);
    return request;
}

// Sends a binding request to ip:port and waits up to waitMs for any answer.
static bool answersBinding(const std::string& ip, uint16_t port, int waitMs)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage server = addressOf(ip.c_str(), port);
    const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Datagram request = stunBindingRequest(id);
    // Any datagram that arrives counts as an answer, and its content is not checked.
    sendto(fd, request.data(), request.size(), 0, (sockaddr*)&server, sizeof(sockaddr_in));
    pollfd readable = {fd, POLLIN, 0};
    bool answered = poll(&readable, 1, waitMs) == 1 && (readable.revents & POLLIN);
    close(fd);
    return answered;
}

bool CoturnServer::start(const std::string& ip)
{
    char pattern[] = "/tmp/kivo-coturn-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        lastError = "no temporary folder";
        return false;
    }
    folder = pattern;

    // A port that is free on this address for both UDP and TCP right now.
    int udp = boundSocket(ip.c_str(), 0, SOCK_DGRAM);
    // Port 0 lets the kernel pick a UDP port. The same port is then bound for TCP to check that it
    // is free there as well. Both sockets are closed so turnserver can take the port.
    serverPort = udp >= 0 ? portOf(udp) : 0;
    int tcp = serverPort != 0 ? boundSocket(ip.c_str(), serverPort, SOCK_STREAM) : -1;
    if (udp >= 0) {
        close(udp);
    }
    if (tcp < 0) {
        lastError = "no free port on " + ip;
        return false;
    }
    close(tcp);

    std::string config = folder + "/turnserver.conf";
    std::ofstream(config) << "listening-ip=" << ip << "\n"
                          << "listening-port=" << serverPort << "\n"
                          << "stun-only\nno-tls\nno-dtls\nno-cli\nsimple-log\n"
                          << "log-file=stdout\n"
                          << "pidfile=" << folder << "/turnserver.pid\n"
                          << "userdb=" << folder << "/turndb\n";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = folder + "/turnserver.log";
    // The child's stdout and stderr both go to the log file, and its stdin reads /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {(char*)"turnserver", (char*)"-c", (char*)config.c_str(), nullptr};
    // posix_spawnp looks turnserver up on PATH. A non-zero result means no child exists, so child
    // goes back to -1 and stop will not signal it.
    int spawned = posix_spawnp(&child, "turnserver", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        child = -1;
        lastError = "cannot start turnserver (is coturn installed?)";
        return false;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each try waits up to 100 ms for an answer, then checks without blocking whether the child
    // has already exited.
    while (std::chrono::steady_clock::now() < deadline) {
        if (answersBinding(ip, serverPort, 100)) {
            return true;
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            lastError = "turnserver ended; see " + log;
            return false;
        }
    }
    lastError = "turnserver did not answer within 10 seconds; see " + log;
    stop();
    return false;
}

void CoturnServer::stop()
{
    // Sends SIGTERM and checks every 10 ms for up to 5 seconds. After that it sends SIGKILL and
    // waits with blocking, so the child is always reaped.
    if (child > 0) {
        kill(child, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        child = -1;
    }
    // The folder is deleted only when no error was recorded, so after a failure its log and config
    // stay on disk.
    if (!folder.empty() && lastError.empty()) {
        std::string command = "rm -rf '" + folder + "'";
        (void)!system(command.c_str());
        folder.clear();
    }
}

CoturnServer::~CoturnServer()
{
    stop();
}

bool UdpResponder::start(const std::string& ip, uint16_t port, Responder responder)
{
    socketFd = boundSocket(ip.c_str(), port, SOCK_DGRAM);
    if (socketFd < 0) {
        return false;
    }
    boundPort = portOf(socketFd);
    stopFd = eventfd(0, EFD_CLOEXEC);
    respond = std::move(responder);
    // The thread starts last, once the socket, the eventfd and respond are all in place, because
    // run uses all three.
    worker = std::thread([this] { run(); });
    return true;
}

void UdpResponder::run()
{
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The eventfd becomes readable only when stop writes to it. That, or a poll error, ends
        // the thread.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        uint8_t buffer[2048];
        sockaddr_storage from;
        socklen_t fromLength = sizeof(from);
        // recvfrom truncates any datagram longer than the 2048-byte buffer.
        ssize_t n = recvfrom(socketFd, buffer, sizeof(buffer), 0, (sockaddr*)&from, &fromLength);
        if (n < 0) {
            continue;
        }
        requests++;
        Datagram reply = respond(Datagram(buffer, buffer + n));
        if (!reply.empty()) {
            sendto(socketFd, reply.data(), reply.size(), 0, (sockaddr*)&from, fromLength);
        }
    }
}

void UdpResponder::stop()
{
    if (worker.joinable()) {
        // Writing to the eventfd wakes the worker's poll. Joining before the descriptors are
        // closed keeps the worker from touching a closed descriptor.
        uint64_t one = 1;
        (void)!write(stopFd, &one, sizeof(one));
        worker.join();
    }
    // Each descriptor is reset to -1, so a second stop, as from the destructor, does nothing.
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
    if (stopFd >= 0) {
        close(stopFd);
        stopFd = -1;
    }
}

UdpResponder::~UdpResponder()
{
    stop();
}
