# CPack pre-build script for the Debian package. It runs on the staging tree after the install
# step and before the package is made; a plain `cmake --install` is not affected.
#
# 1. The changelog's latest entry must name the version being packaged: a package whose
#    changelog speaks of another version tells its users the wrong story.
# 2. Man pages and the changelog are gzip-compressed as Debian keeps them (gzip -9n: no name or
#    time stamp, so the package is the same from one build to the next).
# 3. The binary loses the .comment and .note sections that a plain strip leaves in.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")

file(STRINGS "${CPACK_TAV_SOURCE_DIR}/debian/changelog" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "debian/changelog does not start with a '${CPACK_PACKAGE_NAME} (version)' "
                      "entry: ${first_line}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "debian/changelog's latest entry is version ${CMAKE_MATCH_1}, the package "
                      "is ${CPACK_PACKAGE_VERSION}: add an entry for ${CPACK_PACKAGE_VERSION}")
endif()

find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${stage}/*/share/man/man[1-9]/*.[1-9]")
file(GLOB_RECURSE changelogs "${stage}/*/share/doc/${CPACK_PACKAGE_NAME}/changelog")
file(GLOB_RECURSE copyright "${stage}/*/share/doc/${CPACK_PACKAGE_NAME}/copyright")
foreach(what pages changelogs copyright)
  if(NOT ${what})
    message(FATAL_ERROR "no ${what} found under ${stage}")
  endif()
endforeach()
foreach(file ${pages} ${changelogs})
  execute_process(COMMAND ${GZIP} -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${rc}")
  endif()
endforeach()

file(GLOB binary "${stage}/*/bin/tavorin")
if(NOT binary)
  message(FATAL_ERROR "no tavorin binary found under ${stage}")
endif()
if(CPACK_STRIP_FILES AND CPACK_TAV_STRIP)
  execute_process(COMMAND ${CPACK_TAV_STRIP} --remove-section=.comment --remove-section=.note
                          ${binary} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${binary} failed: ${rc}")
  endif()
endif()

