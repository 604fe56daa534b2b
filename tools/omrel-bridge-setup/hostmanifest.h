// The native-messaging host manifest of omrel-bridge: the fixed host name,
// the extension ids a manifest may name, and the manifest's text in the two
// dialects (Chromium family: "allowed_origins"; Firefox: "allowed_extensions").
// Also the small readers the doctor uses to look at a manifest the way a
// browser does: member names matched exactly, values of the exact JSON type.
// Pure functions, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browsers.h"

namespace omrel::setup {

// The name extensions pass to connectNative / runtime.connectNative.
inline constexpr std::string_view hostName = "com.omrel.bridge";
inline constexpr std::string_view hostDescription =
    "omrel-bridge: relays session bundles between the omrel daemon and its browser extension";

// A Chromium extension id: 32 letters a to p (the first 128 bits of the
// SHA-256 of the extension's public key, one letter per hexadecimal digit).
bool isChromiumExtensionId(std::string_view id);

// A Firefox add-on id, conservatively: "{" 8-4-4-4-12 hexadecimal digits "}",
// or an e-mail-like "name@domain" of letters, digits, ".", "-" and "_" with a
// non-empty name and a domain of non-empty dot-separated labels; at most 255
// characters.
bool isFirefoxExtensionId(std::string_view id);

// "chrome-extension://ID/": the form allowed_origins requires, trailing slash
// included.
std::string chromiumOrigin(std::string_view id);

// The manifest for one dialect, as compact JSON followed by a line feed.
// bridgePath goes into "path" unchanged; ids are extension ids of the
// dialect (already validated).
Result<std::string> manifestText(Family family, std::string_view bridgePath,
                                 std::span<const std::string> ids);

// The JSON string in raw (a complete JSON value), unescaped; fails when raw
// is not a string.
Result<std::string> jsonString(std::string_view raw);

// The strings of raw, which must be a JSON array of strings.
Result<std::vector<std::string>> jsonStringArray(std::string_view raw);

// A JSON array of the given strings.
std::string jsonArray(std::span<const std::string> items);

}  // namespace omrel::setup
