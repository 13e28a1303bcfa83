# Debian's libraries as imported targets. A folder links only what it uses.

# pkg-config gives some directories as "-isystem <dir>" (libzmq's and libczmq's Kerberos headers). CMake 3.25's
# FindPkgConfig makes them include directories of the imported target only when it runs pkg-config; a later
# configure builds the target from its cache, where they are still compile options. The first and the second
# configure of a tree then gave every user of those targets other flags, and the second build recompiled most
# of the tree. Moving them here makes every configure give the same targets.
function(veltor_isystem_as_include_dirs target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept "")
  set(dirs "")
  set(dir_follows FALSE)
  foreach(option IN LISTS options)
    if(dir_follows)
      list(APPEND dirs "${option}")
      set(dir_follows FALSE)
    elseif(option STREQUAL "-isystem")
      set(dir_follows TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  if(dirs)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
  endif()
endfunction()

# PkgConfig::<prefix> from the pkg-config modules given.
macro(veltor_pkg_module prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  veltor_isystem_as_include_dirs(PkgConfig::${prefix})
endmacro()

veltor_pkg_module(RE2 re2)
veltor_pkg_module(PUGIXML pugixml)
veltor_pkg_module(SQLITE3 sqlite3)
veltor_pkg_module(LIBPCAP libpcap)
veltor_pkg_module(OPENSSL libcrypto libssl)
veltor_pkg_module(ZLIB zlib)
veltor_pkg_module(PROTOBUF_LITE protobuf-lite)
veltor_pkg_module(ZMQ libzmq)
veltor_pkg_module(CZMQ libczmq)
veltor_pkg_module(SODIUM libsodium)
veltor_pkg_module(LUAJIT luajit)
veltor_pkg_module(LZ4 liblz4)
veltor_pkg_module(TOKYOCABINET tokyocabinet)
veltor_pkg_module(TBB tbb)
veltor_pkg_module(UUID uuid)
veltor_pkg_module(SYSTEMD libsystemd)
veltor_pkg_module(LIBEDIT libedit)
veltor_pkg_module(HYPERSCAN libhs)

# Libraries without a pkg-config file on Debian 12.
find_library(BZ2_LIB bz2 REQUIRED)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
find_library(TBBMALLOC_LIB tbbmalloc REQUIRED)
find_library(LEVELDB_LIB leveldb REQUIRED)
find_program(PROTOC protoc REQUIRED)
