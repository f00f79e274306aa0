#pragma once

namespace platform {

// Whether the processor has AES instructions (the Arm v8 cryptography
// extension, or AES-NI on x86).
bool cpuHasAesInstructions();

}
