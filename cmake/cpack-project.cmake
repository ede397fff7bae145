# Included by cpack before it packages, once per generator.

# The package's Depends come from what its programs and modules are linked
# against.  Without the tools that find it, cpack would write a control file
# naming only the C library, and the installed toneladder-measure would not
# start: refuse instead, before anything in the build folder is touched.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TONELADDER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TONELADDER_FILE file)
  if(NOT TONELADDER_DPKG_SHLIBDEPS OR NOT TONELADDER_FILE)
    message(FATAL_ERROR "toneladder: the package's dependencies are computed with dpkg-shlibdeps "
                        "and file: install dpkg-dev and file (Debian), then run cpack again")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cpack-set-manifest-aside.cmake)
