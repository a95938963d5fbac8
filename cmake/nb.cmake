# Build helpers shared by every folder.
#
#   nb_add_library(name)            a static library of every *.c/*.cpp in the calling folder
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

set_property(GLOBAL PROPERTY NB_LIBRARIES "")

function(nb_add_library name)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE ${NB_WARNINGS})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/common/src
    ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/download_engine/src)
  target_link_libraries(${name} PUBLIC Threads::Threads ZLIB::ZLIB EXPAT::EXPAT ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY NB_LIBRARIES ${name})
endfunction()

# The folders call each other both ways (the platform start-up starts the allocators, the
# allocators take the platform's locks), so the libraries are linked as one rescanned group.
function(nb_finish_libraries)
  get_property(libs GLOBAL PROPERTY NB_LIBRARIES)
  add_library(nb_all INTERFACE)
  if(libs)
    string(REPLACE ";" "," grouped "${libs}")
    target_link_libraries(nb_all INTERFACE "$<LINK_GROUP:RESCAN,${grouped}>")
    foreach(lib IN LISTS libs)
      target_include_directories(nb_all INTERFACE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  endif()
  target_include_directories(nb_all INTERFACE
    ${PROJECT_SOURCE_DIR}/common/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/download_engine/src)
  target_link_libraries(nb_all INTERFACE Threads::Threads ZLIB::ZLIB EXPAT::EXPAT ${CMAKE_DL_LIBS})
endfunction()

function(nb_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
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
