# Build settings: values a packaging or test build may replace. Written into one generated
# header, build_settings.h.
set(VELMORINTH_APP_IDENTIFIER "io.velmorinth.mc.launcher" CACHE STRING "Application identifier (reverse-domain)")
set(VELMORINTH_LEGACY_IDENTIFIER_A "io.velmorinth.launcher" CACHE STRING "Identifier of the older installation preferred for data takeover")
set(VELMORINTH_LEGACY_IDENTIFIER_B "com.velmorinth.desktop" CACHE STRING "Identifier of the oldest installation")
set(VELMORINTH_API_ORIGIN "https://api.velmorinth-launcher.site" CACHE STRING "Origin of the maker's API and update service")
set(VELMORINTH_GAME_SERVER_HOST "play.velmorinth.world" CACHE STRING "Game server host name")
set(VELMORINTH_RELEASE_ID "launcher-v0.6.2:44603157386-1:linux-x86_64" CACHE STRING "Release id of this build")
set(VELMORINTH_BINARY_CHANNEL "stable" CACHE STRING "Release channel of this build")
set(VELMORINTH_MICROSOFT_LOGIN_HOST "login.microsoftonline.com" CACHE STRING "Microsoft personal-account sign-in host")
set(VELMORINTH_PACKAGE_KIND "none" CACHE STRING "Package kind marker default: deb, rpm, AppImage or none")
# Base64 of the two-line minisign public key file that release descriptors and installers are
# verified against. A test build passes a key made at test time.
set(VELMORINTH_MANIFEST_PUBLIC_KEY "" CACHE STRING "Base64 of the minisign public key file")
if(VELMORINTH_MANIFEST_PUBLIC_KEY STREQUAL "")
  file(READ ${PROJECT_SOURCE_DIR}/cmake/release-key.pub.b64 key_text)
  string(STRIP "${key_text}" key_text)
  set(VELMORINTH_MANIFEST_PUBLIC_KEY "${key_text}" CACHE STRING "Base64 of the minisign public key file" FORCE)
endif()
set(VELMORINTH_VERSION "${PROJECT_VERSION}")
# Not a cache entry: no configure option reaches it. Only a test build of the launcher
# (tests/fakes) sets a shorter one in its own folder, so tests need not wait out 15 seconds.
set(VELMORINTH_ACKNOWLEDGEMENT_LIMIT_MS 15000)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
# Linked by the targets that include it; its own folder so it shows nothing else.
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
