# The JSON layer is RapidJSON's reader, document model and writers (header-only); its bounded
# reading is the one the installer shares.
find_package(RapidJSON REQUIRED)
list(APPEND TELVOR_CORE_DEPS compat_json)
