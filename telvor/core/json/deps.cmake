# The JSON layer is RapidJSON's reader, document model and writers (header-only).
find_package(RapidJSON REQUIRED)
