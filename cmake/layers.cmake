# The core is built as one static library per folder of src/core, each linking only the layers
# below it, so that a dependency upward fails to link and, earlier, the include check below:
#   util <- rt, toml <- config;  util <- net <- oauth;  config, oauth <- auth <- login <- client
# kiv_layer(<folder> [DEPS <layer>...] [LIBS <target>...]) adds kiv_<folder> and records which
# folders its files may include (itself and every layer below it) in KIV_LAYER_MATRIX.
set(KIV_LAYER_MATRIX "")

function(kiv_layer name)
    cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/${name}/*.cpp)
    add_library(kiv_${name} STATIC ${sources})
    target_include_directories(kiv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/core)
    # The core also refuses silent narrowing and names that hide others; the Python layer and the
    # tests follow the CPython and GoogleTest idioms, which these would flag.
    # Clang's -Wconversion also takes in sign conversions, which GCC's leaves to -Wsign-conversion.
    target_compile_options(kiv_${name} PRIVATE ${KIV_WARNINGS} -Wshadow -Wconversion
        $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
    set(allowed ${name})
    foreach(dep ${ARG_DEPS})
        target_link_libraries(kiv_${name} PUBLIC kiv_${dep})
        list(APPEND allowed ${KIV_LAYER_ALLOWED_${dep}})
    endforeach()
    target_link_libraries(kiv_${name} PUBLIC kiv_core_base ${ARG_LIBS})
    list(REMOVE_DUPLICATES allowed)
    set(KIV_LAYER_ALLOWED_${name} ${allowed} PARENT_SCOPE)
    string(REPLACE ";" "," allowed_text "${allowed}")
    set(KIV_LAYER_MATRIX "${KIV_LAYER_MATRIX}${name}=${allowed_text}|" PARENT_SCOPE)
endfunction()
