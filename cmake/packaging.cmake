# The Debian packages (cpack -G DEB), one per install component: quillbay
# (the app) and quillbay-team-server (the team server and its systemd unit),
# under /usr. Their dependencies are the shared libraries the programs
# actually link, found by dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillbay")
set(CPACK_PACKAGE_VENDOR "The Quill Bay developers")
set(CPACK_PACKAGE_CONTACT "The Quill Bay developers <quillbay@users.noreply.github.com>")
# Each package's summary is the first line of its own description (a global
# summary would be put in front of both).
set(QB_APP_SUMMARY "Manage the instruction files of your AI coding assistants")
set(CPACK_PACKAGE_DESCRIPTION "Quill Bay finds the skills, rules, agents, commands and configuration files that AI coding assistants read, and lets you edit and organise them in one window.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quillbay/Tessel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app teamserver)
set(CPACK_DEBIAN_APP_PACKAGE_NAME "quillbay")
set(CPACK_DEBIAN_APP_DESCRIPTION "${QB_APP_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
# Installing or removing the icon refreshes the icon theme's cache through
# the hicolor theme's dpkg trigger; the theme itself must be there.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_TEAMSERVER_PACKAGE_NAME "quillbay-team-server")
set(CPACK_DEBIAN_TEAMSERVER_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_TEAMSERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/teamserver-deb/postinst)
set(CPACK_DEBIAN_TEAMSERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TEAMSERVER_DESCRIPTION "Team server for Quill Bay\nServes the instruction files a team administrator publishes to the members' Quill Bay, over HTTP or HTTPS, stored in SQLite or PostgreSQL.")
# The page draws its own icons; these fonts are for the users' own text in
# the files (emoji, Chinese, Japanese, Korean).
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-noto-cjk")
include(CPack)
