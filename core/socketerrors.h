#pragma once

// The core's socket error codes. They keep the Windows socket numbers (10060
// for a timeout, 10061 for a refused connection, ...) because callers compare
// against them and messages show them. This file is the one place where the
// system's errno values and resolver results are turned into these codes.

#define SOCKERR_NOT_ENOUGH_MEMORY 8
#define SOCKERR_INTR 10004
#define SOCKERR_BADF 10009
#define SOCKERR_ACCES 10013
#define SOCKERR_FAULT 10014
#define SOCKERR_INVAL 10022
#define SOCKERR_MFILE 10024
#define SOCKERR_WOULDBLOCK 10035
#define SOCKERR_INPROGRESS 10036
#define SOCKERR_ALREADY 10037
#define SOCKERR_NOTSOCK 10038
#define SOCKERR_DESTADDRREQ 10039
#define SOCKERR_MSGSIZE 10040
#define SOCKERR_PROTOTYPE 10041
#define SOCKERR_NOPROTOOPT 10042
#define SOCKERR_PROTONOSUPPORT 10043
#define SOCKERR_SOCKTNOSUPPORT 10044
#define SOCKERR_OPNOTSUPP 10045
#define SOCKERR_PFNOSUPPORT 10046
#define SOCKERR_AFNOSUPPORT 10047
#define SOCKERR_ADDRINUSE 10048
#define SOCKERR_ADDRNOTAVAIL 10049
#define SOCKERR_NETDOWN 10050
#define SOCKERR_NETUNREACH 10051
#define SOCKERR_NETRESET 10052
#define SOCKERR_CONNABORTED 10053
#define SOCKERR_CONNRESET 10054
#define SOCKERR_NOBUFS 10055
#define SOCKERR_ISCONN 10056
#define SOCKERR_NOTCONN 10057
#define SOCKERR_SHUTDOWN 10058
#define SOCKERR_TOOMANYREFS 10059
#define SOCKERR_TIMEDOUT 10060
#define SOCKERR_CONNREFUSED 10061
#define SOCKERR_LOOP 10062
#define SOCKERR_NAMETOOLONG 10063
#define SOCKERR_HOSTDOWN 10064
#define SOCKERR_HOSTUNREACH 10065
#define SOCKERR_TYPE_NOT_FOUND 10109
#define SOCKERR_HOST_NOT_FOUND 11001
#define SOCKERR_TRY_AGAIN 11002
#define SOCKERR_NO_RECOVERY 11003
#define SOCKERR_NO_DATA 11004

// The code of an errno value; 0 stays 0, and a value without a socket
// meaning is passed on unchanged.
int socketErrorFromErrno(int errnoValue);

// The errno value of a code (the reverse of socketErrorFromErrno).
int errnoFromSocketError(int code);

// The calling thread's last socket error (its errno, as a code).
int lastSocketError(void);

// Makes `code` the calling thread's last socket error.
void setLastSocketError(int code);

// The code of a getaddrinfo() result (0 stays 0).
int resolverErrorCode(int gaiResult);
