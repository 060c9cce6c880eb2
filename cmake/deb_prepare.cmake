# CPack pre-build script for the Debian package. It runs on the staging tree after the install
# step and before the package is made; a plain `cmake --install` is not affected.
#
# 1. Man pages are gzip-compressed as Debian keeps them (gzip -9n: no name or time stamp, so the
#    package is the same from one build to the next).
# 2. libcups2 is declared by hand in CPACK_DEBIAN_PACKAGE_DEPENDS. When dpkg-shlibdeps runs and the
#    staged binary links libcups itself, dpkg-shlibdeps declares it under the name the build
#    machine's release gives the library, so the hand-made entry is dropped to avoid naming it twice.
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
if(NOT pages)
  message(FATAL_ERROR "no man page found under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page ${pages})
  execute_process(COMMAND ${GZIP} -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
  endif()
endforeach()

if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  file(GLOB binary "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/tavorin")
  if(NOT binary)
    message(FATAL_ERROR "no tavorin binary found under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${binary} RESOLVED_DEPENDENCIES_VAR libs
       UNRESOLVED_DEPENDENCIES_VAR unresolved)
  if(libs MATCHES "/libcups\\.so\\.2(;|$)")
    string(REGEX REPLACE "libcups2 \\([^)]*\\)(, )?" "" CPACK_DEBIAN_PACKAGE_DEPENDS
                         "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  endif()
endif()
