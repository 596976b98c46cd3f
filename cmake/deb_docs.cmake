# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged package tree, before
# the Debian package is built from it.  Adds what Debian expects of every
# package beside its install tree, from packaging/debian:
#
#   /usr/share/doc/<package>/copyright         copyright
#   /usr/share/doc/<package>/changelog.gz      changelog, compressed with gzip -9n
#   /usr/share/lintian/overrides/<package>     lintian-overrides
#
# These live outside the install prefix, so they are no install() rules: an
# install into another prefix (the demo, the end-to-end tests) never writes
# to /usr.  The changelog's latest entry must name the version packaged.

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(source "${CPACK_TESSARO_DEBIAN_DIR}")
set(package "${CPACK_DEBIAN_PACKAGE_NAME}")
if(CPACK_DEBIAN_PACKAGE_VERSION)
  set(version "${CPACK_DEBIAN_PACKAGE_VERSION}")
else()
  set(version "${CPACK_PACKAGE_VERSION}")
endif()
if(NOT IS_DIRECTORY "${stage}" OR NOT IS_DIRECTORY "${source}" OR NOT package)
  message(FATAL_ERROR "deb_docs: staging tree, packaging/debian or package name unknown")
endif()

file(STRINGS "${source}/changelog" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^${package} \\(([^)]+)\\) ")
  message(FATAL_ERROR "deb_docs: ${source}/changelog does not start with an entry for ${package}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "deb_docs: the latest entry of ${source}/changelog is for ${CMAKE_MATCH_1}, "
                      "the package is ${version}: add an entry for ${version}")
endif()

set(doc "${stage}/usr/share/doc/${package}")
set(overrides "${stage}/usr/share/lintian/overrides")
file(MAKE_DIRECTORY "${doc}" "${overrides}")
configure_file("${source}/copyright" "${doc}/copyright" COPYONLY)
configure_file("${source}/lintian-overrides" "${overrides}/${package}" COPYONLY)
execute_process(COMMAND gzip -9 -n -c "${source}/changelog"
  OUTPUT_FILE "${doc}/changelog.gz"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "deb_docs: gzip of the changelog failed: ${status}")
endif()
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" "${overrides}/${package}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
