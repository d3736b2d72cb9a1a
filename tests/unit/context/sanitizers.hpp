#pragma once
// Which sanitizer the test is built with: some limits (address space, oversized
// allocations) cannot be tested under one.
#if defined(__SANITIZE_ADDRESS__)
#define PK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PK_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PK_UNDER_TSAN 1
#endif
#endif
