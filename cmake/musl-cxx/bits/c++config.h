// SPDX-License-Identifier: ISC
// libstdc++'s configuration as Debian builds it for glibc, adjusted for musl:
// found ahead of the system's copy, which it includes.
#ifndef TEXTGATE_MUSL_CXXCONFIG_H
#define TEXTGATE_MUSL_CXXCONFIG_H

// The OS definitions test glibc's version; musl is no glibc.
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#define TEXTGATE_MUSL_GLIBC_PREREQ
#endif

#include_next <bits/c++config.h>

#ifdef TEXTGATE_MUSL_GLIBC_PREREQ
#undef __GLIBC_PREREQ
#undef TEXTGATE_MUSL_GLIBC_PREREQ
#endif

// glibc extensions that musl does not have: the waits fall back to
// pthread_cond_timedwait and friends.
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

#endif
