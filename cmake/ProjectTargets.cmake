# halcyra_core: the portable code of every subsystem plus this platform's code, as one static library.
# Sources are collected by folder so that a new file needs no edit here.

file (GLOB_RECURSE hy_portable_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-cross-platform/*.cpp")

if (WIN32)
    file (GLOB_RECURSE hy_platform_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-platform-specific/win/*.cpp")
    # The browser hosts are built into the plug-in library itself (cmake/PluginLibrary.cmake).
    list (FILTER hy_platform_sources EXCLUDE REGEX "/win/(npapi|activex)/")
else()
    file (GLOB_RECURSE hy_platform_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-platform-specific/posix/*.cpp")
endif()

add_library (halcyra_core STATIC ${hy_portable_sources} ${hy_platform_sources})
target_include_directories (halcyra_core PUBLIC
    "${CMAKE_SOURCE_DIR}/src-cross-platform"
    "${CMAKE_SOURCE_DIR}/src-platform-specific")
target_link_libraries (halcyra_core PUBLIC juce_modules)
target_compile_options (halcyra_core PRIVATE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions (halcyra_core PUBLIC HY_PLUGIN_VERSION="${PROJECT_VERSION}")

# Warnings for our own targets.
function (hy_project_warnings target)
    target_compile_options (${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

if (WIN32)
    # System utilities: user names, process enumeration, security descriptors.
    target_link_libraries (halcyra_core PUBLIC secur32 psapi advapi32)
endif()
