# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged package tree, after
# deb_strip.cmake.  Puts what operators type where a Debian system looks
# for it, while the install tree stays under the prefix (the parent service
# starts the engine as /opt/tessaro/bin/tessaro-bpf):
#
#   /usr/sbin/<tool> -> <prefix>/bin/<tool>   each of CPACK_TESSARO_PATH_TOOLS
#   /usr/share/man/man8/<page>.8.gz          the manual pages, moved from
#                                            <prefix>/share/man/man8
#
# The links are absolute, as Debian wants links between top-level
# directories.  A program started through one still finds its runtime
# directory beside its own executable: /proc/self/exe names the file the
# link leads to.  Like the Debian texts these live outside the prefix, so
# an install into another prefix (the demo, the tests) never writes to /usr.

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${stage}${prefix}/bin" OR NOT CPACK_TESSARO_PATH_TOOLS)
  message(FATAL_ERROR "deb_paths: staged ${prefix}/bin or CPACK_TESSARO_PATH_TOOLS missing")
endif()

file(MAKE_DIRECTORY "${stage}/usr/sbin")
foreach(tool IN LISTS CPACK_TESSARO_PATH_TOOLS)
  if(NOT EXISTS "${stage}${prefix}/bin/${tool}")
    message(FATAL_ERROR "deb_paths: ${prefix}/bin/${tool} is not staged")
  endif()
  file(CREATE_LINK "${prefix}/bin/${tool}" "${stage}/usr/sbin/${tool}" SYMBOLIC)
endforeach()

set(staged_man "${stage}${prefix}/share/man")
file(GLOB pages "${staged_man}/man8/*.8.gz")
if(NOT pages)
  message(FATAL_ERROR "deb_paths: no manual page staged in ${prefix}/share/man/man8")
endif()
file(MAKE_DIRECTORY "${stage}/usr/share/man/man8")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  file(RENAME "${page}" "${stage}/usr/share/man/man8/${name}")
endforeach()
# What held only the pages goes with them.
file(GLOB_RECURSE left LIST_DIRECTORIES false "${stage}${prefix}/share/*")
if(NOT left)
  file(REMOVE_RECURSE "${stage}${prefix}/share")
endif()
