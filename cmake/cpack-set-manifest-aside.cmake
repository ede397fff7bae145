# Included before cpack packages (cpack-project.cmake).  Its own install
# writes the build folder's install_manifest.txt, which `sudo cmake
# --install` left owned by root: set the manifest aside (the folder is the
# user's, so a rename works) and let cpack-restore-manifest.cmake put it
# back afterwards.
set(manifest "${CPACK_TONELADDER_MANIFEST}")
if(EXISTS "${manifest}.kept")
  file(REMOVE "${manifest}")  # cpack's own, from a packaging that failed
elseif(EXISTS "${manifest}")
  file(RENAME "${manifest}" "${manifest}.kept")
endif()
