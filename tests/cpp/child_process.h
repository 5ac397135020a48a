// Child-process helpers for the C++ tests: counting the process's threads, capping its
// address space, and running a check in a child made by fork(), where the parent's pools
// exist as the fork left them but none of their threads do.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quivex::testing_support {

inline std::size_t os_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Waits (bounded) until the process is back to `expected` threads: a joined thread can take
// a moment to leave /proc.
inline bool threads_back_to(std::size_t expected) {
  for (int i = 0; i < 2000; ++i) {
    if (os_thread_count() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A field of /proc/self/status in KiB (VmSize, VmHWM, ...), or -1.
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Caps the address space at its present size plus `headroom` bytes, so that only a few
// thread stacks (8 MiB each) still fit. Only for a child process.
inline bool cap_address_space(std::size_t headroom) {
  const long vm_kib = status_kib("VmSize");
  if (vm_kib < 0) return false;
  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(vm_kib) * 1024 + headroom;
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

// Runs body() in a child made by fork() and expects it to return true; a child that crashes,
// fails or is still running after `limit_s` seconds (killed by an alarm) fails the check.
template <class F>
::testing::AssertionResult in_forked_child(F&& body, unsigned limit_s = 30) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    alarm(limit_s);
    bool ok = false;
    try {
      ok = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "child killed by signal " << WTERMSIG(status)
           << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  }
  return ::testing::AssertionFailure() << "child exited with " << WEXITSTATUS(status);
}

}  // namespace quivex::testing_support
