# The page demo: a host that plays the browser for the plug-in core, with Duktape as the page's
# script engine.
#
# The script bridge (bridge/*.cpp: the value bridge, the page timers, the transcript) and Duktape form the
# static library page_demo_bridge, so that the integration tests exercise the same code and the test
# browser (programs/test-browser) shares Duktape and the transcript; the program keeps only its host files.

set (hy_page_demo_dir "${CMAKE_CURRENT_LIST_DIR}")
set (HY_DUKTAPE_DIR "/usr/share/duktape" CACHE PATH "Folder holding duktape.c and its headers (package duktape-dev)")

if (NOT EXISTS "${HY_DUKTAPE_DIR}/duktape.c")
    message (FATAL_ERROR "duktape.c not found in ${HY_DUKTAPE_DIR}: install the package duktape-dev")
endif()

file (GLOB hy_page_demo_bridge_sources CONFIGURE_DEPENDS "${hy_page_demo_dir}/bridge/*.cpp")

add_library (page_demo_bridge STATIC ${hy_page_demo_bridge_sources} "${HY_DUKTAPE_DIR}/duktape.c")
target_include_directories (page_demo_bridge PUBLIC "${hy_page_demo_dir}")
# Duktape's own headers come from its folder in both builds (the cross compiler does not search /usr/include).
target_include_directories (page_demo_bridge SYSTEM PUBLIC "${HY_DUKTAPE_DIR}")
# The core gives numbers the text the plug-in sends, which the transcript shows too.
target_link_libraries (page_demo_bridge PUBLIC juce_modules halcyra_core)
# Duktape is the page's engine, not code of ours: no warnings, and no undefined-behaviour checks (clang's
# flags its null-pointer arithmetic, which it relies on); AddressSanitizer still covers it.
set_source_files_properties ("${HY_DUKTAPE_DIR}/duktape.c" PROPERTIES COMPILE_OPTIONS "-w;$<$<BOOL:${HY_SANITIZE}>:-fno-sanitize=undefined>")
target_compile_options (page_demo_bridge PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
if (NOT WIN32)
    # Duktape's Math functions.
    target_link_libraries (page_demo_bridge PUBLIC m)
endif()

# The program's own sources are the host files; the bridge comes from the library.
get_target_property (hy_page_demo_sources ${name} SOURCES)
list (FILTER hy_page_demo_sources EXCLUDE REGEX "/bridge/")

# The default page is built into the program, so the demo runs from anywhere (also under Wine).
set (hy_page_demo_page "${hy_page_demo_dir}/pages/default-page.js")
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${hy_page_demo_page}")
file (READ "${hy_page_demo_page}" hy_page_demo_hex HEX)
string (REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hy_page_demo_bytes "${hy_page_demo_hex}")
file (CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/page-demo/DefaultPage.cpp" CONTENT
"// Generated from pages/default-page.js by program.cmake.
#include \"DefaultPage.h\"

static const unsigned char pageBytes[] = { ${hy_page_demo_bytes} 0x00 };

const char* DefaultPage::getText() noexcept { return reinterpret_cast<const char*> (pageBytes); }
const char* DefaultPage::getFileName() noexcept { return \"default-page.js\"; }
" @ONLY)

set_property (TARGET ${name} PROPERTY SOURCES ${hy_page_demo_sources} "${CMAKE_CURRENT_BINARY_DIR}/page-demo/DefaultPage.cpp")
target_include_directories (${name} PRIVATE "${hy_page_demo_dir}")
target_link_libraries (${name} PRIVATE page_demo_bridge)
