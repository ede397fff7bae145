# The web build's setting: libsndfile compiled to WebAssembly (scripts/
# build-web builds Debian's source of it and names its prefix here), the
# JSON library's headers alone, and the analysis' failures caught.
set(TONELADDER_WEB_SNDFILE_DIR "" CACHE PATH
    "Install prefix of libsndfile built with emcmake (scripts/build-web makes one)")
if(NOT EXISTS "${TONELADDER_WEB_SNDFILE_DIR}/lib/libsndfile.a")
  message(FATAL_ERROR "The web build needs libsndfile built for WebAssembly: scripts/build-web "
                      "builds it, or -DTONELADDER_WEB_SNDFILE_DIR=<its install prefix>")
endif()
add_library(toneladder_web_sndfile STATIC IMPORTED)
set_target_properties(toneladder_web_sndfile PROPERTIES
  IMPORTED_LOCATION ${TONELADDER_WEB_SNDFILE_DIR}/lib/libsndfile.a
  INTERFACE_INCLUDE_DIRECTORIES ${TONELADDER_WEB_SNDFILE_DIR}/include)

# nlohmann-json is headers only: the system's, copied alone into the build
# folder so that no other header of the host's is on the include path.
find_path(TONELADDER_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT TONELADDER_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "The web build needs nlohmann-json's headers: apt-get install nlohmann-json3-dev")
endif()
file(COPY ${TONELADDER_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-include)
add_library(toneladder_web_json INTERFACE)
target_include_directories(toneladder_web_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/json-include)

# The analysis reports what it cannot measure by throwing Failures.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)

add_subdirectory(src/measure)
add_subdirectory(src/web)
