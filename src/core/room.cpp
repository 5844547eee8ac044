#include "core/room.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace faskel {
namespace {

bool map_probe(std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

// The threads of this process that the kernel counts now (the "Threads:" line of
// /proc/self/status), or -1 where that cannot be read.
long counted_threads() noexcept {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[8192];
  std::size_t size = 0;
  while (size < sizeof(text) - 1) {
    const ssize_t got = read(fd, text + size, sizeof(text) - 1 - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  text[size] = '\0';
  const char* line = std::strstr(text, "\nThreads:");
  if (line == nullptr) return -1;
  return std::strtol(line + std::strlen("\nThreads:"), nullptr, 10);
}

void* hold(void* open) {
  static_cast<std::atomic<bool>*>(open)->wait(false);
  return nullptr;
}

// A thread's stack while it is probed; it runs nothing but a wait.
constexpr std::size_t kProbeStackBytes = std::size_t{256} << 10;

// How long to wait for the kernel to stop counting the probe's threads. A joined thread has left
// user space, but the kernel releases it (and with it its count against RLIMIT_NPROC and the
// cgroup's pids) a moment later; a thread that another part of the process starts meanwhile
// would keep the count up until the deadline.
constexpr long kReleaseWaitNanoseconds = 20'000'000;

long long now_nanoseconds() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::size_t thread_probe(std::size_t most) noexcept {
  if (most == 0) return 0;
  std::unique_ptr<pthread_t[]> threads(new (std::nothrow) pthread_t[most]);
  if (!threads) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setstacksize(&attr, kProbeStackBytes);
  const long before = counted_threads();
  // The probe's threads take no signal meant for the process.
  sigset_t all, mask;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &mask) == 0;
  std::atomic<bool> open{false};
  std::size_t started = 0;
  while (started < most && pthread_create(&threads[started], &attr, hold, &open) == 0) ++started;
  if (masked) pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  pthread_attr_destroy(&attr);
  open.store(true);
  open.notify_all();
  for (std::size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  if (started > 0 && before >= 0) {
    const long long deadline = now_nanoseconds() + kReleaseWaitNanoseconds;
    while (counted_threads() > before && now_nanoseconds() < deadline) {
      const timespec pause{0, 20'000};
      nanosleep(&pause, nullptr);
    }
  }
  return started;
}

RoomProbes probes{map_probe, thread_probe};

bool limited(int resource) noexcept {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The kernel's overcommit policy is strict (2: commit no more than the swap and a part of memory).
bool strict_overcommit() noexcept {
  const int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char policy = '\0';
  const ssize_t got = read(fd, &policy, 1);
  close(fd);
  return got == 1 && policy == '2';
}

}  // namespace

bool mappings_can_be_refused() noexcept {
  return limited(RLIMIT_AS) || limited(RLIMIT_DATA) || strict_overcommit();
}

bool can_map(std::size_t bytes) noexcept { return probes.can_map(bytes); }

std::size_t startable_threads(std::size_t most) noexcept { return probes.startable_threads(most); }

RoomProbes replace_room_probes(const RoomProbes& replacement) noexcept {
  const RoomProbes previous = probes;
  probes = replacement;
  return previous;
}

}  // namespace faskel
