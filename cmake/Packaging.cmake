# Debian packages: `cpack -G DEB` in a build tree configured with -DBUILD_SHARED_LIBS=ON and
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/ci-packages.sh builds, installs and checks them):
#   libquill<major>  the shared libraries
#   libquill-dev     the headers, the link names, the CMake package and quill.pc
#   quill-get        the command-line downloader
#   quill-download   the download window (when it is built)
#   libquill-doc     the HTML reference with the examples' pages (when Doxygen is there; build the
#                    docs target before cpack)
# The dependencies on Debian's libraries come from dpkg-shlibdeps, run on every binary; the
# packages of this project depend on each other at the exact version. From a static build the
# library package is left out and libquill-dev carries the static libraries.
set(CPACK_PACKAGE_NAME quill)
set(CPACK_PACKAGE_VENDOR "The Quill developers")
set(CPACK_PACKAGE_CONTACT "The Quill developers <quill@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.0 and 1.1 client library and downloaders")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds this project's own libraries in the build tree; the packages that need them
# depend on the library package through their component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/System ${PROJECT_BINARY_DIR}/Core ${PROJECT_BINARY_DIR}/Protocols)
# The build's debugging information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

set(quill_runtime_package libquill${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${quill_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against these libraries depend on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "HTTP/1.0 and 1.1 client library: its own socket stack, a buffered connection layer and the HTTP client with redirects, authentication, cookies and compressed bodies.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquill-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers include no header of another library, but a program links the libraries' own
# dependencies (all of them when the libraries are static), and the CMake package finds them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "zlib1g-dev, libpsl-dev, libidn2-dev, libbrotli-dev, libzstd-dev, libssl-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of the Quill HTTP client library: headers, the CMake package Quill and quill.pc.")

set(CPACK_DEBIAN_QUILL-GET_PACKAGE_NAME quill-get)
set(CPACK_COMPONENT_QUILL-GET_DESCRIPTION
  "Command-line downloader: fetches an http URL into a file, resumes a cut download and shows its progress.")
set(CPACK_DEBIAN_QUILL-DOWNLOAD_PACKAGE_NAME quill-download)
set(CPACK_COMPONENT_QUILL-DOWNLOAD_DESCRIPTION
  "Download window (Qt 6): downloads files on worker threads and shows each one's size and progress.")

set(CPACK_COMPONENTS_ALL dev quill-get)
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_COMPONENT_QUILL-GET_DEPENDS runtime)
  set(CPACK_COMPONENT_QUILL-DOWNLOAD_DEPENDS runtime)
endif()
if(TARGET quill-download)
  list(APPEND CPACK_COMPONENTS_ALL quill-download)
endif()
set(CPACK_DEBIAN_DOC_PACKAGE_NAME libquill-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
  "Reference of the Quill HTTP client library: every public class and member, the getting-started page and the examples with their sources, in HTML.")
if(TARGET docs)
  list(APPEND CPACK_COMPONENTS_ALL doc)
endif()

include(CPack)
