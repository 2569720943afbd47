# The plug-in's MSI package, built from the Windows build by default (installer/build-package.sh: wixl and
# msibuild). Its version is the library's file version, read from the library's version resource, so the
# package and the files it installs always agree.
#
#   packages/HalcyraVideoCallingPlugin-<version>.msi   the package (target hy_package)
#   packages/older/HalcyraVideoCallingPlugin-<older>.msi  the same package one build number lower, which the
#                                                      installer test upgrades from (target hy_older_package)

if (NOT WIN32)
    return()
endif()

find_program (HY_WIXL wixl REQUIRED)
find_program (HY_MSIBUILD msibuild REQUIRED)

file (STRINGS "${CMAKE_SOURCE_DIR}/src-platform-specific/win/npHalcyraVideoCalling.rc" hy_file_version_line
      REGEX "VALUE \"FileVersion\"")
if (NOT hy_file_version_line MATCHES "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message (FATAL_ERROR "no FileVersion in npHalcyraVideoCalling.rc")
endif()
set (HY_PACKAGE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
math (EXPR hy_older_build "${CMAKE_MATCH_4} - 1")
set (hy_older_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${hy_older_build}")

# The names below the packages folder.
set (HY_PACKAGE_NAME "HalcyraVideoCallingPlugin-${HY_PACKAGE_VERSION}.msi")
set (HY_OLDER_PACKAGE_NAME "older/HalcyraVideoCallingPlugin-${hy_older_version}.msi")
set (HY_PACKAGE "${CMAKE_BINARY_DIR}/packages/${HY_PACKAGE_NAME}")
set (HY_OLDER_PACKAGE "${CMAKE_BINARY_DIR}/packages/${HY_OLDER_PACKAGE_NAME}")

# The package's custom actions (installer/actions/): a plain Win32 library that Windows Installer loads from
# the package itself, linked statically so that it needs no MinGW runtime beside it.
add_library (hy_package_actions SHARED "${CMAKE_SOURCE_DIR}/installer/actions/PackageActions.cpp")
set_target_properties (hy_package_actions PROPERTIES PREFIX "" OUTPUT_NAME "HalcyraPackageActions")
target_link_libraries (hy_package_actions PRIVATE msi)
# Undecorated __stdcall names, as the CustomAction table names the entries.
target_link_options (hy_package_actions PRIVATE -static -Wl,--kill-at)
hy_project_warnings (hy_package_actions)

set (hy_package_script "${CMAKE_SOURCE_DIR}/installer/build-package.sh")
set (hy_package_inputs "${hy_package_script}" "${CMAKE_SOURCE_DIR}/installer/HalcyraVideoCallingPlugin.wxs"
                       "${CMAKE_SOURCE_DIR}/installer/run-time-files.idt"
                       "${CMAKE_SOURCE_DIR}/installer/MsiLockPermissionsEx.idt" $<TARGET_FILE:npHalcyraVideoCalling>
                       $<TARGET_FILE:com-proxy> $<TARGET_FILE:reference-runtime> $<TARGET_FILE:hy_package_actions>
                       $<TARGET_FILE:native-messaging-host>
                       "${CMAKE_SOURCE_DIR}/extension/native-host/com.halcyra.videocalling.json"
                       "${CMAKE_SOURCE_DIR}/extension/native-host/com.halcyra.videocalling.firefox.json")

foreach (kind package older)
    if (kind STREQUAL "package")
        set (version "${HY_PACKAGE_VERSION}")
        set (output "${HY_PACKAGE}")
        set (target hy_package)
        set (all ALL)
    else()
        set (version "${hy_older_version}")
        set (output "${HY_OLDER_PACKAGE}")
        set (target hy_older_package)
        set (all)
    endif()

    add_custom_command (
        OUTPUT "${output}"
        COMMAND bash "${hy_package_script}" "${version}" "$<TARGET_FILE_DIR:npHalcyraVideoCalling>" "${output}"
        DEPENDS ${hy_package_inputs}
        COMMENT "wixl: HalcyraVideoCallingPlugin-${version}.msi"
        VERBATIM)
    add_custom_target (${target} ${all} DEPENDS "${output}")
    add_dependencies (${target} hy_package_actions npHalcyraVideoCalling com-proxy reference-runtime)
endforeach()
