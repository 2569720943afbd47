#pragma once

/** The plug-in's version, "2.0.0.447": set once, in the top-level CMakeLists.txt. */
inline constexpr const char* pluginVersion = HY_PLUGIN_VERSION;
