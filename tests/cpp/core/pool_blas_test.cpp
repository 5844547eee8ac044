#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/info.h>

#include "core/blas.h"
#include "core/buffer_gate.h"
#include "core/pool.h"
#include "core/room.h"

namespace faskel {
namespace {

TEST(Pool, ParallelForCoversEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 7u, 5000u, 100003u}) {
    std::vector<int> hits(n, 0);
    parallel_for(n, 64, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) hits[i] += 1;
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
  }
}

TEST(Pool, ExceptionsReachTheCaller) {
  EXPECT_THROW(parallel_chunks(64, [](std::size_t c) {
                 if (c == 37) throw std::runtime_error("chunk failed");
               }),
               std::runtime_error);
}

// A fork while another thread runs an operation of the pool: the workers cannot be ended then, so
// the child runs its operations inline, covering every index, and never waits for the workers it
// does not have (a hang ends it by the alarm).
TEST(Pool, AChildForkedDuringAnOperationRunsInline) {
  parallel_for(100000, 64, [](std::size_t, std::size_t) {});  // the workers are running
  std::atomic<bool> inside{false}, release{false};
  std::thread busy([&] {
    parallel_chunks(64, [&](std::size_t) {
      inside = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    std::vector<int> hits(100003, 0);
    parallel_for(hits.size(), 64, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) hits[i] += 1;
    });
    bool once = true;
    for (int h : hits) once = once && h == 1;
    _exit(once ? 0 : 1);
  }
  release = true;
  busy.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::size_t process_threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// The workers that the pool wants on this machine.
std::size_t wanted_workers() {
  const std::size_t hardware = static_cast<std::size_t>(tbb::info::default_concurrency());
  return std::min(pool_concurrency(), hardware) - 1;
}

// Runs `body` in a child made by fork, where the pool starts anew (a fork ends its workers), and
// expects it to exit with status 0; a hang ends it by the alarm.
template <class Body>
void in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::atomic<std::size_t> startable_now{0};
std::size_t fake_startable(std::size_t most) noexcept { return std::min(most, startable_now.load()); }
bool fake_can_map(std::size_t) noexcept { return true; }

// Workers are admitted only as far as threads can start, one kept for whatever else starts one,
// and the rest once the room is there again; with no room at all the work runs inline.
TEST(Pool, AdmitsTheWorkersThatThreadsCanBeStartedFor) {
  parallel_for(100000, 64, [](std::size_t, std::size_t) {});
  const std::size_t wanted = wanted_workers();
  if (wanted < 1) GTEST_SKIP() << "needs a pool of two threads or more";
  in_child([&] {
    replace_room_probes({fake_can_map, fake_startable});
    const std::size_t before = process_threads();
    std::vector<int> hits(100003, 0);
    auto cover = [&] {
      parallel_for(hits.size(), 64, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) hits[i] += 1;
      });
    };
    // Workers admitted without a limit in sight are not waited for: oneTBB starts them as work
    // asks for them, and a short operation may end before every one has started.
    auto threads_come_to = [](std::size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (process_threads() != n && std::chrono::steady_clock::now() < deadline) {
        parallel_for(100000, 64, [](std::size_t, std::size_t) { std::this_thread::yield(); });
      }
      return process_threads() == n;
    };
    bool ok = true;
    startable_now = 0;
    cover();
    ok = ok && process_threads() == before;
    startable_now = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the pause between probes
    cover();
    ok = ok && process_threads() == before + 1;  // two could start: one is kept in reserve
    startable_now = 1000;
    cover();  // within the pause: no probe
    ok = ok && process_threads() == before + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cover();
    ok = ok && threads_come_to(before + wanted);
    for (int h : hits) ok = ok && h == 4;
    return ok;
  });
}

TEST(Room, StartableThreadsCountsThreadsThatRunTogether) {
  EXPECT_EQ(startable_threads(0), 0u);
  const std::size_t before = process_threads();
  EXPECT_EQ(startable_threads(5), 5u);
  // The probe's threads are gone, for the kernel too, when it returns.
  EXPECT_EQ(process_threads(), before);
}

// A soft limit on the address space or on the data segment is seen at once, and so is its end.
TEST(Room, MappingsCanBeRefusedUnderEitherLimit) {
  rlimit as{}, data{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &data), 0);
  if (as.rlim_max != RLIM_INFINITY || data.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "a hard limit is set";
  if (mappings_can_be_refused()) GTEST_SKIP() << "the kernel does not overcommit";
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    // Finite, but beyond any address space, so that nothing else here can fail for it.
    rlimit limited{rlim_t{1} << 62, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(resource, &limited), 0);
    EXPECT_TRUE(mappings_can_be_refused()) << resource;
    limited.rlim_cur = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(resource, &limited), 0);
    EXPECT_FALSE(mappings_can_be_refused()) << resource;
  }
}

std::atomic<std::size_t> room_now{0};
std::atomic<std::size_t> map_probes{0};
bool fake_room(std::size_t bytes) noexcept {
  map_probes.fetch_add(1);
  return bytes <= room_now.load();
}

// The gate's paths, each in a thread of its own (a thread's first pass asks for its own room once):
// with no room and no buffer it fails; with a buffer taken and no room for another it waits until
// the buffer is returned; with buffers for every caller it asks nothing more.
TEST(BufferGate, FailsWaitsOrGoesStraightIn) {
  const RoomProbes real = replace_room_probes({fake_room, fake_startable});
  constexpr std::size_t kBuffer = 1000, kThread = 10;
  BufferGate gate(kBuffer, kThread, 2);
  auto in_thread = [](auto body) { std::thread(body).join(); };

  room_now = kThread;  // room for a thread, none for a buffer
  in_thread([&] { EXPECT_THROW(gate.pass([] {}), std::bad_alloc); });
  EXPECT_EQ(gate.buffers(), 0u);
  in_thread([&] { EXPECT_THROW(gate.pass([] {}), std::bad_alloc); });  // and again, not worse

  room_now = 0;  // not even room for a thread's first call
  in_thread([&] { EXPECT_THROW(gate.pass([] { ADD_FAILURE() << "ran without room"; }), std::bad_alloc); });

  room_now = kBuffer;
  std::atomic<bool> inside{false}, release{false}, second_done{false};
  std::thread first([&] {
    gate.pass([&] {
      inside = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!inside) std::this_thread::yield();
  EXPECT_EQ(gate.buffers(), 1u);
  room_now = kThread;  // the one buffer is taken and there is no room for a second
  std::thread second([&] {
    gate.pass([&] { second_done = true; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done) << "went in without a buffer";
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(second_done);
  EXPECT_EQ(gate.buffers(), 1u);

  room_now = kBuffer;
  in_thread([&] {
    std::atomic<bool> held{false}, go{false};
    std::thread other([&] {
      gate.pass([&] {
        held = true;
        while (!go) std::this_thread::yield();
      });
    });
    while (!held) std::this_thread::yield();
    gate.pass([] {});  // a second buffer: now the bound of two callers is reached
    go = true;
    other.join();
  });
  EXPECT_EQ(gate.buffers(), 2u);
  gate.pass([] {});  // this thread's first pass asks for the thread's room, and for nothing else
  room_now = 0;
  map_probes = 0;
  gate.pass([] {});
  gate.pass([] {});
  EXPECT_EQ(map_probes.load(), 0u);
  replace_room_probes(real);
}

// Many threads calling BLAS at once must get the bits of sequential calls.
TEST(Blas, ConcurrentCallsGiveSequentialBits) {
  const std::size_t m = 96, n = 80, k = 64, calls = 64;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(calls * m * k), b(n * k);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  std::vector<float> serial(calls * m * n), concurrent(calls * m * n);
  for (std::size_t c = 0; c < calls; ++c) {
    blas::gemm_nt(m, n, k, a.data() + c * m * k, k, b.data(), k, serial.data() + c * m * n, n);
  }
  parallel_chunks(calls, [&](std::size_t c) {
    blas::gemm_nt(m, n, k, a.data() + c * m * k, k, b.data(), k, concurrent.data() + c * m * n, n);
  });
  EXPECT_EQ(0, std::memcmp(serial.data(), concurrent.data(), serial.size() * sizeof(float)));
}

// The library is the pthread build, and each call runs in the calling thread alone.
TEST(Blas, LibraryIsThePthreadBuildSetToOneThread) {
  EXPECT_EQ(blas::library_threads(), 1);
}

// What the bridge asks of a library it loads: the pthread build, never a sequential or OpenMP one
// (OpenMP set to one thread is not safe under concurrent callers either).
TEST(Blas, OnlyThePthreadBuildIsAccepted) {
  struct Case {
    int parallel;
    const char* config;
    bool accepted;
  };
  const Case cases[] = {
      {1, "OpenBLAS 0.3.34.481.6 DYNAMIC_ARCH NO_AFFINITY SkylakeX MAX_THREADS=64", true},
      {1, "OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY SkylakeX MAX_THREADS=64", true},
      {0, "OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY SkylakeX SINGLE_THREADED", false},
      {1, "OpenBLAS 0.3.21 DYNAMIC_ARCH SkylakeX SINGLE_THREADED", false},
      {0, "OpenBLAS 0.3.21 DYNAMIC_ARCH SkylakeX MAX_THREADS=64", false},
      {2, "OpenBLAS 0.3.21 USE_OPENMP DYNAMIC_ARCH SkylakeX MAX_THREADS=64", false},
      {1, nullptr, true},
  };
  for (const Case& c : cases) {
    const std::string why = blas::unsafe_build(c.parallel, c.config);
    EXPECT_EQ(why.empty(), c.accepted) << c.parallel << " " << (c.config ? c.config : "(none)");
    if (!c.accepted) {
      EXPECT_NE(why.find("not safe under concurrent callers"), std::string::npos) << why;
    }
  }
}

TEST(Blas, GemvAgreesWithALoop) {
  const std::size_t m = 5, n = 3;
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<float> x = {1, 0.5f, -1}, y(m);
  blas::gemv(m, n, a.data(), n, x.data(), y.data());
  for (std::size_t i = 0; i < m; ++i) {
    EXPECT_FLOAT_EQ(y[i], a[i * n] + 0.5f * a[i * n + 1] - a[i * n + 2]);
  }
}

}  // namespace
}  // namespace faskel
