# Libraries the system calls. Debian 12 packages; `make deps` installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc html xml adv net core base)
# wxWidgets_USE_FILE would add its flags to every target; keep them on the targets that use wx.
# Two link sets: qo_wxbase (strings, events, files, XML, sockets) is all the console roles
# load; qo_wx adds the toolkit (GTK) for the graphical roles. Both compile with the same flags.
set(qo_wx_base_libs ${wxWidgets_LIBRARIES})
list(FILTER qo_wx_base_libs EXCLUDE REGEX "wx_gtk")
add_library(qo_wxbase INTERFACE)
target_include_directories(qo_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(qo_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(qo_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(qo_wxbase INTERFACE ${qo_wx_base_libs})
add_library(qo_wx INTERFACE)
target_link_libraries(qo_wx INTERFACE qo_wxbase ${wxWidgets_LIBRARIES})

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
# The headers alone for the client library, which opens the TLS library when first used
# (src/platform/win32/TlsLibrary.cpp); the rest links it.
add_library(qo_mbedtls_headers INTERFACE)
target_include_directories(qo_mbedtls_headers SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
add_library(qo_mbedtls INTERFACE)
target_link_libraries(qo_mbedtls INTERFACE qo_mbedtls_headers ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
# The name the TLS library is opened by: its soname.
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${MBEDTLS_LIB} OUTPUT_VARIABLE mbedtls_headers_dump)
if(NOT mbedtls_headers_dump MATCHES "SONAME +([^ \n]+)")
  message(FATAL_ERROR "no soname found in ${MBEDTLS_LIB}")
endif()
set(QO_TLS_LIBRARY_SONAME ${CMAKE_MATCH_1})

# Xlib: the hot keys' grabs on the display.
find_package(X11 REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
find_package(tinyxml2 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
