// What the address space has room for, asked before a step that a library takes in a way that
// cannot fail softly: OpenBLAS ends the process when it cannot map a buffer, and a oneTBB worker
// that cannot start another worker ends it too. Under an address-space limit (`ulimit -v`,
// RLIMIT_AS) or a strict overcommit policy the step is then left out or refused beforehand.
#pragma once

#include <cstddef>

namespace faskel {

// Whether `bytes` can be mapped now: maps them (private, readable and writable, as thread stacks
// and the library's buffers are, so that both kinds of limit count them) and returns them at once.
// Nothing is touched, so nothing is committed to memory. The answer holds only for as long as no
// other thread maps more.
[[nodiscard]] bool can_map(std::size_t bytes) noexcept;

}  // namespace faskel
