# The programs: quillbay-web (loopback HTTP bridge) and quillbay (the
# GTK/WebKit window), both embedding the built front end, and quillbay-cli,
# the command line over the same methods.
add_executable(quillbay-web ${PROJECT_SOURCE_DIR}/src/web/main.cpp)
target_compile_options(quillbay-web PRIVATE ${QB_WARNINGS})
target_link_libraries(quillbay-web PRIVATE qb_web qb_app qb_assets)

add_executable(quillbay-team-server ${PROJECT_SOURCE_DIR}/src/teamserver/main.cpp)
target_compile_options(quillbay-team-server PRIVATE ${QB_WARNINGS})
target_link_libraries(quillbay-team-server PRIVATE qb_teamserver)

add_executable(quillbay-cli ${PROJECT_SOURCE_DIR}/src/cli/main.cpp)
target_compile_options(quillbay-cli PRIVATE ${QB_WARNINGS})
target_link_libraries(quillbay-cli PRIVATE qb_cli)

if(QB_BUILD_SHELL)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  qb_module(qb_shell shell qb_app qb_assets PkgConfig::GTK)
  add_executable(quillbay ${PROJECT_SOURCE_DIR}/src/shell/main.cpp)
  target_compile_options(quillbay PRIVATE ${QB_WARNINGS})
  target_link_libraries(quillbay PRIVATE qb_shell qb_app qb_assets)
endif()

# Install layout: the programs in bin, the desktop entry, the icon theme
# files and the AppStream record under share. The web bridge is optional so
# that a build of the window alone still installs and packages.
include(GNUInstallDirs)
install(TARGETS quillbay-web RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app OPTIONAL)
install(TARGETS quillbay-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
if(QB_BUILD_SHELL)
  install(TARGETS quillbay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/data/quillbay.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT app)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
        COMPONENT app FILES_MATCHING PATTERN "*.png" PATTERN "*.svg")
install(FILES ${PROJECT_SOURCE_DIR}/data/quillbay.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        RENAME io.quillbay.QuillBay.metainfo.xml COMPONENT app)
# The team server is a package of its own: the program and its systemd unit.
install(TARGETS quillbay-team-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT teamserver OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/data/quillbay-team-server.service DESTINATION lib/systemd/system
        COMPONENT teamserver)
