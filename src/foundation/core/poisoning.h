#pragma once

// Marking memory the program must not touch (a freed block kept for reuse)
// so that the address sanitizer reports any access to it. The sanitizer's
// own header defines ASAN_POISON_MEMORY_REGION and
// ASAN_UNPOISON_MEMORY_REGION, as no-ops in a build without it; where the
// header is missing they are defined as no-ops here.

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif
