# hy_native_messaging: the third browser host, for current browsers: a native messaging host that an
# extension talks to (src-platform-specific/native-messaging/, portable, built by both builds), with this
# platform's standard-stream handling. The program (programs/native-messaging-host) is its main().

file (GLOB hy_native_messaging_sources CONFIGURE_DEPENDS
      "${CMAKE_SOURCE_DIR}/src-platform-specific/native-messaging/*.cpp")
if (WIN32)
    list (APPEND hy_native_messaging_sources
          "${CMAKE_SOURCE_DIR}/src-platform-specific/win/native-messaging/StandardStreamsWin.cpp")
else()
    list (APPEND hy_native_messaging_sources
          "${CMAKE_SOURCE_DIR}/src-platform-specific/posix/native-messaging/StandardStreamsPosix.cpp")
endif()

add_library (hy_native_messaging STATIC ${hy_native_messaging_sources})
target_link_libraries (hy_native_messaging PUBLIC halcyra_core)
hy_project_warnings (hy_native_messaging)
