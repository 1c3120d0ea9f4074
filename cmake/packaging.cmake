# The Debian package (cpack -G DEB): everything the install rules place,
# under /usr. Its dependencies are the shared libraries the programs actually
# link, found by dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillbay")
set(CPACK_PACKAGE_VENDOR "The Quill Bay developers")
set(CPACK_PACKAGE_CONTACT "The Quill Bay developers <quillbay@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Manage the instruction files of your AI coding assistants")
set(CPACK_PACKAGE_DESCRIPTION "Quill Bay finds the skills, rules, agents, commands and configuration files that AI coding assistants read, and lets you edit and organise them in one window.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quillbay/Tessel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Installing or removing the icon refreshes the icon theme's cache through
# the hicolor theme's dpkg trigger; the theme itself must be there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hicolor-icon-theme")
# The page draws its own icons; these fonts are for the users' own text in
# the files (emoji, Chinese, Japanese, Korean).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-noto-cjk")
include(CPack)
