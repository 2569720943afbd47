# Builds the JUCE modules this project uses from the distribution's juce-modules-source package,
# each module's .cpp in its own translation unit, into one static library: juce_modules.
# The few things JUCE 7.0.5 needs to build with 32-bit MinGW live in juce-build/ (see its README).

set (HY_JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder holding the JUCE modules")

if (NOT EXISTS "${HY_JUCE_MODULES_DIR}/juce_core/juce_core.h")
    message (FATAL_ERROR "JUCE modules not found in ${HY_JUCE_MODULES_DIR}: run scripts/setup.sh")
endif()

set (hy_juce_sources
    "${HY_JUCE_MODULES_DIR}/juce_core/juce_core.cpp"
    "${HY_JUCE_MODULES_DIR}/juce_events/juce_events.cpp"
    "${HY_JUCE_MODULES_DIR}/juce_data_structures/juce_data_structures.cpp")

if (WIN32)
    # juce_graphics without its PNG and JPEG loaders (no such libraries for MinGW here; nothing here loads
    # images): a copy of the module's .cpp with those two includes removed and every relative include
    # made absolute, generated at configure time.
    file (READ "${HY_JUCE_MODULES_DIR}/juce_graphics/juce_graphics.cpp" hy_graphics_cpp)
    string (REPLACE "#include \"image_formats/juce_JPEGLoader.cpp\"" "" hy_graphics_cpp "${hy_graphics_cpp}")
    string (REPLACE "#include \"image_formats/juce_PNGLoader.cpp\"" "" hy_graphics_cpp "${hy_graphics_cpp}")
    string (REPLACE "#include \"" "#include \"${HY_JUCE_MODULES_DIR}/juce_graphics/" hy_graphics_cpp "${hy_graphics_cpp}")
    file (WRITE "${CMAKE_BINARY_DIR}/juce-generated/juce_graphics_without_image_codecs.cpp.in" "${hy_graphics_cpp}")
    configure_file ("${CMAKE_BINARY_DIR}/juce-generated/juce_graphics_without_image_codecs.cpp.in"
                    "${CMAKE_BINARY_DIR}/juce-generated/juce_graphics_without_image_codecs.cpp" COPYONLY)
    list (APPEND hy_juce_sources
        "${CMAKE_BINARY_DIR}/juce-generated/juce_graphics_without_image_codecs.cpp"
        "${CMAKE_SOURCE_DIR}/juce-build/NoImageCodecs.cpp"
        "${CMAKE_SOURCE_DIR}/juce-build/juce_gui_basics_mingw.cpp")
else()
    list (APPEND hy_juce_sources
        "${HY_JUCE_MODULES_DIR}/juce_graphics/juce_graphics.cpp"
        "${HY_JUCE_MODULES_DIR}/juce_gui_basics/juce_gui_basics.cpp")
endif()

add_library (juce_modules STATIC ${hy_juce_sources})

target_include_directories (juce_modules SYSTEM PUBLIC "${HY_JUCE_MODULES_DIR}")

target_compile_definitions (juce_modules PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=0
    JUCE_MODULE_AVAILABLE_juce_core=1
    JUCE_MODULE_AVAILABLE_juce_events=1
    JUCE_MODULE_AVAILABLE_juce_data_structures=1
    JUCE_MODULE_AVAILABLE_juce_graphics=1
    JUCE_MODULE_AVAILABLE_juce_gui_basics=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_CHECK_MEMORY_LEAKS=0
    JUCE_MODAL_LOOPS_PERMITTED=1)

# JUCE's own sources are not ours to warn about.
target_compile_options (juce_modules PRIVATE -w)

if (WIN32)
    target_compile_definitions (juce_modules PUBLIC UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601)
    # JUCE_COMCLASS declares UUIDGetter specialisations inside nested namespaces; GCC wants -fpermissive.
    set_source_files_properties ("${CMAKE_SOURCE_DIR}/juce-build/juce_gui_basics_mingw.cpp"
                                 PROPERTIES COMPILE_OPTIONS "-fpermissive")
    target_link_libraries (juce_modules PUBLIC
        ws2_32 winmm ole32 oleaut32 uuid version shlwapi wininet imm32 comdlg32 gdi32 user32 shell32
        comctl32 dxgi d2d1 dwrite rpcrt4 iphlpapi wsock32 vfw32 dwmapi uxtheme z)
else()
    find_package (Freetype REQUIRED)
    find_package (PkgConfig REQUIRED)
    pkg_check_modules (HY_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
    find_package (PNG REQUIRED)
    find_package (JPEG REQUIRED)
    find_package (ZLIB REQUIRED)
    find_package (Threads REQUIRED)
    target_link_libraries (juce_modules PUBLIC
        Freetype::Freetype PkgConfig::HY_FONTCONFIG PNG::PNG JPEG::JPEG ZLIB::ZLIB Threads::Threads dl rt)
endif()
