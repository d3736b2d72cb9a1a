#pragma once
// Constants of the build target: what the binary is built for, never asked of the machine.
#include <string_view>

namespace pk::updater {

#if defined(__APPLE__)
inline constexpr std::string_view target_os = "darwin";
inline constexpr std::string_view bundle_kind = "app";
#else
inline constexpr std::string_view target_os = "linux";
inline constexpr std::string_view bundle_kind = "bundle";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view target_arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view target_arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view target_arch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view target_arch = "armv7";
#else
#error "unknown target architecture"
#endif

}  // namespace pk::updater
