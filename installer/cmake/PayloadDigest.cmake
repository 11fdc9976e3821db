# Writes OUTPUT, the header with the SHA-256 of the payload PAYLOAD that the installer accepts
# (empty without a payload: that installer refuses every one). Run at build time, so that a new
# payload gives a new digest; the header is rewritten only when its text changes.
if(PAYLOAD)
  if(NOT EXISTS "${PAYLOAD}")
    message(FATAL_ERROR "The installer's payload ${PAYLOAD} does not exist")
  endif()
  file(SHA256 "${PAYLOAD}" digest)
else()
  set(digest "")
endif()
set(text "// Written by the build from the installer's payload: its SHA-256 in hex.\n#pragma once\n\n")
string(APPEND text "constexpr char kPayloadSha256[] = \"${digest}\";\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
