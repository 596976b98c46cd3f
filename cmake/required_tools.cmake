# Configure-time checks for what the build and the tests run, so that a
# machine without a package fails here with one line naming that package
# instead of deep inside a test.  The programs' own checks are in bpf.cmake,
# man.cmake and package.cmake; those of the tests and the benchmarks are in
# tests/CMakeLists.txt, read only with BUILD_TESTING.  scripts/deps.sh
# installs all of them.

# tessaro_require_tool(<program> <debian package>)
# Fails the configuration unless <program> is on PATH (or in /usr/sbin, /sbin).
function(tessaro_require_tool program package)
  string(MAKE_C_IDENTIFIER "TESSARO_TOOL_${program}" var)
  find_program(${var} NAMES ${program} PATHS /usr/sbin /sbin)
  if(NOT ${var})
    tessaro_missing_package("${package}" "the program '${program}'")
  endif()
endfunction()

# tessaro_missing_package(<debian package> <what is missing>)
# The text is indented so that CMake prints it as one unbroken line.
function(tessaro_missing_package package what)
  message(FATAL_ERROR
    " missing ${what}: install the Debian package ${package} (sudo scripts/deps.sh installs everything)")
endfunction()
