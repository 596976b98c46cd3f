# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged package tree, before
# the Debian package is built from it.  Whatever the install rules put in:
#
#   - every ELF executable or shared library for the host is stripped as
#     Debian strips them; its debug information goes to
#     /usr/lib/debug/.build-id/<xx>/<rest>.debug in a separate package
#     <package>-dbgsym_<version>_<arch>.ddeb written beside the .deb, where
#     debuggers find it by the binary's build ID (the binary also keeps a
#     .gnu_debuglink to it);
#   - every BPF object loses its DWARF sections only.  Its BTF (the maps'
#     and programs' types, the line information bpftool shows) and its
#     symbols are what loading it needs, so they stay.

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(package "${CPACK_DEBIAN_PACKAGE_NAME}")
foreach(tool READELF OBJCOPY STRIP LLVM_STRIP)
  if(NOT CPACK_TESSARO_${tool})
    message(FATAL_ERROR "deb_strip: CPACK_TESSARO_${tool} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${stage}" OR NOT package)
  message(FATAL_ERROR "deb_strip: staging tree or package name unknown")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "deb_strip: '${command}' failed: ${err}")
  endif()
endfunction()

set(dbgsym "${CPACK_TOPLEVEL_DIRECTORY}/tessaro-dbgsym")
file(REMOVE_RECURSE "${dbgsym}")
set(build_ids "")

file(GLOB_RECURSE files LIST_DIRECTORIES false "${stage}/*")
list(SORT files)
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  execute_process(COMMAND ${CPACK_TESSARO_READELF} -h "${file}"
    RESULT_VARIABLE not_elf OUTPUT_VARIABLE header ERROR_QUIET)
  if(not_elf)
    continue()
  endif()
  if(header MATCHES "Machine: +Linux BPF")
    run(${CPACK_TESSARO_LLVM_STRIP} --strip-debug "${file}")
  elseif(header MATCHES "Type: +(EXEC|DYN)")
    execute_process(COMMAND ${CPACK_TESSARO_READELF} -n "${file}" OUTPUT_VARIABLE notes ERROR_QUIET)
    if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "deb_strip: ${file} has no build ID to file its debug information under")
    endif()
    list(APPEND build_ids "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    set(debug_dir "${dbgsym}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}")
    set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")
    file(MAKE_DIRECTORY "${debug_dir}")
    run(${CPACK_TESSARO_OBJCOPY} --only-keep-debug --compress-debug-sections "${file}" "${debug_file}")
    file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    run(${CPACK_TESSARO_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded "${file}")
    run(${CPACK_TESSARO_OBJCOPY} "--add-gnu-debuglink=${debug_file}" "${file}")
  endif()
endforeach()

if(NOT build_ids)
  return()
endif()

# The -dbgsym package: the debug files, tied to this very version, whose
# documentation (copyright, changelog) is the package's own.
if(CPACK_DEBIAN_PACKAGE_VERSION)
  set(version "${CPACK_DEBIAN_PACKAGE_VERSION}")
else()
  set(version "${CPACK_PACKAGE_VERSION}")
endif()
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(CPACK_PACKAGE_DIRECTORY)
  set(out_dir "${CPACK_PACKAGE_DIRECTORY}")
else()
  set(out_dir "${CPACK_OUTPUT_FILE_PREFIX}")
endif()

file(MAKE_DIRECTORY "${dbgsym}/usr/share/doc")
file(CREATE_LINK "${package}" "${dbgsym}/usr/share/doc/${package}-dbgsym" SYMBOLIC)
set(size 0)
file(GLOB_RECURSE debug_files LIST_DIRECTORIES false "${dbgsym}/usr/lib/debug/*")
foreach(f IN LISTS debug_files)
  file(SIZE "${f}" bytes)
  math(EXPR size "${size} + (${bytes} + 1023) / 1024")
endforeach()
list(JOIN build_ids " " build_ids_text)
file(MAKE_DIRECTORY "${dbgsym}/DEBIAN")
set(md5sums "")
foreach(f IN LISTS debug_files)
  file(MD5 "${f}" sum)
  file(RELATIVE_PATH name "${dbgsym}" "${f}")
  string(APPEND md5sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${dbgsym}/DEBIAN/md5sums" "${md5sums}")
file(WRITE "${dbgsym}/DEBIAN/control"
"Package: ${package}-dbgsym
Source: ${package}
Version: ${version}
Architecture: ${arch}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${size}
Depends: ${package} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${package}
Build-Ids: ${build_ids_text}
Auto-Built-Package: debug-symbols
")
file(MAKE_DIRECTORY "${out_dir}")
run(dpkg-deb --root-owner-group -Zxz --build "${dbgsym}"
    "${out_dir}/${package}-dbgsym_${version}_${arch}.ddeb")
