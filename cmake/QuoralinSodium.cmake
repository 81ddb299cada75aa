# libsodium, found once for the whole tree: every target links PkgConfig::SODIUM.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
