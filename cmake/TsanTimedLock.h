// Force-included into every C++ file of a thread-sanitizer build (CMakeLists.txt).
//
// libstdc++ 12 makes a timed wait on std::timed_mutex (try_lock_for, try_lock_until) with
// pthread_mutex_clocklock, and std::shared_timed_mutex with pthread_rwlock_clock*lock. The
// thread sanitizer of gcc 12 intercepts neither: a lock taken that way is unknown to it, and
// it reports every access the lock guards as a race. Without these two switches libstdc++
// takes the wall-clock calls (pthread_mutex_timedlock, pthread_rwlock_timed*lock), which the
// sanitizer knows. The waits keep their length; only a change of the system's time during
// one would stretch or shorten it, which a test build can live with.
#pragma once
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
