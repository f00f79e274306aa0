/*
 * Translates between the system's errno values and the core's socket error codes through one table
 * of pairs, searched linearly in both directions, and maps getaddrinfo() results onto the same
 * codes. lastSocketError and setLastSocketError read and write the calling thread's errno through
 * that table, so a code stored with one comes back unchanged from the other when the table lists
 * it.
 */
#include "core/socketerrors.h"

#include <errno.h>
#include <netdb.h>

// One pair of the table; lookups match on either field and the first matching entry wins.
typedef struct ERRNO_CODE {
    int errnoValue;
    int code;
} ERRNO_CODE;

// EAGAIN and EWOULDBLOCK are one value on Linux. EPIPE is what Linux reports
// for a send on a connection the peer has reset.
static const ERRNO_CODE errnoCodes[] = {
    {ENOMEM, SOCKERR_NOT_ENOUGH_MEMORY},
    {EINTR, SOCKERR_INTR},
    {EBADF, SOCKERR_BADF},
    {EACCES, SOCKERR_ACCES},
    {EFAULT, SOCKERR_FAULT},
    {EINVAL, SOCKERR_INVAL},
    {EMFILE, SOCKERR_MFILE},
    {EWOULDBLOCK, SOCKERR_WOULDBLOCK},
    {EINPROGRESS, SOCKERR_INPROGRESS},
    {EALREADY, SOCKERR_ALREADY},
    {ENOTSOCK, SOCKERR_NOTSOCK},
    {EDESTADDRREQ, SOCKERR_DESTADDRREQ},
    {EMSGSIZE, SOCKERR_MSGSIZE},
    {EPROTOTYPE, SOCKERR_PROTOTYPE},
    {ENOPROTOOPT, SOCKERR_NOPROTOOPT},
    {EPROTONOSUPPORT, SOCKERR_PROTONOSUPPORT},
    {ESOCKTNOSUPPORT, SOCKERR_SOCKTNOSUPPORT},
    {EOPNOTSUPP, SOCKERR_OPNOTSUPP},
    {EPFNOSUPPORT, SOCKERR_PFNOSUPPORT},
    {EAFNOSUPPORT, SOCKERR_AFNOSUPPORT},
    {EADDRINUSE, SOCKERR_ADDRINUSE},
    {EADDRNOTAVAIL, SOCKERR_ADDRNOTAVAIL},
    {ENETDOWN, SOCKERR_NETDOWN},
    {ENETUNREACH, SOCKERR_NETUNREACH},
    {ENETRESET, SOCKERR_NETRESET},
    {ECONNABORTED, SOCKERR_CONNABORTED},
    {ECONNRESET, SOCKERR_CONNRESET},
    {ENOBUFS, SOCKERR_NOBUFS},
    {EISCONN, SOCKERR_ISCONN},
    {ENOTCONN, SOCKERR_NOTCONN},
    {ESHUTDOWN, SOCKERR_SHUTDOWN},
    {ETOOMANYREFS, SOCKERR_TOOMANYREFS},
    {ETIMEDOUT, SOCKERR_TIMEDOUT},
    {ECONNREFUSED, SOCKERR_CONNREFUSED},
    {ELOOP, SOCKERR_LOOP},
    {ENAMETOOLONG, SOCKERR_NAMETOOLONG},
    {EHOSTDOWN, SOCKERR_HOSTDOWN},
    {EHOSTUNREACH, SOCKERR_HOSTUNREACH},
    {EPIPE, SOCKERR_CONNRESET},
};

int socketErrorFromErrno(int errnoValue)
{
    for (const ERRNO_CODE& entry : errnoCodes) {
        if (entry.errnoValue == errnoValue) {
            return entry.code;
        }
    }
    return errnoValue;
}

int errnoFromSocketError(int code)
{
    // SOCKERR_CONNRESET is listed twice; the first entry wins, so it always turns back into
    // ECONNRESET, never EPIPE.
    for (const ERRNO_CODE& entry : errnoCodes) {
        if (entry.code == code) {
            return entry.errnoValue;
        }
    }
    // A code with no entry, such as SOCKERR_TRY_AGAIN, becomes an errno of the same number.
    return code;
}

int lastSocketError(void)
{
    return socketErrorFromErrno(errno);
}

void setLastSocketError(int code)
{
    errno = errnoFromSocketError(code);
}

int resolverErrorCode(int gaiResult)
{
    switch (gaiResult) {
    case 0:
        return 0;
    case EAI_AGAIN:
        return SOCKERR_TRY_AGAIN;
    case EAI_BADFLAGS:
        return SOCKERR_INVAL;
    case EAI_FAIL:
        return SOCKERR_NO_RECOVERY;
    case EAI_FAMILY:
        return SOCKERR_AFNOSUPPORT;
    case EAI_MEMORY:
        return SOCKERR_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
        return SOCKERR_HOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return SOCKERR_NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return SOCKERR_NO_DATA;
#endif
    case EAI_SERVICE:
        return SOCKERR_TYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
        return SOCKERR_SOCKTNOSUPPORT;
    // EAI_SYSTEM means the cause is in errno, so the errno's code is returned instead of a
    // resolver code.
    case EAI_SYSTEM:
        return lastSocketError();
    // Any other result is reported as an unrecoverable resolver failure.
    default:
        return SOCKERR_NO_RECOVERY;
    }
}
