// SPDX-License-Identifier: ISC
// libstdc++'s locale model names glibc's __locale_t; musl calls it locale_t.
#ifndef TEXTGATE_MUSL_CXXLOCALE_H
#define TEXTGATE_MUSL_CXXLOCALE_H

#include <locale.h>

typedef locale_t __locale_t;

#include_next <bits/c++locale.h>

#endif
