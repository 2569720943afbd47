# The COM proxy, HalcyraVideoCallingProxy.exe: a Windows local server, so only the Windows build has it.
if (NOT WIN32)
    set_target_properties (${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
endif()

set_target_properties (${name} PROPERTIES OUTPUT_NAME "HalcyraVideoCallingProxy" WIN32_EXECUTABLE TRUE)
# The type library widl makes is a resource of the executable.
target_include_directories (${name} PRIVATE "${HY_PROXY_GENERATED_DIR}")
add_dependencies (${name} hy_proxy_typelib)
set_source_files_properties ("${dir}/HalcyraVideoCallingProxy.rc" PROPERTIES OBJECT_DEPENDS "${HY_PROXY_TYPELIB}")
