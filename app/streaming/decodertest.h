#pragma once

// The decoder test of the launcher's machine description, run by the stream
// program on the launcher's behalf ("--test-decoders"): the launcher links no
// decoders. SDL's video subsystem is started for a hidden test window, the
// decoders are tried on it, and the result goes to standard output as
// SystemProperties::formatDecoderSupport writes it. Returns the exit code:
// 0, or 1 when SDL's video could not start.
int runDecoderTest();
