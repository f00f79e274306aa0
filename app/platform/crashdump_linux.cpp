#include "platform/crashdump.h"

#include <atomic>
#include <new>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
// The same limit as the dump path of the original platform (wide characters).
constexpr size_t kMaxPath = 260;

std::atomic<int> g_dumpTaken{0};
std::atomic<int> g_dumpFinished{0};
// How long a second crashing thread waits for the first one's dump, in 10 ms
// steps: its own signal would otherwise end the process mid-dump.
constexpr int kWaitForDumpSteps = 500;
char g_directory[kMaxPath];
size_t g_directoryLength = 0;
struct sigaction g_previous[kSignalCount];
// Alternate stack of the installing thread, so a stack overflow can still be
// dumped; the threads started later get one each (see pthread_create below).
constexpr size_t kSignalStackSize = 64 * 1024;
alignas(16) char g_altStack[kSignalStackSize];
// Dumps of one process in one second that find their name taken get a
// counter suffix, up to this many.
constexpr int kMaxNameSuffix = 100;

// Small async-signal-safe writer into a fixed buffer.
struct Line {
    char text[512];
    size_t length = 0;

    void add(const char* s)
    {
        while (*s != '\0' && length < sizeof(text)) {
            text[length++] = *s++;
        }
    }
    void addDecimal(unsigned long long value)
    {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && length < sizeof(text)) {
            text[length++] = digits[--n];
        }
    }
    void addSigned(long long value)
    {
        if (value < 0) {
            add("-");
            addDecimal(static_cast<unsigned long long>(-(value + 1)) + 1);
        } else {
            addDecimal(static_cast<unsigned long long>(value));
        }
    }
    void addHex(unsigned long long value)
    {
        static const char kHex[] = "0123456789abcdef";
        add("0x");
        for (int shift = 60; shift >= 0; shift -= 4) {
            if (length < sizeof(text)) {
                text[length++] = kHex[(value >> shift) & 0xF];
            }
        }
    }
};

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void writeLine(int fd, const Line& line)
{
    writeAll(fd, line.text, line.length);
}

// Copies a /proc file of this process into the dump.
void copyProcFile(int out, const char* path)
{
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        writeAll(out, buffer, static_cast<size_t>(n));
    }
    close(in);
}

void writeDump(int fd, int signal, siginfo_t* info, void* context)
{
    Line header;
    header.add("KIVO-CRASHDUMP 1\nsignal ");
    header.addDecimal(static_cast<unsigned>(signal));
    header.add("\ncode ");
    header.addSigned(info != nullptr ? info->si_code : 0);
    header.add("\naddress ");
    header.addHex(info != nullptr ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
    header.add("\npid ");
    header.addDecimal(static_cast<unsigned long long>(getpid()));
    header.add("\nthread ");
    header.addDecimal(static_cast<unsigned long long>(syscall(SYS_gettid)));
    header.add("\n");
    writeLine(fd, header);

#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        static const struct {
            const char* name;
            int index;
        } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                          {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                          {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                          {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                          {"r15", REG_R15}};
        for (const auto& reg : kRegisters) {
            Line line;
            line.add("register ");
            line.add(reg.name);
            line.add(" ");
            line.addHex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]));
            line.add("\n");
            writeLine(fd, line);
        }
    }
#else
    (void)context;
#endif

    Line maps;
    maps.add("maps\n");
    writeLine(fd, maps);
    copyProcFile(fd, "/proc/self/maps");
}

void reportToStderr(const char* what, const char* path, int error)
{
    Line line;
    line.add(what);
    line.add(" ");
    line.add(path);
    if (error != 0) {
        line.add(" with error ");
        line.addDecimal(static_cast<unsigned>(error));
    }
    line.add("\n");
    writeLine(STDERR_FILENO, line);
}

// Hands the signal to the handler that was there before; when there was
// none, or it returns, the default action ends the process with the signal
// (a dump is never followed by the program going on: a trap such as int3
// would otherwise resume after the instruction).
void restoreAndForward(int signal, siginfo_t* info, void* context)
{
    for (size_t i = 0; i < kSignalCount; i++) {
        if (kFatalSignals[i] != signal) {
            continue;
        }
        const struct sigaction& previous = g_previous[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
                   previous.sa_handler != nullptr) {
            previous.sa_handler(signal);
        }
        break;
    }
    // The signal is blocked while its handler runs: raised now, it is
    // delivered with the default action as the handler returns, before the
    // faulting or trapping instruction's thread runs on.
    struct sigaction fallback;
    memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

// Opens a new dump file "KiVO-<seconds>-<pid>[-<n>].dmp" in the directory,
// never one that exists (nor through a link); -1 when none could be made.
// `path` receives the last name tried.
int openNewDump(char* path, size_t capacity)
{
    path[0] = '\0';
    const unsigned long long seconds = static_cast<unsigned long long>(time(nullptr));
    const unsigned long long pid = static_cast<unsigned long long>(getpid());
    for (int suffix = 0; suffix <= kMaxNameSuffix; suffix++) {
        Line name;
        name.add("KiVO-");
        name.addDecimal(seconds);
        name.add("-");
        name.addDecimal(pid);
        if (suffix > 0) {
            name.add("-");
            name.addDecimal(static_cast<unsigned long long>(suffix));
        }
        name.add(".dmp");
        size_t length = g_directoryLength;
        if (length + 1 + name.length >= capacity) {
            return -1;
        }
        memcpy(path, g_directory, length);
        path[length++] = '/';
        memcpy(path + length, name.text, name.length);
        length += name.length;
        path[length] = '\0';
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

void onFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    int expected = 0;
    if (g_dumpTaken.compare_exchange_strong(expected, 1)) {
        char path[kMaxPath + 64];
        const int fd = openNewDump(path, sizeof(path));
        if (fd < 0) {
            reportToStderr("Unhandled exception! Failed to open dump file:", path, errno);
        } else {
            writeDump(fd, signal, info, context);
            if (fsync(fd) != 0 && errno != EINVAL) {
                reportToStderr("Unhandled exception! Failed to write dump:", path, errno);
            } else {
                reportToStderr("Unhandled exception! Minidump written to:", path, 0);
            }
            close(fd);
        }
        g_dumpFinished.store(1);
    } else {
        const struct timespec step = {0, 10 * 1000 * 1000};
        for (int i = 0; i < kWaitForDumpSteps && g_dumpFinished.load() == 0; i++) {
            nanosleep(&step, nullptr);
        }
    }
    errno = savedErrno;
    restoreAndForward(signal, info, context);
}

// Alternate signal stacks of the threads started after the handler was
// installed. sigaltstack is per thread, and a thread whose stack overflowed
// has no room left to run the handler on: without a stack of its own the
// kernel ends the process silently. Every thread of the program (QThread,
// std::thread, SDL_CreateThread, the streaming core's threads, and those of
// the libraries) starts through pthread_create, which this program defines
// in front of the C library's (below): the new thread maps a stack, with a
// guard page under it, before it runs its own function, and a key's
// destructor unmaps it as the thread ends. A thread that already has an
// alternate stack (the sanitizers give their threads one) keeps it.
std::atomic<bool> g_threadStacksWanted{false};
size_t g_threadStackBytes = 0; // guard page included; set before the flag
pthread_key_t g_threadStackKey;

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void releaseThreadSignalStack(void* mapping)
{
    stack_t off;
    memset(&off, 0, sizeof(off));
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, g_threadStackBytes);
}

void giveThreadSignalStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    void* mapping = mmap(nullptr, g_threadStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mprotect(mapping, page, PROT_NONE);
    stack_t stack;
    memset(&stack, 0, sizeof(stack));
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = g_threadStackBytes - page;
    if (sigaltstack(&stack, nullptr) != 0 || pthread_setspecific(g_threadStackKey, mapping) != 0) {
        releaseThreadSignalStack(mapping);
    }
}

void* startWithSignalStack(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    giveThreadSignalStack();
    return start.routine(start.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definition behind this program's: the C library's, or a sanitizer's
// interceptor in front of it. Only the programs link the crash handler, so
// the C library always comes after this copy and RTLD_NEXT finds it; asking
// the C library itself is a last resort, should that lookup fail.
PthreadCreate nextPthreadCreate()
{
    static const PthreadCreate next = [] {
        if (void* found = dlsym(RTLD_NEXT, "pthread_create")) {
            return reinterpret_cast<PthreadCreate>(found);
        }
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return reinterpret_cast<PthreadCreate>(libc != nullptr ? dlsym(libc, "pthread_create") : nullptr);
    }();
    return next;
}

}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept
{
    const PthreadCreate next = nextPthreadCreate();
    if (next == nullptr) {
        return ENOSYS;
    }
    if (!g_threadStacksWanted.load(std::memory_order_acquire)) {
        return next(thread, attributes, routine, argument);
    }
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) {
        return next(thread, attributes, routine, argument);
    }
    const int result = next(thread, attributes, startWithSignalStack, start);
    if (result != 0) {
        delete start;
    }
    return result;
}

namespace platform {

std::string crashDumpFileName(unsigned long long secondsSinceEpoch, unsigned long long processId)
{
    return "KiVO-" + std::to_string(secondsSinceEpoch) + "-" + std::to_string(processId) + ".dmp";
}

bool installCrashDumpHandler(const std::string& directory)
{
    if (directory.empty() || directory.size() >= kMaxPath) {
        return false;
    }
    memcpy(g_directory, directory.data(), directory.size());
    g_directory[directory.size()] = '\0';
    g_directoryLength = directory.size();

    stack_t altStack;
    memset(&altStack, 0, sizeof(altStack));
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof(g_altStack);
    sigaltstack(&altStack, nullptr);

    static std::atomic<bool> keyMade{false};
    if (!keyMade.exchange(true)) {
        const long page = sysconf(_SC_PAGESIZE);
        const long systemSize = sysconf(_SC_SIGSTKSZ);
        size_t bytes = kSignalStackSize;
        if (systemSize > 0 && static_cast<size_t>(systemSize) * 4 > bytes) {
            bytes = static_cast<size_t>(systemSize) * 4;
        }
        g_threadStackBytes = (bytes + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                                 static_cast<size_t>(page) + static_cast<size_t>(page);
        if (pthread_key_create(&g_threadStackKey, releaseThreadSignalStack) == 0) {
            g_threadStacksWanted.store(true, std::memory_order_release);
        }
    }

    for (size_t i = 0; i < kSignalCount; i++) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
    return true;
}

}
