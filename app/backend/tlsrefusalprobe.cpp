/*
 * Tests whether a host that presents the pinned certificate refuses this client's certificate. It
 * runs one TLS handshake with the client identity over a raw non-blocking socket. OpenSSL
 * callbacks write into a ProbeState attached to the SSL object: the peer's leaf certificate, the
 * first fatal alert read, and whether a session ticket arrived. The result is true only when a
 * refusal alert came from a peer whose certificate is byte-equal to the pinned one. One deadline,
 * started at entry, bounds the connect and every wait; any setup, connect or timeout failure gives
 * false.
 */
#include "backend/tlsrefusalprobe.h"

#include "backend/clientidentity.h"
#include "backend/opensslptr.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// TLS alerts by which a server refuses the client's certificate.
bool isClientCertificateAlert(int alert)
{
    switch (alert) {
    case 42:  // bad_certificate
    case 43:  // unsupported_certificate
    case 44:  // certificate_revoked
    case 45:  // certificate_expired
    case 46:  // certificate_unknown
    case 48:  // unknown_ca
    case 49:  // access_denied
    case 116: // certificate_required
        return true;
    default:
        return false;
    }
}

// alert stays -1, which is outside the refusal list, until a fatal alert is read.
struct ProbeState {
    OpenSslPtr<X509> peer;
    int alert = -1;
    bool ticket = false;
};

int stateIndex()
{
    // The static initializer allocates the ex-data slot once per process, and every probe shares
    // it.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

ProbeState* stateOf(const SSL* ssl)
{
    return static_cast<ProbeState*>(SSL_get_ex_data(ssl, stateIndex()));
}

// Notes the peer's own certificate; the comparison with the pinned one is
// made afterwards, so the chain is never refused here.
int notePeer(int, X509_STORE_CTX* context)
{
    // Only the first depth-0 certificate is kept. X509_up_ref gives the state its own reference,
    // which OpenSslPtr later frees; returning 1 lets the handshake reach the server's verdict.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ProbeState* state = ssl != nullptr ? stateOf(ssl) : nullptr;
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (state != nullptr && !state->peer && X509_STORE_CTX_get_error_depth(context) == 0 && certificate != nullptr &&
        X509_up_ref(certificate) == 1) {
        state->peer.reset(certificate);
    }
    return 1;
}

void noteAlert(const SSL* ssl, int where, int value)
{
    ProbeState* state = stateOf(ssl);
    // The value packs the alert level in its high byte and the description in its low byte; only
    // the first fatal alert read is kept.
    if (state != nullptr && (where & SSL_CB_READ_ALERT) != 0 && (value >> 8) == SSL3_AL_FATAL && state->alert < 0) {
        state->alert = value & 0xff;
    }
}

int noteTicket(SSL* ssl, SSL_SESSION*)
{
    if (ProbeState* state = stateOf(ssl)) {
        state->ticket = true;
    }
    // Returning 0 tells OpenSSL that the callback kept no reference to the session.
    return 0;
}

int connectWithin(const QString& host, quint16 port, const QElapsedTimer& clock, int timeoutMs)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int started = connect(fd, at->ai_addr, at->ai_addrlen);
        bool connected = started == 0;
        if (started != 0 && errno == EINPROGRESS) {
            pollfd item {fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof(error);
            // The remaining time is clamped at 0, so once the deadline is spent poll returns at
            // once and the address counts as failed.
            const int left = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
            connected = poll(&item, 1, left) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                        error == 0;
        }
        if (!connected) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    // The result is -1 when resolution fails or no address connects in time; otherwise the caller
    // owns the open descriptor.
    return fd;
}

// Waits for the socket to become ready for what the TLS layer wants.
bool waitFor(int fd, SSL* ssl, int result, const QElapsedTimer& clock, int timeoutMs)
{
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return false;
    }
    // All waits draw on one deadline; once it has passed, no further poll is made.
    const int left = int(timeoutMs - clock.elapsed());
    if (left <= 0) {
        return false;
    }
    pollfd item {fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&item, 1, left) == 1;
}

}

bool peerRefusesClientCertificate(const QString& host, quint16 port, const QSslCertificate& pinned, int timeoutMs)
{
    // A null pin or port 0 gives false without touching the network.
    if (pinned.isNull() || port == 0) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();

    const ClientIdentity& identity = ClientIdentity::get();
    const QByteArray certificatePem = identity.pemCertificate();
    const QByteArray keyPem = identity.pemPrivateKey();
    // Each temporary BIO lives until the end of its statement, which is long enough for the PEM
    // read.
    OpenSslPtr<X509> certificate(PEM_read_bio_X509(readOnlyBio(certificatePem).get(), nullptr, nullptr, nullptr));
    OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(readOnlyBio(keyPem).get(), nullptr, nullptr, nullptr));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!certificate || !key || !context || SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
        return false;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, notePeer);
    SSL_CTX_set_info_callback(context.get(), noteAlert);
    // Client session caching must be on for the new-session callback to fire; turning off the
    // internal store keeps the probe's sessions out of the cache.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context.get(), noteTicket);

    const int fd = connectWithin(host, port, clock, timeoutMs);
    if (fd < 0) {
        return false;
    }
    ProbeState state;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // The descriptor is closed by hand, because freeing the SSL object leaves a descriptor set
    // with SSL_set_fd open.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_set_ex_data(ssl.get(), stateIndex(), &state) != 1) {
        close(fd);
        return false;
    }
    // The handshake; with TLS 1.2 a refusal ends it.
    int result = 0;
    // The loop repeats while OpenSSL only needs the socket to become readable or writable. It
    // stops on success, on any other error, or at the deadline.
    while ((result = SSL_connect(ssl.get())) != 1 && waitFor(fd, ssl.get(), result, clock, timeoutMs)) {
    }
    // With TLS 1.3 the verdict follows the handshake: an alert, or tickets.
    if (result == 1 && SSL_version(ssl.get()) >= TLS1_3_VERSION) {
        char byte = 0;
        // Reading one byte makes OpenSSL process post-handshake messages. The loop ends on an
        // alert, a ticket, received data, an error or the deadline.
        while (!state.ticket && state.alert < 0) {
            result = SSL_read(ssl.get(), &byte, 1);
            if (result > 0 || !waitFor(fd, ssl.get(), result, clock, timeoutMs)) {
                break;
            }
        }
    }
    // The state pointer is cleared before freeing, so a callback run during teardown finds no
    // state and does nothing.
    SSL_set_ex_data(ssl.get(), stateIndex(), nullptr);
    ssl.reset();
    close(fd);

    // A missing peer certificate, or an alert outside the refusal list, gives false.
    if (!state.peer || !isClientCertificateAlert(state.alert)) {
        return false;
    }
    const QByteArray pinnedDer = pinned.toDer();
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER buffer because `der` starts null; OPENSSL_free releases it.
    const int length = i2d_X509(state.peer.get(), &der);
    const bool samePeer = length > 0 && QByteArray(reinterpret_cast<const char*>(der), length) == pinnedDer;
    OPENSSL_free(der);
    return samePeer;
}
