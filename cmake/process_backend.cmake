# The child-process backend of src/core/rt (rt/process_backend.hpp): "linux" (clone3 + pidfd: a
# child the application cannot reap behind our back) or "portable" (posix_spawnp + polled
# waitpid). Default: linux on Linux, portable elsewhere (FreeBSD until a pdfork backend exists).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(kiv_default_process_backend linux)
else()
    set(kiv_default_process_backend portable)
endif()
set(KIV_PROCESS_BACKEND ${kiv_default_process_backend} CACHE STRING
    "Child-process backend: linux or portable")
set_property(CACHE KIV_PROCESS_BACKEND PROPERTY STRINGS linux portable)
if(NOT KIV_PROCESS_BACKEND MATCHES "^(linux|portable)$")
    message(FATAL_ERROR "KIV_PROCESS_BACKEND must be linux or portable, not '${KIV_PROCESS_BACKEND}'")
endif()
if(KIV_PROCESS_BACKEND STREQUAL "linux" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(FATAL_ERROR "KIV_PROCESS_BACKEND=linux needs Linux")
endif()
string(TOUPPER ${KIV_PROCESS_BACKEND} kiv_backend_upper)
# On the backend's own file only: each backend file compiles to nothing unless chosen.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/rt/process_${KIV_PROCESS_BACKEND}.cpp
    TARGET_DIRECTORY kiv_rt PROPERTIES COMPILE_DEFINITIONS KIV_PROCESS_BACKEND_${kiv_backend_upper})
