# Build helpers shared by every folder.
#
#   nb_add_library(name [LINKS lib...] [CALLS_UP lib...])
#                                   a static library of every *.c/*.cpp in the calling folder;
#                                   LINKS names the libraries just below it that it includes or
#                                   calls (what they link comes along); CALLS_UP names a library
#                                   above it that it still includes, a breach of the layers kept
#                                   on a list until a hook table replaces it (docs/layers.md)
#   nb_add_test(name SOURCES ... [LIBS ...] [THREADED])
#                                   a GoogleTest program registered with CTest; THREADED
#                                   labels it for the ThreadSanitizer run
#   nb_all                          the interface target that links every library at once
#   nb_add_subfolders()             adds every folder below the calling one that has a
#                                   CMakeLists.txt (tests, benchmarks and fuzz targets)

set(NB_WARNINGS -Wall -Wextra)
set(NB_COMMON_FLAGS)
if(NB_SANITIZE STREQUAL "address")
  list(APPEND NB_COMMON_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer)
elseif(NB_SANITIZE STREQUAL "thread")
  list(APPEND NB_COMMON_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NB_SANITIZE STREQUAL "fuzz")
  # clang only: the libraries get coverage and ASan; the fuzz targets add the fuzzer's main.
  list(APPEND NB_COMMON_FLAGS -fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
elseif(NOT NB_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NB_SANITIZE must be empty, address, thread or fuzz")
endif()
add_compile_options(${NB_COMMON_FLAGS})
add_link_options(${NB_COMMON_FLAGS})
# Sanitizer builds carry full debug information in every test program; stored compressed it
# takes about a third less disk, and the symbolizers read it as it is.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" NB_LINKER_COMPRESSES_DEBUG)
if(NB_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

set_property(GLOBAL PROPERTY NB_LIBRARIES "")

# The include root a library gives to itself and to the libraries above it, by where it lies.
function(nb_library_include_root out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel MATCHES "^common/src/")
    set(${out} ${PROJECT_SOURCE_DIR}/common/src PARENT_SCOPE)
  elseif(rel MATCHES "^download_engine/src/")
    set(${out} ${PROJECT_SOURCE_DIR}/download_engine/src PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()

function(nb_add_library name)
  cmake_parse_arguments(L "" "" "LINKS;CALLS_UP" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nb_add_library(${name}): unknown words ${L_UNPARSED_ARGUMENTS}; "
                        "write nb_add_library(${name} LINKS lib... [CALLS_UP lib...])")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  nb_library_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${NB_WARNINGS})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${L_LINKS} ${L_CALLS_UP}
                          Threads::Threads ZLIB::ZLIB EXPAT::EXPAT ${CMAKE_DL_LIBS})
    # The circles that the CALLS_UP breaches make are long; the linker needs them three times.
    if(L_CALLS_UP)
      set_property(TARGET ${name} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
    endif()
  else()
    # A folder of headers only still passes on its include root and what it links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${L_LINKS} ${L_CALLS_UP})
  endif()
  set_property(GLOBAL APPEND PROPERTY NB_LIBRARIES ${name})
endfunction()

# nb_all links every library for the tests, the tools and the benchmarks; each library brings
# what it links, so the linker finds them in order (the breaches on CALLS_UP lists make
# circles, which CMake repeats on the link line).
function(nb_finish_libraries)
  get_property(libs GLOBAL PROPERTY NB_LIBRARIES)
  add_library(nb_all INTERFACE)
  target_link_libraries(nb_all INTERFACE ${libs})
  target_include_directories(nb_all INTERFACE
    ${PROJECT_SOURCE_DIR}/common/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/download_engine/src)
  target_link_libraries(nb_all INTERFACE Threads::Threads ZLIB::ZLIB EXPAT::EXPAT ${CMAKE_DL_LIBS})
endfunction()

function(nb_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The ThreadSanitizer build runs only the threaded tests: the others are not built there.
  if(NB_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_compile_options(${name} PRIVATE ${NB_WARNINGS})
  target_link_libraries(${name} PRIVATE nb_all nb_test_support ${T_LIBS} GTest::gtest_main GTest::gmock)
  set(labels unit)
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  # Tests find their helper scripts and fixtures through these variables.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}"
    ENVIRONMENT "NB_SOURCE_DIR=${PROJECT_SOURCE_DIR};NB_BUILD_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 300)
endfunction()

function(nb_add_subfolders)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
