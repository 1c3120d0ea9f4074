# Builds frontend/ with npm and Vite, then embeds frontend/dist into a generated
# C++ source (the asset table of core/embedded_assets.h) that both binaries link.
add_executable(qb_embedgen ${PROJECT_SOURCE_DIR}/tools/embedgen.cpp)

set(QB_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/embedded_assets.cpp)
option(QB_FRONTEND_PREBUILT "Embed frontend/dist as it is, without running npm" OFF)
if(QB_FRONTEND_PREBUILT)
  file(GLOB_RECURSE QB_FE_DEP CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/frontend/dist/*)
  set(QB_DIST ${PROJECT_SOURCE_DIR}/frontend/dist)
elseif(QB_BUILD_FRONTEND AND EXISTS ${PROJECT_SOURCE_DIR}/frontend/package.json)
  file(GLOB_RECURSE fe_srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/frontend/src/*
    ${PROJECT_SOURCE_DIR}/frontend/public/*)
  list(APPEND fe_srcs
    ${PROJECT_SOURCE_DIR}/frontend/index.html
    ${PROJECT_SOURCE_DIR}/frontend/vite.config.ts
    ${PROJECT_SOURCE_DIR}/frontend/package.json
    ${PROJECT_SOURCE_DIR}/frontend/package-lock.json)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/frontend.stamp
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-frontend.sh
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/frontend.stamp
    DEPENDS ${fe_srcs}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the front end"
    VERBATIM)
  set(QB_DIST ${PROJECT_SOURCE_DIR}/frontend/dist)
  set(QB_FE_DEP ${PROJECT_BINARY_DIR}/frontend.stamp)
else()
  set(QB_DIST "")
  set(QB_FE_DEP "")
endif()
add_custom_command(
  OUTPUT ${QB_ASSETS_CPP}
  COMMAND qb_embedgen "${QB_DIST}" ${QB_ASSETS_CPP}
  DEPENDS qb_embedgen ${QB_FE_DEP}
  COMMENT "Embedding the front end"
  VERBATIM)
add_library(qb_assets STATIC ${QB_ASSETS_CPP})
target_include_directories(qb_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
