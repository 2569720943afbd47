# halcyra_core: the portable code of every subsystem plus this platform's code, as one static library.
# Sources are collected by folder so that a new file needs no edit here.

file (GLOB_RECURSE hy_portable_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-cross-platform/*.cpp")

if (WIN32)
    file (GLOB_RECURSE hy_platform_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-platform-specific/win/*.cpp")
    # The browser hosts are built into the plug-in library itself (cmake/PluginLibrary.cmake), the native
    # messaging host into its program (cmake/NativeMessagingHost.cmake).
    list (FILTER hy_platform_sources EXCLUDE REGEX "/win/(npapi|activex|native-messaging)/")
else()
    file (GLOB_RECURSE hy_platform_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src-platform-specific/posix/*.cpp")
    list (FILTER hy_platform_sources EXCLUDE REGEX "/posix/native-messaging/")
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
    # System utilities: user names, process enumeration, security descriptors; CNG for the message protection.
    target_link_libraries (halcyra_core PUBLIC secur32 psapi advapi32 bcrypt)
else()
    # The message protection's AES and HMAC-SHA1 (libssl-dev).
    find_package (OpenSSL REQUIRED)
    target_link_libraries (halcyra_core PUBLIC OpenSSL::Crypto)
endif()

if (WIN32)
    # The COM interfaces shared with the proxy executable: widl makes the header, the GUIDs and the
    # type library from one IDL file at build time. widl imports oaidl.idl and ocidl.idl (libwine-dev)
    # and the type library imports stdole2.tlb (the 32-bit Wine library package).
    find_program (HY_WIDL NAMES i686-w64-mingw32-widl widl REQUIRED)
    set (HY_WIDL_IDL_DIR "/usr/include/wine/wine/windows" CACHE PATH "Folder of oaidl.idl for widl")
    set (HY_WIDL_TLB_DIR "/usr/lib/i386-linux-gnu/wine/i386-windows" CACHE PATH "Folder of stdole2.tlb for widl")

    set (hy_proxy_idl "${CMAKE_SOURCE_DIR}/src-platform-specific/win/system/HalcyraVideoCallingProxy.idl")
    set (HY_PROXY_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated/proxy")
    set (HY_PROXY_TYPELIB "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy.tlb")
    file (MAKE_DIRECTORY "${HY_PROXY_GENERATED_DIR}")

    add_custom_command (
        OUTPUT "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy.h" "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy_i.c"
               "${HY_PROXY_TYPELIB}"
        COMMAND "${HY_WIDL}" --win32 -I "${HY_WIDL_IDL_DIR}" -L "${HY_WIDL_TLB_DIR}"
                -h -H "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy.h"
                -u -U "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy_i.c"
                -t -T "${HY_PROXY_TYPELIB}"
                "${hy_proxy_idl}"
        DEPENDS "${hy_proxy_idl}"
        COMMENT "widl: the proxy's COM interfaces and type library"
        VERBATIM)
    add_custom_target (hy_proxy_typelib DEPENDS "${HY_PROXY_TYPELIB}")

    target_sources (halcyra_core PRIVATE "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy_i.c"
                                        "${HY_PROXY_GENERATED_DIR}/HalcyraVideoCallingProxy.h")
    target_include_directories (halcyra_core PUBLIC "${HY_PROXY_GENERATED_DIR}")
    target_link_libraries (halcyra_core PUBLIC ole32 oleaut32 uuid)
endif()
