# The web build's setting: libsndfile compiled to WebAssembly with its
# codecs over the codecs' own libraries (scripts/build-web builds Debian's
# sources and names their prefixes here), the JSON library's headers
# alone, and the analysis' failures caught.
set(TONELADDER_WEB_CODECS_DIR "" CACHE PATH
    "Install prefix of libsndfile built with emcmake with its codecs (scripts/build-web makes one)")
set(TONELADDER_WEB_CODEC_LIBS_DIR "" CACHE PATH
    "Prefix of the codecs' decoders built with emcmake: libFLAC, libvorbis, libopus, libogg, mpg123")
set(codec_libraries FLAC vorbis opus ogg mpg123)
foreach(library IN LISTS codec_libraries)
  list(APPEND codec_library_files ${TONELADDER_WEB_CODEC_LIBS_DIR}/lib/lib${library}.a)
endforeach()
foreach(needed ${TONELADDER_WEB_CODECS_DIR}/lib/libsndfile.a ${codec_library_files})
  if(NOT EXISTS "${needed}")
    message(FATAL_ERROR "The web build needs libsndfile and its codecs built for WebAssembly "
                        "(${needed}): scripts/build-web builds them, or name their prefixes with "
                        "-DTONELADDER_WEB_CODECS_DIR and "
                        "-DTONELADDER_WEB_CODEC_LIBS_DIR")
  endif()
endforeach()
add_library(toneladder_web_sndfile INTERFACE)
target_include_directories(toneladder_web_sndfile INTERFACE ${TONELADDER_WEB_CODECS_DIR}/include)
target_link_libraries(toneladder_web_sndfile INTERFACE ${TONELADDER_WEB_CODECS_DIR}/lib/libsndfile.a
                      ${codec_library_files})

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
