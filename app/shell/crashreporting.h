#pragma once

#include <QString>

// Crash reports. The crash-report SDK runs in-process: on a fatal signal it
// stores the crash event in its database directory, and the next start sends
// what earlier runs left there. Events travel as envelopes over HTTP(S) to the
// ingest address of the DSN (setting "endpoints/crashReportDsn").
//
// All functions run on the main thread during start-up and shut-down.

// The directory below which the SDK keeps its database: the current directory
// in portable mode; else "QuoRel/KiVOClient" below LOCALAPPDATA when that is
// set; else "KiVO" in the user's private temporary directory.
QString crashReportRoot(bool portable);

// Starts crash reporting. 0 when it started, else non-zero (the SDK's result,
// or -1 when the DSN is unusable).
int initializeSentry(bool portable);

// Full path of the out-of-process crash handler beside the executable, or an
// empty string when the executable's path is unknown. The in-process backend
// built here does not need it.
QString resolveCrashpadHandlerPath();

// Captures the start-up diagnostic event and waits up to 10 s until it has been
// delivered. True when the ingest accepted it in time.
bool sendSentryDiagnosticEvent();

// Shuts crash reporting down; call once, only after initializeSentry gave 0.
void closeSentry();

// The three switches of the environment; only the exact text "1" turns one on.
struct CrashReportSwitches {
    bool debug = false;          // KIVO_SENTRY_DEBUG, or either diagnostic switch
    bool diagnostic = false;     // KIVO_SENTRY_DIAGNOSTIC, or diagnostic-only
    bool diagnosticOnly = false; // KIVO_SENTRY_DIAGNOSTIC_ONLY
};
CrashReportSwitches readCrashReportSwitches();

// Where an envelope for `dsn` is posted and the authentication header value it
// carries; both empty when the DSN lacks a scheme, key, host or project.
struct EnvelopeEndpoint {
    QString url;
    QString authHeader;
};
EnvelopeEndpoint envelopeEndpointForDsn(const QString& dsn);
