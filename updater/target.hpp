#pragma once
// Constants of the build target: what the binary is built for, never asked of the machine.
#include <string_view>

namespace pk::updater {

#if defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "darwin";
inline constexpr std::string_view kBundleKind = "app";
#else
inline constexpr std::string_view kTargetOs = "linux";
inline constexpr std::string_view kBundleKind = "bundle";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kTargetArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kTargetArch = "armv7";
#else
#error "unknown target architecture"
#endif

}  // namespace pk::updater
