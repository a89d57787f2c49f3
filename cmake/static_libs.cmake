# Start-up time. Each shared object costs every start of a program its
# mapping, its relocations and the page faults they bring, and Halvorn once
# loaded 50 of them. The libraries that only our code uses are therefore linked
# from the static archives that their Debian -dev packages ship, under the
# target names the packages use everywhere else. Those that libcurl loads in any
# case (libcrypto, zlib, libzstd, nettle) stay shared: one copy of each in the
# process.

# Points TARGET, an imported library, at lib<NAME>.a; LIBS are what the
# archive itself needs.
function(kestov_link_archive target name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_library(KESTOV_${name}_ARCHIVE NAMES lib${name}.a REQUIRED)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                 ${KESTOV_${name}_ARCHIVE} ${ARG_LIBS})
  else()
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION ${KESTOV_${name}_ARCHIVE}
      INTERFACE_LINK_LIBRARIES "${ARG_LIBS}")
  endif()
endfunction()

kestov_link_archive(PkgConfig::RE2 re2 LIBS Threads::Threads)
kestov_link_archive(PkgConfig::UTF8PROC utf8proc)
kestov_link_archive(SQLite::SQLite3 sqlite3 LIBS Threads::Threads m)

# yaml-cpp's own package only knows its shared object.
add_library(yaml-cpp STATIC IMPORTED)
kestov_link_archive(yaml-cpp yaml-cpp)

# libarchive's format table refers to every writer, the xar one to libxml2
# (and so to ICU) and others to ACLs and LZ4: with --gc-sections only the
# readers and writers that are called stay, and need no more than these.
find_library(KESTOV_NETTLE_LIBRARY NAMES nettle REQUIRED)
find_library(KESTOV_ZSTD_LIBRARY NAMES zstd REQUIRED)
find_library(KESTOV_LZMA_ARCHIVE NAMES liblzma.a REQUIRED)
find_library(KESTOV_BZ2_ARCHIVE NAMES libbz2.a REQUIRED)
# The flag is a link item, not a link option, so that it also reaches programs
# that link the archive through a library's private links.
kestov_link_archive(LibArchive::LibArchive archive
  LIBS ${KESTOV_LZMA_ARCHIVE} ${KESTOV_BZ2_ARCHIVE} ${KESTOV_NETTLE_LIBRARY}
       ${KESTOV_ZSTD_LIBRARY} ZLIB::ZLIB -Wl,--gc-sections)

# Relative relocations, most of a position-independent program's, packed
# into a bitmap (DT_RELR, glibc 2.36): a tenth of the table to read at start.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,-z,pack-relative-relocs KESTOV_HAVE_RELR)
if(KESTOV_HAVE_RELR)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
