# Installs the build tree into a scratch prefix, then configures, builds and runs a consumer that
# finds the library only through find_package(Quill), and once more one built with the flags of
# the installed quill.pc. Every installed header is compiled with the warnings a careful
# application turns on, as errors, by this compiler and by clang++ when it is there; and
# find_package(Quill) without REQUIRED is asked on a machine that lacks the dependencies.
set(prefix ${BINARY_DIR}/consumer-prefix)
set(build ${BINARY_DIR}/consumer-build)
file(REMOVE_RECURSE ${prefix} ${build})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configure of the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "build of the consumer failed: ${rc}")
endif()
# A shared build's libraries are found in the prefix, which is no system folder.
file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib ${prefix}/lib64 ${prefix}/lib/*-linux-gnu)
list(JOIN libdirs ":" libpath)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libpath} ${build}/consumer
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer failed: ${rc}")
endif()

# The same program built with nothing but the flags of the installed quill.pc.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pcfile ${prefix}/quill.pc)
get_filename_component(pcdir "${pcfile}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags --libs quill
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config does not know the installed quill.pc: ${rc}")
endif()
if(flags MATCHES "\\.\\./")
  message(FATAL_ERROR "quill.pc gives paths that are not plain: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CXX} -std=c++20 -I${SOURCE_DIR}/tests/consumer -o ${build}/consumer-pc
  ${SOURCE_DIR}/tests/consumer/main.cpp ${flags}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "build of the consumer through pkg-config failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libpath} ${build}/consumer-pc
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "consumer built through pkg-config failed: ${rc}")
endif()

# Every installed header, alone and all together, under -Wall -Wextra -Wpedantic -Werror, with the
# include flags of quill.pc only (no -isystem that would hide the headers' warnings). The consumer's
# own folder comes first on the include path, as an application's does.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/quill/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under include/quill")
endif()
set(all "#include \"Core/Forward.h\"\n")
foreach(header IN LISTS headers)
  string(APPEND all "#include <${header}>\n")
endforeach()
string(APPEND all "int main() { return consumer::kOwnForwardHeader - 1; }\n")
file(WRITE ${build}/all-headers.cpp "${all}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG} --cflags quill
  OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
if(cflags MATCHES "isystem")
  message(FATAL_ERROR "quill.pc hides the headers behind -isystem: ${cflags}")
endif()
set(compilers ${CXX})
find_program(CLANGXX clang++)
if(CLANGXX)
  list(APPEND compilers ${CLANGXX})
endif()
foreach(compiler IN LISTS compilers)
  execute_process(COMMAND ${compiler} -std=c++20 -Wall -Wextra -Wpedantic -Werror
    -I${SOURCE_DIR}/tests/consumer ${cflags} -fsyntax-only ${build}/all-headers.cpp
    RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(rc)
    message(FATAL_ERROR "the installed headers do not compile cleanly with ${compiler}:\n${errors}")
  endif()
endforeach()

# find_package(Quill) without REQUIRED where pkg-config finds nothing: Quill_FOUND is false and the
# configure goes on.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${build}/no-such-dir PKG_CONFIG_PATH=
  ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/optional -B ${build}/optional -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "find_package(Quill) without REQUIRED stopped the configure:\n${out}")
endif()
