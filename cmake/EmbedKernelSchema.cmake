# Script mode (cmake -P): writes OUT, a C++ file defining the kernel schema
# texts from the files named by CARRIED and SLOTS ("|"-separated).
# Texts are raw string literals; a file holding the closing delimiter fails
# the build rather than producing a wrong text.

set(delimiter "kavro_surql")
string(REPLACE "|" ";" carried "${CARRIED}")
string(REPLACE "|" ";" slots "${SLOTS}")

function(read_text path var)
  if(NOT EXISTS "${path}")
    # Left empty rather than failing the whole library build while a file is
    # being written; the kernel tests refuse an empty carried text.
    message(WARNING "kernel schema text missing: ${path}")
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  file(READ "${path}" text)
  string(FIND "${text}" ")${delimiter}\"" hit)
  if(NOT hit EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw string delimiter )${delimiter}\"")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(body "// Generated from the module template's kernel schema files; do not edit.\n")
string(APPEND body "#include \"kernel/kernel_schema.hpp\"\n\nnamespace kavro::kernel {\n\n")

list(LENGTH carried carried_count)
string(APPEND body "const std::array<KernelSchemaFile, ${carried_count}> KERNEL_SCHEMA_FILES{{\n")
foreach(rel IN LISTS carried)
  read_text("${SCHEMA_DIR}/${rel}" text)
  string(APPEND body "    {\"database/schema/${rel}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
string(APPEND body "}};\n\n")

list(LENGTH slots slot_count)
string(APPEND body "const std::array<std::string_view, ${slot_count}> KERNEL_REGISTRY_TEXTS{{\n")
foreach(slot IN LISTS slots)
  string(REGEX REPLACE "^schema:" "${SCHEMA_DIR}/" path "${slot}")
  string(REGEX REPLACE "^lib:" "${LIB_DIR}/" path "${path}")
  read_text("${path}" text)
  string(APPEND body "    R\"${delimiter}(${text})${delimiter}\",\n")
endforeach()
string(APPEND body "}};\n\n")

# The digest of every kernel file as this release ships it: a module's file
# that still holds the shipped text is the release's, not its operator's.
file(GLOB_RECURSE shipped RELATIVE "${SCHEMA_DIR}" "${SCHEMA_DIR}/*.surql")
list(SORT shipped)
list(LENGTH shipped shipped_count)
string(APPEND body "const std::array<KernelShippedDigest, ${shipped_count}> KERNEL_SHIPPED_DIGESTS{{\n")
foreach(rel IN LISTS shipped)
  file(SHA256 "${SCHEMA_DIR}/${rel}" digest)
  string(APPEND body "    {\"${rel}\", \"${digest}\"},\n")
endforeach()
string(APPEND body "}};\n\n")
string(APPEND body "std::span<const KernelShippedDigest> kernel_shipped_digests() { return KERNEL_SHIPPED_DIGESTS; }\n\n")

read_text("${SCHEMA_DIR}/020_tables/module_service.surql" text)
string(APPEND body "const std::string_view MODULE_SERVICE_SCHEMA = R\"${delimiter}(${text})${delimiter}\";\n\n")
string(APPEND body "}  // namespace kavro::kernel\n")

# Rewrite only on change, so an unrelated rebuild does not recompile it.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
