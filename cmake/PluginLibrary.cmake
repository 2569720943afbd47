# The browser hosts and npHalcyraVideoCalling.dll, the library browsers load.
#
# hy_npapi_bridge: the NPAPI scripting bridge (npapi/scripting/), free of Win32, so both builds compile it: the
# native build runs it under the sanitizers and the fuzzer, the Windows build links it into the library.
#
# Windows build only: the host adapters (the NPAPI host in npapi/, the ActiveX control and the COM module in
# activex/) are compiled into the library directly rather than through a static library, so that the exported
# entry points and DllMain are always linked in. hy_plugin_hosts is the same set of objects, so that test
# programs can link the adapters too.

file (GLOB_RECURSE hy_npapi_bridge_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/src-platform-specific/win/npapi/scripting/*.cpp")
add_library (hy_npapi_bridge STATIC ${hy_npapi_bridge_sources})
target_link_libraries (hy_npapi_bridge PUBLIC halcyra_core)
hy_project_warnings (hy_npapi_bridge)

if (NOT WIN32)
    return()
endif()

file (GLOB_RECURSE hy_host_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/src-platform-specific/win/npapi/*.cpp"
    "${CMAKE_SOURCE_DIR}/src-platform-specific/win/activex/*.cpp")
list (FILTER hy_host_sources EXCLUDE REGEX "/win/npapi/scripting/")

add_library (hy_plugin_hosts OBJECT ${hy_host_sources})
target_link_libraries (hy_plugin_hosts PUBLIC hy_npapi_bridge halcyra_core)
hy_project_warnings (hy_plugin_hosts)

set (hy_plugin_dir "${CMAKE_SOURCE_DIR}/src-platform-specific/win")
add_library (npHalcyraVideoCalling SHARED
    $<TARGET_OBJECTS:hy_plugin_hosts>
    "${hy_plugin_dir}/npHalcyraVideoCalling.def"
    "${hy_plugin_dir}/npHalcyraVideoCalling.rc")
# The browsers look for "np*.dll": no "lib" prefix, and no import library is wanted.
set_target_properties (npHalcyraVideoCalling PROPERTIES PREFIX "" OUTPUT_NAME "npHalcyraVideoCalling")
target_link_libraries (npHalcyraVideoCalling PRIVATE hy_npapi_bridge halcyra_core)
# Only what the .def file names is exported, never the whole library.
target_link_options (npHalcyraVideoCalling PRIVATE -Wl,--exclude-all-symbols)
