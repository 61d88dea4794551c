# Addresses reach the log through the one rule the installer and both SDKs share.
list(APPEND TELVOR_CORE_DEPS compat_address)
