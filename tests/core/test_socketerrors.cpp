/*
 * Checks the two-way translation between errno values and the Windows socket error numbers the
 * core reports, plus the translation of resolver results. Each listed pair must map both ways.
 * Setting a Windows number as the last socket error must also leave the matching errno in place.
 */
#include "core/socketerrors.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <netdb.h>

namespace {

TEST(CoreSocketErrors, ErrnoValuesMapToTheWindowsNumbersAndBack)
{
    const struct {
        int errnoValue;
        int code;
    } cases[] = {
        {0, 0},
        {EINTR, 10004},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},
        {EMSGSIZE, 10040},
        {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNRESET, 10054},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socketErrorFromErrno(c.errnoValue), c.code) << "errno " << c.errnoValue;
        EXPECT_EQ(errnoFromSocketError(c.code), c.errnoValue) << "code " << c.code;
        setLastSocketError(c.code);
        EXPECT_EQ(lastSocketError(), c.code);
        EXPECT_EQ(errno, c.errnoValue);
    }
    // Both names share one value here, so the single EWOULDBLOCK row covers EAGAIN too.
    EXPECT_EQ(EAGAIN, EWOULDBLOCK);
    // A send on a connection the peer reset reads as a reset.
    EXPECT_EQ(socketErrorFromErrno(EPIPE), SOCKERR_CONNRESET);
    // Values without a socket meaning pass through unchanged.
    EXPECT_EQ(socketErrorFromErrno(ENOENT), ENOENT);
}

TEST(CoreSocketErrors, ResolverResultsMapToTheWindowsNumbers)
{
    EXPECT_EQ(resolverErrorCode(0), 0);
    EXPECT_EQ(resolverErrorCode(EAI_NONAME), SOCKERR_HOST_NOT_FOUND);
    EXPECT_EQ(resolverErrorCode(EAI_AGAIN), SOCKERR_TRY_AGAIN);
    EXPECT_EQ(resolverErrorCode(EAI_FAIL), SOCKERR_NO_RECOVERY);
    EXPECT_EQ(resolverErrorCode(EAI_FAMILY), SOCKERR_AFNOSUPPORT);
    EXPECT_EQ(resolverErrorCode(EAI_MEMORY), SOCKERR_NOT_ENOUGH_MEMORY);
    errno = ECONNREFUSED;
    // EAI_SYSTEM defers to errno, so the errno set just above decides the code.
    EXPECT_EQ(resolverErrorCode(EAI_SYSTEM), SOCKERR_CONNREFUSED);
}

}
