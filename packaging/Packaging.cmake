# The two ways in: the self-installing setup file (build/station/kelvora-setup), made by every
# build, and the Debian package (cpack -G DEB in build/), from the install rules below.

add_executable(kelvora-package-files tools/PackageFiles.cpp src/app/SetupFile.cpp)
target_include_directories(kelvora-package-files PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(kelvora-package-files PRIVATE kelvora_platform_registration kelvora_platform_files)
set_target_properties(kelvora-package-files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The manual, packed as one file: every page of resources/help.
set(KELVORA_HELP_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/help)
file(GLOB_RECURSE kelvora_help_files CONFIGURE_DEPENDS ${KELVORA_HELP_DIR}/*)
if(NOT kelvora_help_files)
  set(KELVORA_HELP_DIR ${CMAKE_BINARY_DIR}/help-missing)
  file(WRITE ${KELVORA_HELP_DIR}/index.html
    "<html><body><h1>Kelvora</h1><p>This build has no manual.</p></body></html>\n")
  set(kelvora_help_files ${KELVORA_HELP_DIR}/index.html)
endif()
set(KELVORA_MANUAL_PACK ${CMAKE_BINARY_DIR}/kelvo-manual.tar)
add_custom_command(OUTPUT ${KELVORA_MANUAL_PACK}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KELVORA_MANUAL_PACK} --format=gnutar --mtime=2026-01-01 -- .
  WORKING_DIRECTORY ${KELVORA_HELP_DIR}
  DEPENDS ${kelvora_help_files}
  COMMENT "Packing the manual")

set(KELVORA_SETUP_FILE ${KELVORA_STATION_DIR}/kelvora-setup)
add_custom_command(OUTPUT ${KELVORA_SETUP_FILE}
  COMMAND kelvora-package-files setup $<TARGET_FILE:kelvo> ${KELVORA_MANUAL_PACK} ${KELVORA_SETUP_FILE}
  DEPENDS kelvo kelvora-package-files ${KELVORA_MANUAL_PACK}
  COMMENT "The setup file")
add_custom_target(kelvora-setup ALL DEPENDS ${KELVORA_SETUP_FILE})

# The package's station: the program in its station folder /var/lib/kelvora (settings,
# Recordings/ and Schedules/ live beside it), reached as /usr/bin/kelvo.
set(KELVORA_PACKAGE_STATION /var/lib/kelvora)
set(pkg ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${pkg})
file(CREATE_LINK ${KELVORA_PACKAGE_STATION}/kelvo ${pkg}/kelvo SYMBOLIC)
add_custom_command(OUTPUT ${pkg}/kelvora.desktop ${pkg}/kelvora-manual.desktop ${pkg}/kelvora.service
  COMMAND kelvora-package-files menu-entry ${KELVORA_PACKAGE_STATION}/kelvo ${pkg}/kelvora.desktop
  COMMAND kelvora-package-files manual-entry ${KELVORA_PACKAGE_STATION}/manual/index.html ${pkg}/kelvora-manual.desktop
  COMMAND kelvora-package-files unit ${KELVORA_PACKAGE_STATION}/kelvo ${pkg}/kelvora.service
  DEPENDS kelvora-package-files
  COMMENT "Menu entries and the systemd unit of the package")
add_custom_command(OUTPUT ${pkg}/kelvo.1.gz ${pkg}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/kelvo.1 > ${pkg}/kelvo.1.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${pkg}/changelog.gz
  DEPENDS packaging/kelvo.1 packaging/changelog)
add_custom_target(kelvora-package-files-out ALL DEPENDS
  ${pkg}/kelvora.desktop ${pkg}/kelvora-manual.desktop ${pkg}/kelvora.service ${pkg}/kelvo.1.gz
  ${pkg}/changelog.gz)

install(TARGETS kelvo RUNTIME DESTINATION ${KELVORA_PACKAGE_STATION})
install(DIRECTORY DESTINATION ${KELVORA_PACKAGE_STATION}/Recordings)
install(DIRECTORY DESTINATION ${KELVORA_PACKAGE_STATION}/Schedules)
install(FILES ${pkg}/kelvo DESTINATION bin)
install(DIRECTORY ${KELVORA_HELP_DIR}/ DESTINATION ${KELVORA_PACKAGE_STATION}/manual)
install(FILES ${pkg}/kelvora.desktop ${pkg}/kelvora-manual.desktop DESTINATION share/applications)
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/icons/ DESTINATION share/icons)
install(FILES ${pkg}/kelvo.1.gz DESTINATION share/man/man1)
install(FILES ${pkg}/kelvora.service DESTINATION lib/systemd/system)
install(FILES packaging/org.kelvora.Kelvora.metainfo.xml DESTINATION share/metainfo)
install(FILES packaging/copyright ${pkg}/changelog.gz DESTINATION share/doc/kelvora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvard Audio")
set(CPACK_PACKAGE_CONTACT "Kelvora developers <kelvora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended audio recording and playback station")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvora.example.org/")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kelvora records, plays and deletes audio files by schedule, on up to four\nplay and four record channels, unattended for months. It starts at log-on\nor as a system service, and can be driven by an automation system over a\nserial line.")
# Compressed wave files are decoded by the libavcodec the station was built with, loaded on the
# first such file; the menu entry of the manual opens it with xdg-open.
string(REGEX MATCH "^[0-9]+" avcodec_major "${AVCODEC_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libavcodec${avcodec_major}, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
