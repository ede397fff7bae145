# The Python module is built for the system's python3 (Debian's
# /usr/bin/python3, which python3-numpy and pybind11-dev are for), never
# for whichever python3 comes first on PATH (a pyenv's, a virtualenv's):
# -DPython3_EXECUTABLE=... names another on purpose.
option(TONELADDER_PYTHON "build the Python module where pybind11 and numpy are" ON)
if(NOT TONELADDER_PYTHON)
  return()
endif()
if(NOT Python3_EXECUTABLE)
  find_program(TONELADDER_SYSTEM_PYTHON3 python3 NO_PACKAGE_ROOT_PATH NO_CMAKE_PATH
               NO_CMAKE_ENVIRONMENT_PATH NO_SYSTEM_ENVIRONMENT_PATH)
  if(TONELADDER_SYSTEM_PYTHON3)
    set(Python3_EXECUTABLE ${TONELADDER_SYSTEM_PYTHON3} CACHE FILEPATH "The Python the module is built for")
  endif()
endif()

# Named by the Debian packages that bring them, after the library's own.
set(python_missing ${library_missing})
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python3_Interpreter_FOUND)
  list(APPEND python_missing python3)
elseif(NOT Python3_Development.Module_FOUND)
  list(APPEND python_missing python3-dev)
endif()
if(Python3_Development.Module_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
endif()
if(NOT pybind11_FOUND)
  list(APPEND python_missing pybind11-dev)
endif()
if(Python3_Interpreter_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy"
                  RESULT_VARIABLE numpy_status OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT Python3_Interpreter_FOUND OR NOT numpy_status EQUAL 0)
  list(APPEND python_missing python3-numpy)
endif()

if(NOT python_missing)
  set(TONELADDER_PYTHON_DEPS_FOUND ON)
  # Where the interpreter looks for a package installed under a prefix,
  # relative to it: Debian's own scheme where there is one.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c [=[
import sysconfig
scheme = "deb_system" if "deb_system" in sysconfig.get_scheme_names() else "posix_prefix"
print(sysconfig.get_path("platlib", scheme, {"platbase": "/@", "base": "/@"})[3:], end="")
]=]
    OUTPUT_VARIABLE python_dir RESULT_VARIABLE python_dir_status)
  if(NOT python_dir_status EQUAL 0 OR python_dir STREQUAL "")
    message(FATAL_ERROR "${Python3_EXECUTABLE} does not say where its packages go")
  endif()
  set(TONELADDER_PYTHON_INSTALL_DIR ${python_dir} CACHE STRING
      "Where the Python module is installed, relative to the prefix")
else()
  list(JOIN python_missing ", " python_missing_text)
  message(STATUS "The Python module toneladder is not built: it needs ${python_missing_text}")
endif()
