# The page (web/) is built with its own toolchain (npm, Vite) and carried inside the executable:
# every file of web/dist becomes one brotli stream in a generated source, linked as
# tavrel_web_assets. A change to any input of the web build rebuilds the page and the table.

set(TAVREL_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

find_program(TAVREL_NPM npm)
if(NOT TAVREL_NPM)
  message(FATAL_ERROR "npm was not found. The page is built with Node.js: run scripts/setup, which installs it.")
endif()
if(NOT EXISTS ${TAVREL_WEB_DIR}/node_modules/.package-lock.json)
  message(FATAL_ERROR "web/node_modules is missing, so the page cannot be built. "
                      "Run scripts/setup (it runs `npm ci` in web/), then configure again.")
endif()

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

file(GLOB_RECURSE TAVREL_WEB_INPUTS CONFIGURE_DEPENDS
  ${TAVREL_WEB_DIR}/src/*
  ${TAVREL_WEB_DIR}/tools/*
  ${TAVREL_WEB_DIR}/static/*)
list(APPEND TAVREL_WEB_INPUTS
  ${TAVREL_WEB_DIR}/index.html
  ${TAVREL_WEB_DIR}/package.json
  ${TAVREL_WEB_DIR}/package-lock.json
  ${TAVREL_WEB_DIR}/tsconfig.json
  ${TAVREL_WEB_DIR}/vite.config.ts
  # An `npm ci` that changes the installed packages (flags, world shapes, libraries) rebuilds too.
  ${TAVREL_WEB_DIR}/node_modules/.package-lock.json)

set(TAVREL_WEB_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)
add_custom_command(
  OUTPUT ${TAVREL_WEB_STAMP} ${TAVREL_WEB_DIR}/dist/index.html
  COMMAND ${TAVREL_NPM} run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVREL_WEB_STAMP}
  WORKING_DIRECTORY ${TAVREL_WEB_DIR}
  DEPENDS ${TAVREL_WEB_INPUTS}
  COMMENT "Building the page (web/dist)"
  VERBATIM)

# The generator runs on the build machine.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)

# The source is a by-product, so Ninja re-checks its time stamp: a web build that yields the same
# files leaves it untouched (the generator writes only on change) and nothing recompiles.
set(TAVREL_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
set(TAVREL_WEB_ASSETS_STAMP ${CMAKE_BINARY_DIR}/generated/web_assets.stamp)
add_custom_command(
  OUTPUT ${TAVREL_WEB_ASSETS_STAMP}
  BYPRODUCTS ${TAVREL_WEB_ASSETS_CPP}
  COMMAND embed_assets ${TAVREL_WEB_DIR}/dist ${TAVREL_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVREL_WEB_ASSETS_STAMP}
  DEPENDS ${TAVREL_WEB_STAMP} embed_assets
  COMMENT "Embedding the page's files"
  VERBATIM)

add_library(tavrel_web_assets STATIC ${TAVREL_WEB_ASSETS_CPP} ${TAVREL_WEB_ASSETS_STAMP})
target_include_directories(tavrel_web_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
