// Tasks: each runs on a thread of its own, with a small stack. The tunnel library starts up
// to three tasks for every relayed connection; creating and ending a thread for each cost a
// short connection more than its relay, so a thread that finished its task waits a short
// while for the next one before it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace corvel {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds use several times the stack of a plain build.
inline constexpr std::size_t TaskStackSize = 2 * 1024 * 1024;
#else
inline constexpr std::size_t TaskStackSize = 256 * 1024;
#endif

// How long a thread whose task ended waits for another before it ends, and how many wait at
// most; a thread that would be one more ends at once.
inline constexpr auto TaskParkTime = std::chrono::seconds(1);
inline constexpr std::size_t MaxParkedTasks = 64;

// Runs body on a thread of its own: a waiting one when there is one, a new one otherwise. It
// never waits for another task to end. Throws std::system_error when no thread can be made;
// an exception escaping body ends the process, as it would from a std::thread.
void startTask(std::function<void()> body);

}  // namespace corvel
