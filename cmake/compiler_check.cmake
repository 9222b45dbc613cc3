# Compilers the library may be built with.
#
# Clang before 19 (LLVM's coroutine lowering) writes an Asio awaitable's frame after it has been
# suspended while another thread already resumes it: the redirect listener's ordinary success path
# corrupts the heap within thousands of logins. GCC 12 builds are sound when the code keeps the
# rules of DESIGN.md (every lambda and argument a named local before `co_await`).
#
# In a build: include() this file. As a script, for the tests:
#   cmake -DKIV_CHECK_ID=Clang -DKIV_CHECK_VERSION=18.1.8 -P cmake/compiler_check.cmake
function(kiv_check_compiler id version)
    if(id STREQUAL "Clang" AND version VERSION_LESS 19)
        message(FATAL_ERROR
            "Clang ${version} is not supported: before LLVM 19 a known coroutine fault "
            "corrupts Asio's awaitable frames (heap corruption at run time). "
            "Build with clang 19 or later, or with GCC 12 or later (CXX=g++).")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    kiv_check_compiler("${KIV_CHECK_ID}" "${KIV_CHECK_VERSION}")
    message(STATUS "accepted: ${KIV_CHECK_ID} ${KIV_CHECK_VERSION}")
else()
    kiv_check_compiler("${CMAKE_CXX_COMPILER_ID}" "${CMAKE_CXX_COMPILER_VERSION}")
endif()
