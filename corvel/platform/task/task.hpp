// Detached tasks with a small stack. The tunnel library starts up to three threads for every
// relayed connection; with the system's default stacks (8 MiB on Linux) each start and end
// maps and unmaps a stack of its own, which dominated the cost of a short connection.
#pragma once

#include <cstddef>
#include <functional>

namespace corvel {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds use several times the stack of a plain build.
inline constexpr std::size_t TaskStackSize = 2 * 1024 * 1024;
#else
inline constexpr std::size_t TaskStackSize = 256 * 1024;
#endif

// Runs body on a new detached thread. Throws std::system_error when no thread can be made;
// an exception escaping body ends the process, as it would from a std::thread.
void startTask(std::function<void()> body);

}  // namespace corvel
