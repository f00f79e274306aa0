/*
 * Sets up the native crash-reporting SDK with a transport of its own: every envelope the SDK
 * produces is serialized, queued and posted with libcurl from a worker thread. initializeSentry
 * derives the upload address and auth header from the DSN, picks the crash database directory,
 * registers the transport hooks and records the uploader in g_uploader. sendSentryDiagnosticEvent
 * needs that pointer to wait until its test event has been posted, and it returns false when the
 * pointer is null. closeSentry ends the SDK, which runs the transport's shutdown and free hooks.
 */
#include "shell/crashreporting.h"

#include "platform/executable.h"
#include "platform/privatefiles.h"
#include "shell/serviceendpoints.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <sentry.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char kRelease[] = "kivo@6.5.27";
constexpr char kEnvironment[] = "production";
// How long the diagnostic event may take to leave the queue.
constexpr int kDiagnosticFlushTimeoutMs = 10000;
// Per-upload limits passed to libcurl: first for the whole transfer, then for the connection
// alone.
constexpr long kUploadTimeoutSeconds = 30;
constexpr long kConnectTimeoutSeconds = 10;

bool switchOn(const char* name)
{
    // Only the exact value "1" turns a switch on; "true" or an unset variable counts as off.
    return qgetenv(name) == "1";
}

// Uploads serialized envelopes on a thread of its own, in order, and keeps
// count of what is still pending and whether the last upload was accepted.
class EnvelopeUploader {
public:
    explicit EnvelopeUploader(EnvelopeEndpoint endpoint) : m_endpoint(std::move(endpoint)) {}

    // Stopping with a zero timeout drops anything still queued instead of waiting for it.
    ~EnvelopeUploader() { stop(0); }

    // Starts the worker only when none is running, and resets the stop flags so that an uploader
    // stopped earlier can run again.
    void start()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (!m_thread.joinable()) {
            m_stopping = false;
            m_abort = false;
            m_thread = std::thread([this] { run(); });
        }
    }

    // Wakes the worker, which posts bodies in the order they were queued.
    void enqueue(std::string body)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_queue.push_back(std::move(body));
        m_wake.notify_all();
    }

    // Waits until nothing is queued or in flight. True when that happened in
    // time and every upload since the last wait was accepted.
    bool waitIdle(int timeoutMs)
    {
        std::unique_lock<std::mutex> locker(m_lock);
        // Idle needs both an empty queue and no post in flight, because run() pops a body before
        // posting it.
        const bool idle = m_idle.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                                          [this] { return m_queue.empty() && !m_busy; });
        const bool allAccepted = !m_failedSinceWait;
        // The failure flag is cleared on every call, so each wait reports only the uploads
        // finished since the previous one.
        m_failedSinceWait = false;
        return idle && allAccepted;
    }

    // Gives the queue up to `timeoutMs` to drain, then stops the thread.
    // 0 when everything was sent.
    int stop(int timeoutMs)
    {
        bool drained = true;
        {
            std::unique_lock<std::mutex> locker(m_lock);
            if (!m_thread.joinable()) {
                return 0;
            }
            // The wait returns false on timeout. Whatever is still queued then is discarded, and
            // m_abort makes a post in progress end at its next progress callback.
            drained = m_idle.wait_for(locker, std::chrono::milliseconds(timeoutMs),
                                      [this] { return m_queue.empty() && !m_busy; });
            m_stopping = true;
            m_abort = true;
            m_queue.clear();
            m_wake.notify_all();
        }
        // Joined outside the lock, because run() needs the lock to see m_stopping.
        m_thread.join();
        return drained ? 0 : 1;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> locker(m_lock);
        for (;;) {
            // Sleeps until there is work or a stop; a stop wins even when bodies are still queued.
            m_wake.wait(locker, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            std::string body = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            // The lock is released during the post, so enqueue and waitIdle are not blocked for up
            // to the upload timeout.
            locker.unlock();
            const bool accepted = post(body);
            locker.lock();
            m_busy = false;
            if (!accepted) {
                m_failedSinceWait = true;
            }
            // Idle waiters are woken only once the queue is empty; their predicate also checks
            // m_busy, which is already false here.
            if (m_queue.empty()) {
                m_idle.notify_all();
            }
        }
    }

    // Accepts and drops the response body. Returning the full size tells libcurl every byte was
    // handled; a smaller return would fail the transfer.
    static size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

    // Ends a transfer in progress once the uploader is being stopped, so that
    // shutting down never waits for a peer that does not answer.
    static int abortWhenStopping(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        // A non-zero return is what makes libcurl abort the transfer. The flag is atomic because
        // stop() sets it from another thread while this runs on the worker.
        return static_cast<const EnvelopeUploader*>(self)->m_abort.load() ? 1 : 0;
    }

    bool post(const std::string& body) const
    {
        CURL* curl = curl_easy_init();
        // A handle that cannot be created counts as a failed upload.
        if (curl == nullptr) {
            return false;
        }
        const QByteArray url = m_endpoint.url.toUtf8();
        const QByteArray auth = "X-Sentry-Auth: " + m_endpoint.authHeader.toUtf8();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, auth.constData());
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals, which matters because the transfer runs on a worker
        // thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Proxy settings from the environment are ignored for every host.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl does not copy POSTFIELDS here; `body` stays alive until curl_easy_perform
        // returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kUploadTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EnvelopeUploader::discardBody);
        // Progress reporting must be on, or the abort callback below is never called.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EnvelopeUploader::abortWhenStopping);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // An upload is accepted only when the transfer finished and the server answered 2xx; a 429
        // or 500 answer counts as failed.
        return result == CURLE_OK && status >= 200 && status < 300;
    }

    const EnvelopeEndpoint m_endpoint;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    std::thread m_thread;
    // True while a popped body is being posted.
    bool m_busy = false;
    bool m_stopping = false;
    // Set by any rejected post and cleared by waitIdle.
    bool m_failedSinceWait = false;
    std::atomic<bool> m_abort {false};
};

// The uploader of the running SDK instance (owned by its transport).
EnvelopeUploader* g_uploader = nullptr;

void transportSend(sentry_envelope_t* envelope, void* state)
{
    size_t size = 0;
    // The serialized text is copied into the queue, so the SDK buffer and the envelope can be
    // freed right away. An envelope that fails to serialize is dropped.
    char* text = sentry_envelope_serialize(envelope, &size);
    if (text != nullptr) {
        static_cast<EnvelopeUploader*>(state)->enqueue(std::string(text, size));
        sentry_free(text);
    }
    sentry_envelope_free(envelope);
}

int transportStartup(const sentry_options_t*, void* state)
{
    // Returning 0 reports a successful startup to the SDK.
    static_cast<EnvelopeUploader*>(state)->start();
    return 0;
}

int transportShutdown(uint64_t timeoutMs, void* state)
{
    // The uploader's 0 or 1 is passed back; 1 means the queue did not drain within the SDK's
    // timeout.
    return static_cast<EnvelopeUploader*>(state)->stop(static_cast<int>(timeoutMs));
}

void transportFree(void* state)
{
    auto* uploader = static_cast<EnvelopeUploader*>(state);
    // Clears the global only if it points at this uploader, so the diagnostic event never uses a
    // freed object.
    if (g_uploader == uploader) {
        g_uploader = nullptr;
    }
    delete uploader;
}

}

CrashReportSwitches readCrashReportSwitches()
{
    CrashReportSwitches switches;
    switches.diagnosticOnly = switchOn("KIVO_SENTRY_DIAGNOSTIC_ONLY");
    // Each switch implies the next: diagnostic-only turns on diagnostic, and diagnostic turns on
    // debug output.
    switches.diagnostic = switches.diagnosticOnly || switchOn("KIVO_SENTRY_DIAGNOSTIC");
    switches.debug = switches.diagnostic || switchOn("KIVO_SENTRY_DEBUG");
    return switches;
}

EnvelopeEndpoint envelopeEndpointForDsn(const QString& dsn)
{
    const QUrl url(dsn, QUrl::StrictMode);
    const QString scheme = url.scheme();
    QString project = url.path();
    while (project.startsWith(u'/')) {
        project.remove(0, 1);
    }
    while (project.endsWith(u'/')) {
        project.chop(1);
    }
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.userName().isEmpty() || url.host().isEmpty() || project.isEmpty() || project.contains(u'/')) {
        return {};
    }
    QUrl target;
    target.setScheme(scheme);
    target.setHost(url.host());
    // port() is -1 when the DSN names no port, which leaves the target without one.
    target.setPort(url.port());
    target.setPath(QStringLiteral("/api/%1/envelope/").arg(project));
    EnvelopeEndpoint endpoint;
    endpoint.url = target.toString(QUrl::FullyEncoded);
    endpoint.authHeader = QStringLiteral("Sentry sentry_key=%1, sentry_version=7, sentry_client=%2")
                              .arg(url.userName(), QLatin1String(SENTRY_SDK_USER_AGENT));
    return endpoint;
}

QString crashReportRoot(bool portable)
{
    if (portable) {
        // Portable runs keep their crash data in the current directory.
        return QDir::currentPath();
    }
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (!localAppData.isEmpty()) {
        return QDir(localAppData).absoluteFilePath(QStringLiteral("QuoRel/KiVOClient"));
    }
    // The shared temporary directory is everybody's: crash events hold memory
    // contents of the process, so they go below the user's private directory.
    const QString privateTemp = platform::userTempDirectory();
    // An empty result makes initializeSentry fall back to a relative database folder.
    return privateTemp.isEmpty() ? QString() : privateTemp + QStringLiteral("/KiVO");
}

QString resolveCrashpadHandlerPath()
{
    const QString directory = platform::executableDirectory();
    if (directory.isEmpty()) {
        return QString();
    }
    return QDir(directory).absoluteFilePath(QStringLiteral("crashpad_handler"));
}

int initializeSentry(bool portable)
{
    const EnvelopeEndpoint endpoint = envelopeEndpointForDsn(ServiceEndpoints::crashReportDsn());
    // An unusable DSN stops setup before libcurl or the SDK is touched.
    if (endpoint.url.isEmpty()) {
        qWarning() << "Crash report DSN is not usable";
        return -1;
    }

    // libcurl's global setup happens here, before the SDK starts the upload thread that uses
    // libcurl.
    curl_global_init(CURL_GLOBAL_ALL);
    sentry_options_t* options = sentry_options_new();
    sentry_options_set_dsn(options, ServiceEndpoints::crashReportDsn().toUtf8().constData());

    const QString root = crashReportRoot(portable);
    const QString database = root.isEmpty() ? QStringLiteral(".sentry-native")
                                            : QDir(root).absoluteFilePath(QStringLiteral(".sentry-native"));
    // A failure is only logged; the SDK still receives the path.
    if (!QDir().mkpath(database)) {
        qWarning().noquote() << "Failed to create the Sentry database directory:" << database;
    }
    sentry_options_set_database_path(options, QFile::encodeName(database).constData());

    const QString handler = resolveCrashpadHandlerPath();
    if (handler.isEmpty()) {
        qWarning() << "Failed to resolve the Sentry crash handler path.";
    } else {
        sentry_options_set_handler_path(options, QFile::encodeName(handler).constData());
        qInfo().noquote() << "Sentry crash handler path:" << handler;
    }

    sentry_options_set_release(options, kRelease);
    sentry_options_set_environment(options, kEnvironment);
    sentry_options_set_debug(options, readCrashReportSwitches().debug ? 1 : 0);
    // Only crashes and the diagnostic event are reported: a run that ends
    // normally sends nothing.
    sentry_options_set_auto_session_tracking(options, 0);

    // The uploader becomes the transport's state, and transportFree deletes it.
    auto* uploader = new EnvelopeUploader(endpoint);
    sentry_transport_t* transport = sentry_transport_new(&transportSend);
    sentry_transport_set_state(transport, uploader);
    sentry_transport_set_startup_func(transport, &transportStartup);
    sentry_transport_set_shutdown_func(transport, &transportShutdown);
    sentry_transport_set_free_func(transport, &transportFree);
    sentry_options_set_transport(options, transport);
    // Set before sentry_init and cleared again when init returns non-zero, so
    // sendSentryDiagnosticEvent then refuses to wait on it.
    g_uploader = uploader;

    qInfo().noquote() << "Sentry database path:" << database;
    qInfo().noquote() << "Sentry release:" << kRelease;

    const int result = sentry_init(options);
    if (result != 0) {
        g_uploader = nullptr;
    }
    return result;
}

bool sendSentryDiagnosticEvent()
{
    sentry_value_t event =
        sentry_value_new_message_event(SENTRY_LEVEL_WARNING, "kivo.sentry", "KiVO Sentry diagnostic event");
    sentry_value_t tags = sentry_value_new_object();
    sentry_value_set_by_key(tags, "diagnostic", sentry_value_new_string("startup-test"));
    sentry_value_set_by_key(event, "tags", tags);

    const sentry_uuid_t id = sentry_capture_event(event);
    // A nil id means the SDK did not take the event. A null uploader means initialization failed
    // or the transport was already freed.
    if (sentry_uuid_is_nil(&id) || g_uploader == nullptr) {
        qWarning() << "Sentry diagnostic event was rejected before transport.";
        return false;
    }
    // Room for 36 characters of UUID text plus the terminator.
    char idText[37];
    sentry_uuid_as_string(&id, idText);
    qInfo().noquote() << "Sentry diagnostic event queued:" << idText;

    // True only if the queue drained within the timeout and every post since the last wait got a
    // 2xx answer.
    if (g_uploader->waitIdle(kDiagnosticFlushTimeoutMs)) {
        qInfo() << "Sentry diagnostic event transport queue flushed.";
        return true;
    }
    qWarning() << "Sentry diagnostic event flush timed out:" << 1;
    return false;
}

void closeSentry()
{
    // Shuts the SDK down; with the transport registered above, this ends in transportShutdown and
    // then transportFree.
    sentry_close();
}
