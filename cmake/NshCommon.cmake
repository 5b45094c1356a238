# Compiler settings shared by every target of the project, and helpers to declare them.

if(NSH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# The project's own code builds without warnings; third-party headers are included as system headers.
function(nsh_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NSH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (variant, regex) once
    # AddressSanitizer changes its inlining; the release build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# nsh_library(NAME SOURCES... [DEPS ...]): a static library of the project's own code, with its
# folder's parent path as the include root so that headers are included as "common/bus/X.h".
function(nsh_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  nsh_warnings(${name})
endfunction()

# nsh_program(NAME SOURCES... [DEPS ...]): a program of the suite, built into bin/.
function(nsh_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
  nsh_warnings(${name})
endfunction()

# The fuzz build instruments the project's code for coverage-guided fuzzing.
if(NSH_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
