#pragma once

// The platform this build runs on, as release assets and receipts name it, and its native
// library extension.

#include <string_view>

namespace kestrix {

// The platform text of this build, chosen once at compile time. Pure functions that
// take a platform text accept any platform; only this constant names the host.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#else
#error "Kestrix builds only for Linux x86-64"
#endif

// The file extension of native libraries for a platform text.
std::string_view library_extension(std::string_view platform);

}  // namespace kestrix
