// The one place Windows headers are included from. NOMINMAX and
// WIN32_LEAN_AND_MEAN keep <windows.h> from defining min/max macros and from
// pulling in the rarely used parts (which also clash with Winsock 2).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock 2 comes before <windows.h>, in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
