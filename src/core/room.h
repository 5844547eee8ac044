// What the process has room for, asked before a step that a library takes in a way that cannot
// fail softly: OpenBLAS ends the process when it cannot map a buffer, and a oneTBB worker that
// cannot start another worker ends it too. Under an address-space limit (`ulimit -v`, RLIMIT_AS),
// a strict overcommit policy or a limit on the number of threads (RLIMIT_NPROC, a cgroup's
// pids.max) the step is then left out or refused beforehand.
//
// The answers hold only for as long as nothing else maps memory or starts threads; the callers
// keep a margin for that.
#pragma once

#include <cstddef>

namespace faskel {

// Room kept beyond what a step is known to map, for what other threads map meanwhile.
inline constexpr std::size_t kRoomMarginBytes = std::size_t{8} << 20;

// Whether `bytes` can be mapped now: maps them (private, readable and writable, as thread stacks
// and the library's buffers are, so that both kinds of limit count them) and returns them at once.
// Nothing is touched, so nothing is committed to memory.
[[nodiscard]] bool can_map(std::size_t bytes) noexcept;

// Whether a mapping can be refused for want of room, as can_map would find: RLIMIT_AS or
// RLIMIT_DATA is finite, or the kernel does not overcommit (vm.overcommit_memory is 2). Otherwise
// the address space of a 64-bit process has room for whatever it maps.
[[nodiscard]] bool mappings_can_be_refused() noexcept;

// How many threads, up to `most`, can run at once beside the process's threads now: starts them
// (with small stacks), holds them until the last has started, ends them and waits until the kernel
// no longer counts them, so that threads started next find the room they had.
[[nodiscard]] std::size_t startable_threads(std::size_t most) noexcept;

// The probes above, replaceable so that tests can give the pool and the BLAS bridge any room.
struct RoomProbes {
  bool (*can_map)(std::size_t bytes) noexcept;
  std::size_t (*startable_threads)(std::size_t most) noexcept;
};

// Puts `probes` in place of the current ones and returns those; not for use while another thread
// may probe.
RoomProbes replace_room_probes(const RoomProbes& probes) noexcept;

}  // namespace faskel
