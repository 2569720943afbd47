# The test browser: a Win32 program that plays an NPAPI browser for the real plug-in library. It shares
# Duktape and the transcript with the page demo (page_demo_bridge) and knows the plug-in only through the
# NPAPI declarations and the library file it loads.

target_link_libraries (${name} PRIVATE page_demo_bridge version user32 gdi32 advapi32)
target_include_directories (${name} PRIVATE "${CMAKE_SOURCE_DIR}/src-platform-specific/win/npapi")
set_target_properties (${name} PROPERTIES OUTPUT_NAME "test-browser")
target_link_options (${name} PRIVATE -mconsole)

# The example page lands beside the programs, so that scripts and tests find it in the build.
configure_file ("${CMAKE_SOURCE_DIR}/examples/call.html" "${CMAKE_BINARY_DIR}/bin/examples/call.html" COPYONLY)

# A small plug-in the browser's own tests load: it echoes calls and keeps objects the page hands it.
add_library (npEchoFixture SHARED
    "${CMAKE_SOURCE_DIR}/tests/fixtures/echo-plugin/EchoPlugin.cpp"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/echo-plugin/npEchoFixture.def"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/echo-plugin/npEchoFixture.rc")
set_target_properties (npEchoFixture PROPERTIES PREFIX "" OUTPUT_NAME "npEchoFixture"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/fixtures")
target_include_directories (npEchoFixture PRIVATE "${CMAKE_SOURCE_DIR}/src-platform-specific/win/npapi")
hy_project_warnings (npEchoFixture)

# The test browser's tests run it; tests/ is read after programs/, so the dependency is added once the whole
# tree is read.
function (hy_test_browser_dependencies)
    if (TARGET test_browser_tests)
        add_dependencies (test_browser_tests test-browser npEchoFixture npHalcyraVideoCalling reference-runtime
                          com-proxy)
    endif()
endfunction()
cmake_language (DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL hy_test_browser_dependencies)
