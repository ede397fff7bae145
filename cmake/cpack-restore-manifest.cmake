# Run by cpack once the package is made: the install's own manifest comes
# back in place of the one the packaging wrote.
set(manifest "${CPACK_TONELADDER_MANIFEST}")
if(EXISTS "${manifest}.kept")
  file(RENAME "${manifest}.kept" "${manifest}")
endif()
