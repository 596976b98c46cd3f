# The manual pages of the package's programs: man/<program>.8, installed
# compressed as Debian ships them (gzip -9n: no name or time stamp inside)
# into <prefix>/share/man/man8; the Debian package moves them to
# /usr/share/man/man8, where man finds them (cmake/deb_paths.cmake).
find_program(TESSARO_GZIP gzip)
if(NOT TESSARO_GZIP)
  tessaro_missing_package(gzip "the program 'gzip'")
endif()

file(GLOB TESSARO_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.8)
set(TESSARO_MAN_OUTPUTS "")
foreach(page ${TESSARO_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${TESSARO_GZIP} ${page} ${out}
    DEPENDS ${page}
    COMMENT "Compressing manual page ${name}"
    VERBATIM)
  list(APPEND TESSARO_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${TESSARO_MAN_OUTPUTS})
install(FILES ${TESSARO_MAN_OUTPUTS} DESTINATION share/man/man8)
