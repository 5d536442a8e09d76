// A buffer of each thread's, kept from use to use.
#pragma once

namespace converter::platform {

// The T of the calling thread for the use that `Tag` names, made at its
// first use there. Throws what T's construction throws (only where the T
// is not thread_local, below).
template <class T, class Tag>
T& per_thread() {
#if defined(__MINGW32__)
  // MinGW-w64's threads give a thread's thread_local memory back before the
  // destructors of its objects run, which then read and free memory that
  // is no longer theirs. So there each thread's T lives as long as the
  // process does: one small buffer for each thread that used it.
  thread_local T* mine = nullptr;
  if (mine == nullptr) mine = new T();
  return *mine;
#else
  thread_local T mine;
  return mine;
#endif
}

}  // namespace converter::platform
